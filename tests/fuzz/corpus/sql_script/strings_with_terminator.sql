insert into T values (1, 'it''s; fine');
insert into "T;X" values (2, "a""b");
