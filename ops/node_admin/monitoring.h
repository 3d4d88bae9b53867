// The statements that set up, start and stop the collection of one exporter's
// metrics into a monitoring database: the database script, the exporter's
// configuration row, the pipeline script, the stop script, and their plans.
// The scripts are packed resources; values are filled into each statement
// after the script is split (ProcessDDL).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/resources_packer/resources_packer.h"

namespace traskel::ops::node_admin {

struct StartMonitoringConfig {
  std::string DatabaseName;
  std::string ExporterHost;
  int64_t ExporterPort = 0;
  int64_t RetentionPeriod = 0;          // days
  int64_t PurgeFrequency = 0;           // minutes
  int64_t PurgeLimit = 0;               // rows per delete
  int64_t PurgeLogRetentionPeriod = 0;  // days
  bool HighCardinalityMetrics = false;
  bool SampleQueries = false;
  std::string MonitoringVersion;
  int64_t BatchInterval = 0;  // milliseconds
};

struct StopMonitoringConfig {
  std::string DatabaseName;
  std::string ExporterHost;
  int64_t ExporterPort = 0;
};

inline constexpr std::string_view kMonitoringTablesScript = "setup-monitoring-tables-and-procedures.sql";
inline constexpr std::string_view kMonitoringPipelinesScript = "setup-monitoring-pipelines.sql";
inline constexpr std::string_view kStopMonitoringScript = "stop-monitoring-pipelines.sql";

// The text escaped for a double-quoted SQL string: a backslash before every
// backslash and double quote.
std::string EscapeDoubleQuoted(std::string_view text);

// `host_port_metrics` and `host_port_blobs`, backquoted.
std::string GetMetricsPipelineName(std::string_view host, int64_t port);
std::string GetBlobsPipelineName(std::string_view host, int64_t port);

// The database, its tables and procedures (20 statements).
base::core::Result<std::vector<std::string>> GetMonitoringDBDefinition(const StartMonitoringConfig& config,
                                                                       const base::resources_packer::Box& box);
// The exporter's row of the `config` table, inserted or updated.
std::string GetMonitoringUpdateConfigDefinition(const StartMonitoringConfig& config);
// The exporter's two pipelines, created and started (4 statements).
base::core::Result<std::vector<std::string>> GetStartMonitoringPipelinesDefinition(
    const StartMonitoringConfig& config, const base::resources_packer::Box& box);
// The exporter's two pipelines stopped (2 statements).
base::core::Result<std::vector<std::string>> GetStopMonitoringPipelinesDefinition(
    const StopMonitoringConfig& config, const base::resources_packer::Box& box);

// The plans shown before the statements run, with the closing question.
std::string GetStartMonitoringDryRun(const StartMonitoringConfig& config);
base::core::Result<std::string> GetStopMonitoringDryRun(const StopMonitoringConfig& config,
                                                        const base::resources_packer::Box& box);

}  // namespace traskel::ops::node_admin
