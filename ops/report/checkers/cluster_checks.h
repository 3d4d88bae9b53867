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

#include "base/core/result.h"
#include "ops/report/check/check.h"
#include "ops/report/schema/schema.h"
#include "ops/report/schema/thresholds.h"

namespace traskel::ops::report::checkers {

using Results = std::vector<check::Result>;

// Server versions.
Results DravikVersionsCheck(schema::ReportReader& report);
// Official releases behind the versions and commit hashes of the nodes,
// asked of the release service that the environment names.
Results VersionHashesCheck(schema::ReportReader& report);

// Trace logs and stack dumps of the nodes.
Results DelayedThreadLaunchesCheck(schema::ReportReader& report);
Results FailedBackgroundThreadAllocationsCheck(schema::ReportReader& report);
Results FailedCodegenCheck(schema::ReportReader& report);
Results DetectCrashStackTracesCheck(schema::ReportReader& report);
Results TracelogOODCheck(schema::ReportReader& report);
Results TracelogOOMCheck(schema::ReportReader& report);

// Topology and memory use.
Results LeavesNotOnlineCheck(schema::ReportReader& report, const schema::IntThreshold& limits);
Results OfflineAggregatorsCheck(schema::ReportReader& report, const schema::IntThreshold& limits);
Results ClusterMemoryUsageCheck(schema::ReportReader& report, const schema::FloatThreshold& limits);

// Database states.
Results ReplicationPausedDatabasesCheck(schema::ReportReader& report);
Results UnrecoverableDatabasesCheck(schema::ReportReader& report, const schema::OutputLevelThreshold& level);
Results PendingDatabasesCheck(schema::ReportReader& report, const schema::OutputLevelThreshold& level);
Results SecondaryDatabasesCheck(schema::ReportReader& report, const schema::OutputLevelThreshold& level);
Results MissingClusterDbCheck(schema::ReportReader& report);
Results DuplicatePartitionDatabaseCheck(schema::ReportReader& report);
// Whether a lag value counts as zero: "NULL" in any case, or a number below
// one millionth.
base::core::Result<bool> LagValueIsZero(const std::string& value);

// Replication.
Results DisconnectedReplicationSlavesCheck(schema::ReportReader& report);
Results ReplicationLagCheck(schema::ReportReader& report);

// Partitions and redundancy.
Results OrphanDatabasesCheck(schema::ReportReader& report, const schema::OutputLevelThreshold& level);
Results ExplainRebalancePartitionsCheckerCheck(schema::ReportReader& report, const schema::OutputLevelThreshold& level);
Results UserDatabaseRedundancyCheck(schema::ReportReader& report, const schema::OutputLevelThreshold& level);

// Configuration and memory settings.
struct WrongKey {
  std::string Key, CnfVal, DBVal;
  auto operator<=>(const WrongKey&) const = default;
};
// The .cnf keys that are sync variables with another value in the cluster.
std::vector<WrongKey> CheckSyncVarInConf(const std::map<std::string, std::string>& sync,
                                         const std::map<std::string, std::string>& cnf);
Results SyncCnfVariablesCheck(schema::ReportReader& report);
Results ConsistentMaxMemoryCheck(schema::ReportReader& report);
Results MaxMemorySettingsCheck(schema::ReportReader& report);
Results MallocActiveMemoryCheck(schema::ReportReader& report);

// Running queries and leaf latencies.
Results RunningAlterOrTruncateCheck(schema::ReportReader& report);
Results RunningBackupCheck(schema::ReportReader& report);
Results UnkillableQueriesCheck(schema::ReportReader& report);
Results LeafAverageRoundtripLatencyCheck(schema::ReportReader& report);
Results BlockedQueriesCheck(schema::ReportReader& report);
Results QueuedQueriesCheck(schema::ReportReader& report);
Results LongRunningQueriesCheck(schema::ReportReader& report);
Results ReadyQueueSaturatedCheck(schema::ReportReader& report);
Results ColumnstoreSegmentRowsCheck(schema::ReportReader& report);

// Partitions and tables the master does not account for.
Results UnmappedMasterPartitionsCheck(schema::ReportReader& report);
struct OrphanTable {
  std::string DravikID, Database, Table;
};
// By node ID, then database, then table.
bool OrphanTableLess(const std::vector<OrphanTable>& tables, size_t i, size_t j);
Results OrphanTablesCheck(schema::ReportReader& report);

// Single engine variables.
Results AttachRebalanceDelayCheck(schema::ReportReader& report);
Results AutoAttachCheck(schema::ReportReader& report);
Results FailureDetectionOnCheck(schema::ReportReader& report);
Results InterpreterModeCheck(schema::ReportReader& report);
// Variables that a node changed from the values its release ships with.
Results DefaultVariablesCheck(schema::ReportReader& report);
Results DefaultWorkloadManagementCheck(schema::ReportReader& report);

// How the leaves are spread over availability groups.
Results HighAvailabilityCheck(schema::ReportReader& report);
// The text of one SHOW LEAVES column and whether the row has it; a missing
// column appends its Warning to `results`.
std::pair<std::string, bool> LeafField(const std::map<std::string, std::string>& row, const std::string& column,
                                       Results& results);

// Object names in the schema dumps that start or end with whitespace.
Results WhitespacesInObjectNameCheck(schema::ReportReader& report);

}  // namespace traskel::ops::report::checkers
