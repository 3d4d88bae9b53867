-- Partition And Topology: partitions of the dataset against the leaves' cores
SELECT
  (SELECT COUNT(1) FROM information_schema.distributed_partitions WHERE database_name = 'calibrate') AS partitions,
  (SELECT COUNT(1) FROM information_schema.mv_nodes WHERE type = 'LEAF') AS leaves,
  (SELECT SUM(num_cpus) FROM information_schema.mv_nodes WHERE type = 'LEAF') AS cores,
  (SELECT t.cores / t.partitions FROM (SELECT
    (SELECT SUM(num_cpus) FROM information_schema.mv_nodes WHERE type = 'LEAF') AS cores,
    (SELECT COUNT(1) FROM information_schema.distributed_partitions WHERE database_name = 'calibrate') AS partitions) t) AS ratio;
