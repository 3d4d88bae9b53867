"quoted key" = 1
"true" = 2
"" = 3
a-b.c_d = 4
