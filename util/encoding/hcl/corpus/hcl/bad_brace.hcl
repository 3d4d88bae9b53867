x {
  y = 1
