-- leading comment;
/* block ; comment */ select /* inner ; */ 1 from RDB$DATABASE; -- trailing ;
/* last */