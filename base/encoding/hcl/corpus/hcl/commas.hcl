a = 1, b = 2
c = [
  # inside
  1,
  2
]
