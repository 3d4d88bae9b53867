
version = 1
defaultInstallDir = "nodes"
nodeMetadataFile = "nodes/nodes.hcl"
