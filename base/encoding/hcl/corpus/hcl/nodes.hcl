version = 1

secure = "c2VjcmV0"

node {
  dravikConfigPath = "/var/lib/dravik/n1/dravik.cnf"

  password {
    cipherText = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
  }
  transactionMarker = "Creating"
}
