-- The pipelines that pull one exporter's metrics and samples into the
-- monitoring database.
CREATE OR REPLACE PIPELINE {{MONITORING_DATABASE_NAME}}.{{METRICS_PIPELINE_NAME}}
  AS LOAD DATA prometheus_exporter
  "http://{{EXPORTER_HOSTNAME}}:{{EXPORTER_PORT}}/cluster-metrics"
  CONFIG '{"is_dravik_internal": true, "high_cardinality_metrics": {{HIGH_CARDINALITY_METRICS}}, "monitoring_version": "{{MONITORING_VERSION}}"}'
  BATCH_INTERVAL {{BATCH_INTERVAL}}
  INTO PROCEDURE {{MONITORING_DATABASE_NAME}}.`load_metrics` FORMAT JSON;

START PIPELINE IF NOT RUNNING {{MONITORING_DATABASE_NAME}}.{{METRICS_PIPELINE_NAME}};

CREATE OR REPLACE PIPELINE {{MONITORING_DATABASE_NAME}}.{{BLOBS_PIPELINE_NAME}}
  AS LOAD DATA prometheus_exporter
  "http://{{EXPORTER_HOSTNAME}}:{{EXPORTER_PORT}}/samples"
  CONFIG '{"is_dravik_internal": true, "download_type": "samples", "sample_queries": {{SAMPLE_QUERIES}}, "monitoring_version": "{{MONITORING_VERSION}}"}'
  BATCH_INTERVAL {{BATCH_INTERVAL}}
  INTO PROCEDURE {{MONITORING_DATABASE_NAME}}.`load_blobs` FORMAT JSON;

START PIPELINE IF NOT RUNNING {{MONITORING_DATABASE_NAME}}.{{BLOBS_PIPELINE_NAME}};
