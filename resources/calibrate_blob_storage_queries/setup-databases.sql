-- Set Up Blob Storage Databases: the database and table of the blob-storage benchmark
CREATE DATABASE `calibrate_storage` PARTITIONS {{PARTITION_COUNT}} ON {{SINKLESS_SETTINGS}};
CREATE TABLE `calibrate_storage`.t(id bigint, value double, text varchar(10), KEY () USING CLUSTERED COLUMNSTORE);
