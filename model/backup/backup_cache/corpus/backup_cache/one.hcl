version = 1

repository {
  id = "s3://bucket/path"

  backup {
    Backup_Id = "1"
    Cluster_Name = "c"
    Cluster_Id = "42"
    Database_Name = "db"
    Start_Timestamp = "2026-01-02 03:04:05"
    End_Timestamp = "2026-01-02 03:05:05"
    Num_Partitions = 8
    Backup_Path = "s3://bucket/path/db.backup"
    Checksum = "abc"
    Status = "Success"
    Size = "1.5"
    Incr_Backup_Id = ""
    Type = "FULL"
    Server_Version = "8.5.1"
    Memory_Usage = 12
    Implementation = "Distributed"
    Lockfree_Timestamp = ""
  }
}
