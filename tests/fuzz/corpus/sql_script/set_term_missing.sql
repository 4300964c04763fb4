set term;
select 1 from RDB$DATABASE;
