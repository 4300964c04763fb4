set term -- ;
select 1 from RDB$DATABASE --
set term ; --
