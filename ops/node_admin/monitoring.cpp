/*
 * Builds the SQL statements and plan texts for starting and stopping monitoring; it executes
 * nothing itself. Most statements come from script templates whose placeholders are filled from
 * the config through ProcessDDL, while the per-exporter settings are a single formatted INSERT.
 * Start and stop derive pipeline names from the same host and port, so a stop finds its pipelines
 * only when given the values used at the start.
 */
#include "ops/node_admin/monitoring.h"

#include <fmt/format.h>

#include <map>

#include "base/io/action_with_plan.h"
#include "base/text/outline/outline.h"
#include "db/sql/ddl.h"
#include "db/sql/user_statements.h"

namespace traskel::ops::node_admin {
namespace {

// Retention is configured in days but stored in minutes, so 7 days become 10080.
constexpr int64_t kMinutesPerDay = 1440;
constexpr const char* kPlanTitle = "Traskel will perform the following actions:";

// Placeholders common to the start and stop scripts. Keeping them in one place makes both scripts
// address the same database and pipelines. The values are already quoted as identifiers.
std::map<std::string, std::string> PipelineNames(std::string_view database, std::string_view host, int64_t port) {
  return {{"MONITORING_DATABASE_NAME", db::sql::QuoteIdentifier(database)},
          {"METRICS_PIPELINE_NAME", GetMetricsPipelineName(host, port)},
          {"BLOBS_PIPELINE_NAME", GetBlobsPipelineName(host, port)}};
}

}  // namespace

// Prepares text for use between double quotes by putting a backslash before each backslash and
// double quote: a"b\c becomes a\"b\\c. It does not add the surrounding quotes, and other
// characters pass unchanged.
std::string EscapeDoubleQuoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Host h1 and port 3306 give h1_3306_metrics, quoted as an identifier because host names may hold
// dots or dashes. The port keeps exporters on the same host apart.
std::string GetMetricsPipelineName(std::string_view host, int64_t port) {
  return db::sql::QuoteIdentifier(fmt::format("{}_{}_metrics", host, port));
}

std::string GetBlobsPipelineName(std::string_view host, int64_t port) {
  return db::sql::QuoteIdentifier(fmt::format("{}_{}_blobs", host, port));
}

// Sets the database-wide defaults. Both retention periods are converted from days to minutes; the
// purge frequency is already in minutes and goes in unchanged.
base::core::Result<std::vector<std::string>> GetMonitoringDBDefinition(const StartMonitoringConfig& config,
                                                                       const base::resources_packer::Box& box) {
  return db::sql::ProcessDDL(
      std::string(kMonitoringTablesScript), box,
      {{"MONITORING_DATABASE_NAME", db::sql::QuoteIdentifier(config.DatabaseName)},
       {"DEFAULT_RETENTION_PERIOD", std::to_string(config.RetentionPeriod * kMinutesPerDay)},
       {"DEFAULT_PURGE_FREQUENCY", std::to_string(config.PurgeFrequency)},
       {"DEFAULT_PURGE_LIMIT", std::to_string(config.PurgeLimit)},
       {"PURGE_LOG_RETENTION_PERIOD", std::to_string(config.PurgeLogRetentionPeriod * kMinutesPerDay)}});
}

// Writes the settings of one exporter, keyed by host:port. The three values appear twice, first
// for a new row and then for updating an existing one, so both groups must keep the same order.
// With 7 days of retention, 10080 is passed in both places.
std::string GetMonitoringUpdateConfigDefinition(const StartMonitoringConfig& config) {
  const int64_t retention = config.RetentionPeriod * kMinutesPerDay;
  return fmt::format(
      "INSERT INTO {}.`config` (`hostport`, `retention_period_minutes`, `purge_frequency_minutes`, `purge_limit`) "
      "VALUES ({}, {}, {}, {}) ON DUPLICATE KEY UPDATE `retention_period_minutes` = {}, "
      "`purge_frequency_minutes` = {}, `purge_limit` = {}",
      db::sql::QuoteIdentifier(config.DatabaseName),
      db::sql::QuoteLiteral(fmt::format("{}:{}", config.ExporterHost, config.ExporterPort)), retention,
      config.PurgeFrequency, config.PurgeLimit, retention, config.PurgeFrequency, config.PurgeLimit);
}

base::core::Result<std::vector<std::string>> GetStartMonitoringPipelinesDefinition(
    const StartMonitoringConfig& config, const base::resources_packer::Box& box) {
  auto values = PipelineNames(config.DatabaseName, config.ExporterHost, config.ExporterPort);
  // Escaped rather than quoted as an identifier, unlike the names above, since the host is used
  // here as string content.
  values["EXPORTER_HOSTNAME"] = EscapeDoubleQuoted(config.ExporterHost);
  values["EXPORTER_PORT"] = std::to_string(config.ExporterPort);
  // Spelled out as words because std::to_string on a bool would give 1 or 0.
  values["HIGH_CARDINALITY_METRICS"] = config.HighCardinalityMetrics ? "true" : "false";
  values["SAMPLE_QUERIES"] = config.SampleQueries ? "true" : "false";
  values["MONITORING_VERSION"] = config.MonitoringVersion;
  values["BATCH_INTERVAL"] = std::to_string(config.BatchInterval);
  return db::sql::ProcessDDL(std::string(kMonitoringPipelinesScript), box, values);
}

base::core::Result<std::vector<std::string>> GetStopMonitoringPipelinesDefinition(
    const StopMonitoringConfig& config, const base::resources_packer::Box& box) {
  return db::sql::ProcessDDL(std::string(kStopMonitoringScript), box,
                             PipelineNames(config.DatabaseName, config.ExporterHost, config.ExporterPort));
}

// Describes the settings in the units of the config, so retention reads in days here although the
// statements carry minutes. It needs no script and cannot return an error.
std::string GetStartMonitoringDryRun(const StartMonitoringConfig& c) {
  return base::io::DryRunMessage(
      kPlanTitle,
      base::text::outline::Outline(
          {fmt::format("create a database {} with tables and procedures for monitoring", c.DatabaseName),
           fmt::format("set retention period to {} days for {}:{}", c.RetentionPeriod, c.ExporterHost, c.ExporterPort),
           fmt::format("set purge frequency to {} minutes for {}:{}", c.PurgeFrequency, c.ExporterHost, c.ExporterPort),
           fmt::format("set purge limit to {} for {}:{}", c.PurgeLimit, c.ExporterHost, c.ExporterPort),
           fmt::format("set purge log retention period to {} days", c.PurgeLogRetentionPeriod)}));
}

// Shows the very statements that stopping produces, built by the same function, so the plan
// follows any change to the script. A script that cannot be processed therefore fails the dry run
// as well.
base::core::Result<std::string> GetStopMonitoringDryRun(const StopMonitoringConfig& config,
                                                        const base::resources_packer::Box& box) {
  auto statements = GetStopMonitoringPipelinesDefinition(config, box);
  if (!statements.ok()) return statements.error();
  return base::io::DryRunMessage(kPlanTitle, base::text::outline::OutlineStrings(*statements));
}

}  // namespace traskel::ops::node_admin
