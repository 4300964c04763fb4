select "open from T;
