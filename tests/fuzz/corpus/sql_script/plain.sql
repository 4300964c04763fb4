create table T (ID integer, NAME varchar(20));
insert into T values (1, 'a');
commit;
