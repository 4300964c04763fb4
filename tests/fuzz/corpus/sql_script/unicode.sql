insert into T values (4, 'Grüße – ünïcödé');
