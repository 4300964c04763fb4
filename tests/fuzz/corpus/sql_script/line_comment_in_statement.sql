select 1 -- ; not here
from RDB$DATABASE;
