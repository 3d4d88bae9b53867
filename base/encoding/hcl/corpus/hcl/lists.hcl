list = [1, "two", true, [3, 4], {x = 1}, ]
empty = []
