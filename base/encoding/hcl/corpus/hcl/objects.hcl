obj = { a = 1, b = { c = "d" } }
emptyobj {}
