SET TERM !! ;
execute block as begin end!!
SET TERM ;!!
select 1 from RDB$DATABASE;
