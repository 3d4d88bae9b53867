version = 1

host {
  hostname = "h1"
  localhost = false

  ssh {
    user = "u"
    host = "10.0.0.1"
    port = 22
    privateKey = "/home/u/.ssh/id"
  }
}

host {
  hostname = "h2"
  localhost = true
  tarInstallDir = "/opt/q"
  tarInstallState = "/opt/q/packages.hcl"
}
