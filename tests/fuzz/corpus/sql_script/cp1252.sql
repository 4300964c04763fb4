insert into T values (6, 'café €');
