insert into T values (3, 'c');
commit work;
rollback;
COMMIT;
