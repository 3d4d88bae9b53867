s = "raw ÿ byte"
kþ = 1
