version = 1
nodeMetadataFile = "/var/lib/nodes.hcl"
defaultInstallDir = "/var/lib/nodes"
user = "dravik"
sslCaFile = "/etc/ca.pem"
dravikStderrLogging = true
