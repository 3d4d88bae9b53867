a = 1
b = -2.5e3
c = 0x1F
d = 0755
e = true
f = false
g = 1E+9
