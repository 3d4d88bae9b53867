-- The monitoring database: tables for the metrics and samples of the exporters,
-- the procedures that the pipelines load into and that purge old data.

CREATE DATABASE IF NOT EXISTS {{MONITORING_DATABASE_NAME}};

CREATE TABLE IF NOT EXISTS {{MONITORING_DATABASE_NAME}}.`config` (
  `hostport` TINYBLOB NOT NULL,
  `retention_period_minutes` INT NOT NULL,
  `purge_frequency_minutes` INT NOT NULL,
  `purge_limit` INT NOT NULL,
  PRIMARY KEY (`hostport`)
);

CREATE TABLE IF NOT EXISTS {{MONITORING_DATABASE_NAME}}.`metrics` (
  `labels` JSON,
  `name` TINYBLOB NOT NULL,
  `dravik_tags` JSON COLLATE utf8_bin,
  `cluster` AS `dravik_tags`::$cluster PERSISTED TINYBLOB,
  `host` AS `labels`::$host PERSISTED TINYBLOB,
  `port` AS `labels`::$port PERSISTED SMALLINT(6),
  `role` AS `labels`::$role PERSISTED TINYBLOB,
  `extractor` AS SUBSTRING_INDEX(`name`, '_', 1) PERSISTED TINYBLOB,
  `subsystem` AS SUBSTRING_INDEX(SUBSTRING_INDEX(`name`, '_', 2), '_', -1) PERSISTED TINYBLOB,
  `job` AS `dravik_tags`::$push_job PERSISTED TINYBLOB,
  `value` DOUBLE NOT NULL,
  `intval` AS FLOOR(`value`) PERSISTED BIGINT(20),
  `time_sec` BIGINT(20) NOT NULL,
  KEY `name` (`cluster`, `extractor`, `subsystem`, `host`, `role`, `name`, `time_sec`) USING CLUSTERED COLUMNSTORE,
  SHARD KEY ()
);

CREATE TABLE IF NOT EXISTS {{MONITORING_DATABASE_NAME}}.`act_samples` (
  `cluster` varchar(512) CHARACTER SET utf8 COLLATE utf8_bin NOT NULL,
  `dravik_tags` JSON NOT NULL,
  `ts` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `ACTIVITY_TYPE` varchar(512) CHARACTER SET utf8 COLLATE utf8_bin NOT NULL,
  `ACTIVITY_NAME` varchar(512) CHARACTER SET utf8 COLLATE utf8_bin NOT NULL,
  `AGGREGATOR_ACTIVITY_NAME` varchar(512) CHARACTER SET utf8 COLLATE utf8_bin DEFAULT NULL,
  `DATABASE_NAME` varchar(512) CHARACTER SET utf8 COLLATE utf8_bin DEFAULT NULL,
  `NODE_ID` smallint(6) DEFAULT NULL,
  `PARTITION_ID` smallint(6) DEFAULT NULL,
  `CPU_TIME_MS` bigint(4) DEFAULT NULL,
  `CPU_WAIT_TIME_MS` bigint(4) DEFAULT NULL,
  `ELAPSED_TIME_MS` bigint(4) DEFAULT NULL,
  `LOCK_TIME_MS` bigint(4) DEFAULT NULL,
  `NETWORK_TIME_MS` bigint(4) DEFAULT NULL,
  `DISK_TIME_MS` bigint(4) DEFAULT NULL,
  `DISK_B` bigint(4) DEFAULT NULL,
  `DISK_LOGICAL_READ_B` bigint(4) DEFAULT NULL,
  `DISK_LOGICAL_WRITE_B` bigint(4) DEFAULT NULL,
  `DISK_PHYSICAL_READ_B` bigint(4) DEFAULT NULL,
  `DISK_PHYSICAL_WRITE_B` bigint(4) DEFAULT NULL,
  `LOCK_ROW_TIME_MS` bigint(4) DEFAULT NULL,
  `LOG_FLUSH_TIME_MS` bigint(4) DEFAULT NULL,
  `LOG_BUFFER_TIME_MS` bigint(4) DEFAULT NULL,
  `LOG_BUFFER_WRITE_B` bigint(4) DEFAULT NULL,
  `NETWORK_B` bigint(4) DEFAULT NULL,
  `NETWORK_LOGICAL_RECV_B` bigint(4) DEFAULT NULL,
  `NETWORK_LOGICAL_SEND_B` bigint(4) DEFAULT NULL,
  `MEMORY_BS` bigint(4) DEFAULT NULL,
  `MEMORY_MAJOR_FAULTS` bigint(4) DEFAULT NULL,
  `RUN_COUNT` bigint(4) NULL DEFAULT '0',
  `SUCCESS_COUNT` bigint(4) NULL DEFAULT '0',
  `FAILURE_COUNT` bigint(4) NULL DEFAULT '0',
  KEY (`cluster`, `ACTIVITY_TYPE`, `ACTIVITY_NAME`, `AGGREGATOR_ACTIVITY_NAME`, `DATABASE_NAME`, `NODE_ID`, `PARTITION_ID`, `ts`) USING CLUSTERED COLUMNSTORE,
  SHARD KEY ()
);

CREATE TABLE IF NOT EXISTS {{MONITORING_DATABASE_NAME}}.`mv_queries` (
  `cluster` varchar(512) NOT NULL,
  `dravik_tags` JSON NOT NULL,
  `ts` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  `ACTIVITY_NAME` varchar(512),
  `QUERY_TEXT` LONGTEXT,
  `PLAN_WARNINGS` varchar(8192),
  KEY (`cluster`, `ACTIVITY_NAME`) USING CLUSTERED COLUMNSTORE,
  SHARD KEY ()
);

CREATE TABLE IF NOT EXISTS {{MONITORING_DATABASE_NAME}}.`cluster_info` (
  `cluster` varchar(512) NOT NULL,
  `dravik_tags` JSON NOT NULL,
  `ts` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `status` JSON NOT NULL,
  KEY (`cluster`, `ts`) USING CLUSTERED COLUMNSTORE,
  SHARD KEY ()
);

CREATE TABLE IF NOT EXISTS {{MONITORING_DATABASE_NAME}}.`db_status` (
  `dravik_tags` JSON NOT NULL,
  `keys` JSON NOT NULL,
  `values` JSON NOT NULL,
  `ts` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `cluster` AS `dravik_tags`::$cluster PERSISTED TINYBLOB,
  `database_name` AS `keys`::$database_name PERSISTED TINYBLOB,
  `role` AS `keys`::$role PERSISTED TINYBLOB,
  `num_partitions` AS `values`::$num_partitions PERSISTED SMALLINT(6),
  `online` AS `values`::$online PERSISTED SMALLINT(6),
  `offline` AS `values`::$offline PERSISTED SMALLINT(6),
  `replicating` AS `values`::$replicating PERSISTED SMALLINT(6),
  `recovering` AS `values`::$recovering PERSISTED SMALLINT(6),
  `pending` AS `values`::$pending PERSISTED SMALLINT(6),
  `transition` AS `values`::$transition PERSISTED SMALLINT(6),
  `unrecoverable` AS `values`::$unrecoverable PERSISTED SMALLINT(6),
  `ref_db_state` AS `values`::$ref_db_state PERSISTED TINYBLOB,
  `summary` AS `values`::$summary PERSISTED TINYBLOB,
  KEY (`cluster`, `database_name`, `ts`) USING CLUSTERED COLUMNSTORE,
  SHARD KEY ()
);

CREATE TABLE IF NOT EXISTS {{MONITORING_DATABASE_NAME}}.`mv_events` (
  `dravik_tags` JSON NOT NULL,
  `keys` JSON NOT NULL,
  `values` JSON NOT NULL,
  `ts` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `event_ts` TIMESTAMP,
  `cluster` AS `dravik_tags`::$cluster PERSISTED TINYBLOB,
  `event_type` AS `keys`::$event_type PERSISTED TINYBLOB,
  `origin_node_id` AS `keys`::$origin_node_id PERSISTED SMALLINT,
  `ip_addr` AS `values`::$ip_addr PERSISTED TINYBLOB,
  `port` AS `values`::$port PERSISTED SMALLINT,
  `type` AS `values`::$type PERSISTED TINYBLOB,
  `severity` AS `keys`::$severity PERSISTED TINYBLOB,
  `details` AS `values`::$details PERSISTED TINYBLOB,
  KEY (`cluster`, `origin_node_id`, `event_ts`) USING CLUSTERED COLUMNSTORE,
  SHARD KEY ()
);

CREATE TABLE IF NOT EXISTS {{MONITORING_DATABASE_NAME}}.`mv_nodes` (
  `dravik_tags` JSON NOT NULL,
  `keys` JSON NOT NULL,
  `values` JSON NOT NULL,
  `ts` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `cluster` AS `dravik_tags`::$cluster PERSISTED TINYBLOB,
  `node_id` AS `keys`::$node_id PERSISTED SMALLINT,
  `ip_addr` AS `keys`::$ip_addr PERSISTED TINYBLOB,
  `port` AS `keys`::$port PERSISTED SMALLINT,
  `role` AS `keys`::$role PERSISTED TINYBLOB,
  `external_host` AS `keys`::$external_host PERSISTED TINYBLOB,
  `external_port` AS `keys`::$external_port PERSISTED SMALLINT,
  `state` AS `values`::$state PERSISTED TINYBLOB,
  `availability_group` AS `values`::$availability_group PERSISTED SMALLINT,
  `num_cpus` AS `values`::$num_cpus PERSISTED BIGINT,
  `max_memory_mb` AS `values`::$max_memory_mb PERSISTED BIGINT,
  `max_table_memory_mb` AS `values`::$max_table_memory_mb PERSISTED BIGINT,
  `memory_used_mb` AS `values`::$memory_used_mb PERSISTED BIGINT,
  `table_memory_used_mb` AS `values`::$table_memory_used_mb PERSISTED BIGINT,
  `total_data_disk_mb` AS `values`::$total_data_disk_mb PERSISTED BIGINT,
  `available_data_disk_mb` AS `values`::$available_data_disk_mb PERSISTED BIGINT,
  `uptime` AS `values`::$uptime PERSISTED BIGINT,
  `version` AS `values`::$version PERSISTED TINYBLOB,
  KEY (`cluster`, `node_id`, `ts`) USING CLUSTERED COLUMNSTORE,
  SHARD KEY ()
);

CREATE TABLE IF NOT EXISTS {{MONITORING_DATABASE_NAME}}.`purge_log` (
  `ts` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `hostport` TINYBLOB NOT NULL,
  `rows_deleted` BIGINT NOT NULL,
  `status` TINYBLOB NOT NULL,
  KEY (`ts`, `hostport`),
  SHARD KEY ()
);

delimiter //

CREATE OR REPLACE PROCEDURE {{MONITORING_DATABASE_NAME}}.`purge_metrics`(current_ts TIMESTAMP, current_hostport TINYBLOB, retention_period INT, purge_limit INT) AS
DECLARE
  rc INT = 1;
BEGIN
  WHILE rc > 0 LOOP
    DELETE FROM {{MONITORING_DATABASE_NAME}}.`metrics`
      WHERE `host` = current_hostport
        AND TIMESTAMPDIFF(MINUTE, FROM_UNIXTIME(`time_sec`), current_ts) > retention_period
      LIMIT purge_limit;
    rc = ROW_COUNT();
    UPDATE {{MONITORING_DATABASE_NAME}}.`purge_log` SET `rows_deleted` = `rows_deleted` + rc
      WHERE `hostport` = current_hostport AND `ts` = current_ts;
  END LOOP;
END //

CREATE OR REPLACE PROCEDURE {{MONITORING_DATABASE_NAME}}.`purge_blobs`(current_ts TIMESTAMP, current_hostport TINYBLOB, retention_period INT, purge_limit INT) AS
DECLARE
  rc INT = 1;
BEGIN
  WHILE rc > 0 LOOP
    rc = 0;
    DELETE FROM {{MONITORING_DATABASE_NAME}}.`act_samples`
      WHERE IFNULL(`dravik_tags`::$host, '') = current_hostport
        AND TIMESTAMPDIFF(MINUTE, `ts`, current_ts) > retention_period
      LIMIT purge_limit;
    rc = rc + ROW_COUNT();
    DELETE FROM {{MONITORING_DATABASE_NAME}}.`mv_events`
      WHERE IFNULL(`dravik_tags`::$host, '') = current_hostport
        AND TIMESTAMPDIFF(MINUTE, `ts`, current_ts) > retention_period
      LIMIT purge_limit;
    rc = rc + ROW_COUNT();
    DELETE FROM {{MONITORING_DATABASE_NAME}}.`mv_queries`
      WHERE IFNULL(`dravik_tags`::$host, '') = current_hostport
        AND TIMESTAMPDIFF(MINUTE, `ts`, current_ts) > retention_period
      LIMIT purge_limit;
    rc = rc + ROW_COUNT();
    DELETE FROM {{MONITORING_DATABASE_NAME}}.`cluster_info`
      WHERE IFNULL(`dravik_tags`::$host, '') = current_hostport
        AND TIMESTAMPDIFF(MINUTE, `ts`, current_ts) > retention_period
      LIMIT purge_limit;
    rc = rc + ROW_COUNT();
    DELETE FROM {{MONITORING_DATABASE_NAME}}.`db_status`
      WHERE IFNULL(`dravik_tags`::$host, '') = current_hostport
        AND TIMESTAMPDIFF(MINUTE, `ts`, current_ts) > retention_period
      LIMIT purge_limit;
    rc = rc + ROW_COUNT();
    DELETE FROM {{MONITORING_DATABASE_NAME}}.`mv_nodes`
      WHERE IFNULL(`dravik_tags`::$host, '') = current_hostport
        AND TIMESTAMPDIFF(MINUTE, `ts`, current_ts) > retention_period
      LIMIT purge_limit;
    rc = rc + ROW_COUNT();
    UPDATE {{MONITORING_DATABASE_NAME}}.`purge_log` SET `rows_deleted` = `rows_deleted` + rc
      WHERE `hostport` = current_hostport AND `ts` = current_ts;
  END LOOP;
END //

CREATE OR REPLACE PROCEDURE {{MONITORING_DATABASE_NAME}}.`purge_data`(current_hostport TINYBLOB) AS
DECLARE
  purge_frequency INT = {{DEFAULT_PURGE_FREQUENCY}};
  retention_period INT = {{DEFAULT_RETENTION_PERIOD}};
  purge_limit INT = {{DEFAULT_PURGE_LIMIT}};
  current_ts TIMESTAMP = NULL;
  last_purge TIMESTAMP;
  config_q QUERY(purge_frequency_minutes INT, retention_period_minutes INT, purge_limit INT) =
    SELECT `purge_frequency_minutes`, `retention_period_minutes`, `purge_limit`
    FROM {{MONITORING_DATABASE_NAME}}.`config` WHERE `hostport` = current_hostport;
  config_rows ARRAY(RECORD(purge_frequency_minutes INT, retention_period_minutes INT, purge_limit INT));
  last_q QUERY(ts TIMESTAMP) =
    SELECT IFNULL(MAX(`ts`), FROM_UNIXTIME(0)) FROM {{MONITORING_DATABASE_NAME}}.`purge_log` WHERE `hostport` = current_hostport;
BEGIN
  config_rows = COLLECT(config_q);
  IF LENGTH(config_rows) > 0 THEN
    purge_frequency = config_rows[0].purge_frequency_minutes;
    retention_period = config_rows[0].retention_period_minutes;
    purge_limit = config_rows[0].purge_limit;
  END IF;
  last_purge = SCALAR(last_q);
  IF TIMESTAMPDIFF(MINUTE, last_purge, NOW()) >= purge_frequency THEN
    current_ts = NOW();
    INSERT INTO {{MONITORING_DATABASE_NAME}}.`purge_log` (`ts`, `hostport`, `rows_deleted`, `status`)
      VALUES (current_ts, current_hostport, 0, 'RUNNING');
    CALL {{MONITORING_DATABASE_NAME}}.`purge_metrics`(current_ts, current_hostport, retention_period, purge_limit);
    CALL {{MONITORING_DATABASE_NAME}}.`purge_blobs`(current_ts, current_hostport, retention_period, purge_limit);
    UPDATE {{MONITORING_DATABASE_NAME}}.`purge_log` SET `status` = 'FINISHED' WHERE `ts` = current_ts;
  END IF;
EXCEPTION
  WHEN OTHERS THEN
    UPDATE {{MONITORING_DATABASE_NAME}}.`purge_log` SET `status` = 'FAILED'
      WHERE `ts` = current_ts AND `hostport` = current_hostport;
    DELETE FROM {{MONITORING_DATABASE_NAME}}.`purge_log`
      WHERE TIMESTAMPDIFF(MINUTE, `ts`, NOW()) > {{PURGE_LOG_RETENTION_PERIOD}}
      LIMIT purge_limit;
END //

CREATE OR REPLACE PROCEDURE {{MONITORING_DATABASE_NAME}}.`load_metrics`(metrics_pipe QUERY(`labels` JSON, `name` TINYBLOB, `dravik_tags` JSON COLLATE utf8_bin, `value` DOUBLE NOT NULL, `time_sec` BIGINT(20) NOT NULL)) AS
DECLARE
  hostport_q QUERY(hostport TINYBLOB) = SELECT IFNULL(`dravik_tags`::$host, '') FROM metrics_pipe LIMIT 1;
  hostport TINYBLOB = '';
BEGIN
  INSERT INTO {{MONITORING_DATABASE_NAME}}.`metrics` (`labels`, `name`, `dravik_tags`, `value`, `time_sec`)
    SELECT `labels`, `name`, `dravik_tags`, `value`, `time_sec` FROM metrics_pipe;
  hostport = SCALAR(hostport_q);
  CALL {{MONITORING_DATABASE_NAME}}.`purge_data`(hostport);
END //

CREATE OR REPLACE PROCEDURE {{MONITORING_DATABASE_NAME}}.`load_blobs`(blobs_pipe QUERY(type TEXT, `keys` JSON, `vals` JSON, time_sec BIGINT, `dravik_tags` JSON NULL)) AS
BEGIN
  INSERT INTO {{MONITORING_DATABASE_NAME}}.`act_samples` (`cluster`, `dravik_tags`, `ts`, `ACTIVITY_TYPE`, `ACTIVITY_NAME`, `AGGREGATOR_ACTIVITY_NAME`, `NODE_ID`, `PARTITION_ID`, `DATABASE_NAME`, `CPU_TIME_MS`, `CPU_WAIT_TIME_MS`, `ELAPSED_TIME_MS`, `LOCK_TIME_MS`, `NETWORK_TIME_MS`, `DISK_TIME_MS`, `DISK_B`, `DISK_LOGICAL_READ_B`, `DISK_LOGICAL_WRITE_B`, `DISK_PHYSICAL_READ_B`, `DISK_PHYSICAL_WRITE_B`, `LOCK_ROW_TIME_MS`, `LOG_FLUSH_TIME_MS`, `LOG_BUFFER_TIME_MS`, `LOG_BUFFER_WRITE_B`, `NETWORK_B`, `NETWORK_LOGICAL_RECV_B`, `NETWORK_LOGICAL_SEND_B`, `MEMORY_BS`, `MEMORY_MAJOR_FAULTS`, `RUN_COUNT`, `SUCCESS_COUNT`, `FAILURE_COUNT`)
    SELECT `dravik_tags`::$cluster, `dravik_tags`, FROM_UNIXTIME(time_sec), `keys`::$activity_type, `keys`::$activity_name, `keys`::$aggregator_activity_name, `keys`::node_id, `keys`::partition_id, `keys`::$db_name, `vals`::cpu_time_ms, `vals`::cpu_wait_time_ms, `vals`::elapsed_time_ms, `vals`::lock_time_ms, `vals`::network_time_ms, `vals`::disk_time_ms, `vals`::disk_b, `vals`::disk_logical_read_b, `vals`::disk_logical_write_b, `vals`::disk_physical_read_b, `vals`::disk_physical_write_b, `vals`::lock_row_time_ms, `vals`::log_flush_time_ms, `vals`::log_buffer_time_ms, `vals`::log_buffer_write_b, `vals`::network_b, `vals`::network_logical_recv_b, `vals`::network_logical_send_b, `vals`::memory_bs, `vals`::memory_major_faults, `vals`::run_count, `vals`::success_count, `vals`::failure_count
    FROM blobs_pipe WHERE type = 'activity';
  INSERT INTO {{MONITORING_DATABASE_NAME}}.`mv_events` (`dravik_tags`, `keys`, `values`, `ts`, `event_ts`)
    SELECT b.`dravik_tags`, b.`keys`, b.`vals`, FROM_UNIXTIME(b.time_sec), FROM_UNIXTIME(b.`keys`::$event_time)
    FROM blobs_pipe b
    LEFT JOIN {{MONITORING_DATABASE_NAME}}.`mv_events` e
      ON e.`cluster` = b.`dravik_tags`::$cluster
      AND e.`origin_node_id` = b.`keys`::$origin_node_id
      AND e.`event_ts` = FROM_UNIXTIME(b.`keys`::$event_time)
    WHERE b.type = 'event' AND e.`cluster` IS NULL;
  INSERT INTO {{MONITORING_DATABASE_NAME}}.`mv_queries` (`cluster`, `ACTIVITY_NAME`, `dravik_tags`, `ts`, `QUERY_TEXT`, `PLAN_WARNINGS`)
    SELECT b.`dravik_tags`::$cluster AS c, b.`keys`::$activity_name AS n, ANY_VALUE(b.`dravik_tags`), FROM_UNIXTIME(MAX(b.time_sec)), ANY_VALUE(b.`vals`::$query_text), ANY_VALUE(b.`vals`::$plan_warnings)
    FROM blobs_pipe b
    LEFT JOIN {{MONITORING_DATABASE_NAME}}.`mv_queries` q
      ON q.`cluster` = b.`dravik_tags`::$cluster
      AND q.`ACTIVITY_NAME` = b.`keys`::$activity_name
    WHERE b.type = 'query' AND q.`cluster` IS NULL
    GROUP BY c, n;
  INSERT INTO {{MONITORING_DATABASE_NAME}}.`cluster_info` (`cluster`, `dravik_tags`, `ts`, `status`)
    SELECT `dravik_tags`::$cluster, `dravik_tags`, FROM_UNIXTIME(time_sec), `vals`
    FROM blobs_pipe WHERE type = 'cluster';
  INSERT INTO {{MONITORING_DATABASE_NAME}}.`db_status` (`dravik_tags`, `keys`, `values`, `ts`)
    SELECT `dravik_tags`, `keys`, `vals`, FROM_UNIXTIME(time_sec)
    FROM blobs_pipe WHERE type = 'db_state';
  INSERT INTO {{MONITORING_DATABASE_NAME}}.`mv_nodes` (`dravik_tags`, `keys`, `values`, `ts`)
    SELECT `dravik_tags`, `keys`, `vals`, FROM_UNIXTIME(time_sec)
    FROM blobs_pipe WHERE type = 'node';
END //

CREATE OR REPLACE FUNCTION {{MONITORING_DATABASE_NAME}}.`trim_metric`(input varchar(512) CHARACTER SET utf8 COLLATE utf8_general_ci NULL, prefix varchar(255) CHARACTER SET utf8 COLLATE utf8_general_ci NULL) RETURNS varchar(512) CHARACTER SET utf8 COLLATE utf8_general_ci NULL AS
BEGIN
  IF input IS NOT NULL AND prefix IS NOT NULL AND LOCATE(prefix, input) > 0 THEN
    RETURN UPPER(SUBSTR(input, LOCATE(prefix, input) + LENGTH(prefix), LENGTH(input) - LENGTH(prefix)));
  END IF;
  RETURN input;
END //

CREATE OR REPLACE FUNCTION {{MONITORING_DATABASE_NAME}}.`trim_host`(input varchar(512) CHARACTER SET utf8 COLLATE utf8_general_ci NULL, c INT DEFAULT 1) RETURNS varchar(512) CHARACTER SET utf8 COLLATE utf8_general_ci NULL AS
BEGIN
  IF input RLIKE '^[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}$' THEN
    RETURN input;
  END IF;
  RETURN SUBSTRING_INDEX(input, '.', c);
END //

delimiter ;

DROP TABLE IF EXISTS {{MONITORING_DATABASE_NAME}}.`ints`;

CREATE REFERENCE TABLE {{MONITORING_DATABASE_NAME}}.`ints` (`f` INT NOT NULL, PRIMARY KEY (`f`));

INSERT INTO {{MONITORING_DATABASE_NAME}}.`ints` (`f`) VALUES (1), (2), (3), (4), (5), (6), (7), (8), (9), (10), (11), (12), (13), (14), (15), (16), (17), (18), (19), (20), (21), (22), (23), (24), (25), (26), (27), (28), (29), (30), (31), (32), (33), (34), (35), (36), (37), (38), (39), (40), (41), (42), (43), (44), (45), (46), (47), (48), (49), (50), (51), (52), (53), (54), (55), (56), (57), (58), (59), (60), (61), (62), (63), (64), (65), (66), (67), (68), (69), (70), (71), (72), (73), (74), (75), (76), (77), (78), (79), (80), (81), (82), (83), (84), (85), (86), (87), (88), (89), (90), (91), (92), (93), (94), (95), (96), (97), (98), (99), (100);
