-- Queries Performance: cumulative statistics of the calibration queries of the last three hours
SELECT
  SUBSTR(REPLACE(REPLACE(q.query_text, '\n', ''), '    ', ' '), 6, 38) AS query_text,
  a.database_name AS database_name,
  a.last_finished_timestamp AS last_run,
  a.cpu_time_ms / (a.run_count + a.success_count + a.failure_count) AS avg_cpu_time_ms,
  a.cpu_wait_time_ms / (a.run_count + a.success_count + a.failure_count) AS avg_cpu_wait_time_ms,
  a.elapsed_time_ms / (a.run_count + a.success_count + a.failure_count) AS avg_elapsed_time_ms,
  a.lock_time_ms / (a.run_count + a.success_count + a.failure_count) AS avg_lock_time_ms,
  a.network_time_ms / (a.run_count + a.success_count + a.failure_count) AS avg_network_time_ms,
  a.disk_time_ms / (a.run_count + a.success_count + a.failure_count) AS avg_disk_time_ms,
  ROUND(a.disk_b / 1024 / 1024, 2) / (a.run_count + a.success_count + a.failure_count) AS avg_io_mb,
  ROUND(a.network_b / 1024 / 1024, 2) / (a.run_count + a.success_count + a.failure_count) AS avg_network_mb,
  ROUND(1000 * (a.memory_bs / 1024 / 1024) / a.elapsed_time_ms, 2) AS avg_memory_mb,
  a.memory_major_faults / (a.run_count + a.success_count + a.failure_count) AS avg_major_faults,
  (a.run_count + a.success_count + a.failure_count) AS total_executions
FROM information_schema.mv_activities_cumulative a
JOIN information_schema.mv_queries q ON a.activity_name = q.activity_name
WHERE a.activity_type = 'Query'
  AND q.query_text LIKE '%calibrate%'
  AND a.database_name = 'calibrate'
  AND a.last_finished_timestamp >= NOW() - INTERVAL 180 MINUTE
  AND a.last_finished_timestamp <= NOW()
ORDER BY query_text;
