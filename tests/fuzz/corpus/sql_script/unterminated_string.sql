update T set NAME = 'never closed;
select 1 from RDB$DATABASE;
