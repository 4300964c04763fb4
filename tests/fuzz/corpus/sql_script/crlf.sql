select 1 from RDB$DATABASE;
select 2 from RDB$DATABASE;
