set term ^ ;
create procedure P as begin
  insert into T values (1, 'x;y');
end^
set term ; ^
commit;
