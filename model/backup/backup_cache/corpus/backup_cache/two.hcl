version = 1
repository {
  id = "/nas/a"
}
repository {
  id = "azure://c/p"
  backup {
    Backup_Id = "2"
    Num_Partitions = 0
    Database_Id = "7"
  }
}
