node "n1" { port = 3306 }
node "n2" "extra" { port = 3307 }
