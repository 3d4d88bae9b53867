// The checks of the nodes and databases of a report: server versions and
// releases, memory settings, trace logs and stack dumps, and the other
// checks of the cluster and its workload. Each takes the report and returns
// its results; none fails.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "report/check/check.h"
#include "report/schema/schema.h"
#include "report/schema/thresholds.h"
#include "util/core/result.h"

namespace report::checkers {

using Results = std::vector<check::Result>;

// Server versions.
Results dravikVersionsCheck(schema::ReportReader& report);
// Official releases behind the versions and commit hashes of the nodes,
// asked of the release service that the environment names.
Results versionHashesCheck(schema::ReportReader& report);

// Trace logs and stack dumps of the nodes.
Results delayedThreadLaunchesCheck(schema::ReportReader& report);
Results failedBackgroundThreadAllocationsCheck(schema::ReportReader& report);
Results failedCodegenCheck(schema::ReportReader& report);
Results detectCrashStackTracesCheck(schema::ReportReader& report);
Results tracelogOODCheck(schema::ReportReader& report);
Results tracelogOOMCheck(schema::ReportReader& report);

// Topology and memory use.
Results leavesNotOnlineCheck(schema::ReportReader& report, const thresholds::IntThreshold& limits);
Results offlineAggregatorsCheck(schema::ReportReader& report, const thresholds::IntThreshold& limits);
Results clusterMemoryUsageCheck(schema::ReportReader& report, const thresholds::FloatThreshold& limits);

// Database states.
Results replicationPausedDatabasesCheck(schema::ReportReader& report);
Results unrecoverableDatabasesCheck(schema::ReportReader& report, const thresholds::OutputLevelThreshold& level);
Results pendingDatabasesCheck(schema::ReportReader& report, const thresholds::OutputLevelThreshold& level);
Results secondaryDatabasesCheck(schema::ReportReader& report, const thresholds::OutputLevelThreshold& level);
Results missingClusterDbCheck(schema::ReportReader& report);
Results duplicatePartitionDatabaseCheck(schema::ReportReader& report);
// Whether a lag value counts as zero: "NULL" in any case, or a number below
// one millionth.
util::Result<bool> lagValueIsZero(const std::string& value);

// Replication.
Results disconnectedReplicationSlavesCheck(schema::ReportReader& report);
Results replicationLagCheck(schema::ReportReader& report);

// Partitions and redundancy.
Results orphanDatabasesCheck(schema::ReportReader& report, const thresholds::OutputLevelThreshold& level);
Results explainRebalancePartitionsCheckerCheck(schema::ReportReader& report, const thresholds::OutputLevelThreshold& level);
Results userDatabaseRedundancyCheck(schema::ReportReader& report, const thresholds::OutputLevelThreshold& level);

// Configuration and memory settings.
struct WrongKey {
  std::string Key, CnfVal, DBVal;
  auto operator<=>(const WrongKey&) const = default;
};
// The .cnf keys that are sync variables with another value in the cluster.
std::vector<WrongKey> CheckSyncVarInConf(const std::map<std::string, std::string>& sync,
                                         const std::map<std::string, std::string>& cnf);
Results syncCnfVariablesCheck(schema::ReportReader& report);
Results consistentMaxMemoryCheck(schema::ReportReader& report);
Results maxMemorySettingsCheck(schema::ReportReader& report);
Results mallocActiveMemoryCheck(schema::ReportReader& report);

// Running queries and leaf latencies.
Results runningAlterOrTruncateCheck(schema::ReportReader& report);
Results runningBackupCheck(schema::ReportReader& report);
Results unkillableQueriesCheck(schema::ReportReader& report);
Results leafAverageRoundtripLatencyCheck(schema::ReportReader& report);
Results blockedQueriesCheck(schema::ReportReader& report);
Results queuedQueriesCheck(schema::ReportReader& report);
Results longRunningQueriesCheck(schema::ReportReader& report);
Results readyQueueSaturatedCheck(schema::ReportReader& report);
Results columnstoreSegmentRowsCheck(schema::ReportReader& report);

// Partitions and tables the master does not account for.
Results unmappedMasterPartitionsCheck(schema::ReportReader& report);
struct OrphanTable {
  std::string DravikID, Database, Table;
};
// By node ID, then database, then table.
bool orphanTableLess(const std::vector<OrphanTable>& tables, size_t i, size_t j);
Results orphanTablesCheck(schema::ReportReader& report);

// Single engine variables.
Results attachRebalanceDelayCheck(schema::ReportReader& report);
Results autoAttachCheck(schema::ReportReader& report);
Results failureDetectionOnCheck(schema::ReportReader& report);
Results interpreterModeCheck(schema::ReportReader& report);
// Variables that a node changed from the values its release ships with.
Results defaultVariablesCheck(schema::ReportReader& report);
Results defaultWorkloadManagementCheck(schema::ReportReader& report);

// How the leaves are spread over availability groups.
Results highAvailabilityCheck(schema::ReportReader& report);
// The text of one SHOW LEAVES column and whether the row has it; a missing
// column appends its Warning to `results`.
std::pair<std::string, bool> leafField(const std::map<std::string, std::string>& row, const std::string& column,
                                       Results& results);

// Object names in the schema dumps that start or end with whitespace.
Results whitespacesInObjectNameCheck(schema::ReportReader& report);

}  // namespace report::checkers
