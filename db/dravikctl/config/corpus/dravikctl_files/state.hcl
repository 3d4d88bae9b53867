version = 1

node "ABC123" {
  dravikConfigPath = "/var/lib/nodes/abc/dravik.cnf"
  password = "secret"
  transactionMarker = "x"
}

node "DEF" {
  dravikConfigPath = "/n/def/dravik.cnf"
  password = ""
}

secure = "key"
