select 'é' from RDB$DATABASE;
