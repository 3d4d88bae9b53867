s = "café"
été = 1
