# comment
// another
/* block
comment */ a = "x"
