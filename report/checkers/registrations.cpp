// The checks this program has, by checker ID. A checker of the catalogue
// without a check here is not registered.
#include "report/checkers/catalogue.h"
#include "report/checkers/cluster_checks.h"
#include "report/checkers/host_checks.h"
#include "report/checkers/permissions.h"

namespace report::checkers {

namespace {

// Adapts a check that takes no limits to the common factory type. The threshold parameter is
// unnamed because it is ignored, so a threshold supplied for such an ID has no effect. The
// function pointer is captured by value, which lets the factory outlive this call.
CheckFactory Plain(Results (*check)(schema::ReportReader&)) {
  return [check](const schema::Threshold&) { return CheckFn(check); };
}

// Adapts a check that takes limits. T is deduced from the second parameter of the check, so an
// entry such as Bound(cpuIdleCheck) needs no template argument, and a check that changes its
// limits type needs no edit in the table.
template <class T>
CheckFactory Bound(Results (*check)(schema::ReportReader&, const T&)) {
  // Binding happens in two stages: this lambda runs when a threshold is supplied and returns a
  // function that still waits for the report.
  return [check](const schema::Threshold& threshold) {
    // The cast is not verified at run time. The threshold supplied for an ID must really point to
    // the T of its check; another type would be undefined behaviour.
    auto limits = std::static_pointer_cast<T>(threshold);
    // Capturing the pointer by value shares ownership, so the limits live as long as the returned
    // function. They are dereferenced only when the check runs, and the pointer must not be null
    // by then.
    return CheckFn([check, limits](schema::ReportReader& report) { return check(report, *limits); });
  };
}

}  // namespace

// The keys are the checker IDs, and they must match the catalogue's spelling exactly. The map is
// sorted by key, so iterating over it follows the IDs and not the grouping written below. To add a
// check, use Plain when it takes just the report and Bound when it also takes limits; the wrong
// one does not compile. A repeated ID is not reported: the map would keep a single entry for it.
const std::map<std::string, CheckFactory>& CheckFactories() {
  // Built on the first call, and the language makes that initialization thread-safe. The map is
  // const afterwards, so concurrent lookups need no lock.
  static const std::map<std::string, CheckFactory> factories = {
      {"maxMapCount", Plain(maxMapCountCheck)},
      {"minFreeKbytes", Plain(minFreeKbytesCheck)},
      {"vmOvercommit", Plain(vmOvercommitCheck)},
      {"vmSwappiness", Plain(vmSwappinessCheck)},
      {"transparentHugepage", Plain(transparentHugepageCheck)},
      {"maxOpenFiles", Plain(maxOpenFilesCheck)},
      {"networkBuffersMax", Plain(networkBuffersMaxCheck)},
      {"kernelVersions", Plain(kernelVersionsCheck)},
      {"cgroupDisabled", Plain(cgroupDisabledCheck)},
      {"chronydDisabled", Plain(chronydDisabledCheck)},
      {"defunctProcesses", Plain(defunctProcessesCheck)},
      {"orchestratorProcesses", Plain(orchestratorProcessesCheck)},
      {"collectionErrors", Plain(collectionErrorsCheck)},
      {"cpuFeatures", Plain(cpuFeaturesCheck)},
      {"cpuModel", Plain(cpuModelCheck)},
      {"cpuFreqPolicy", Plain(cpuFreqPolicyCheck)},
      {"cpuHyperThreading", Plain(cpuHyperThreadingCheck)},
      {"cpuIdle", Bound(cpuIdleCheck)},
      {"cpuMemoryBandwidth", Plain(cpuMemoryBandwidthCheck)},
      {"diskBandwidth", Plain(diskBandwidthCheck)},
      {"diskLatencyRead", Bound(diskLatencyReadCheck)},
      {"diskLatencyWrite", Bound(diskLatencyWriteCheck)},
      {"diskUsage", Bound(diskUsageCheck)},
      {"diskInodesUsage", Bound(diskInodesUsageCheck)},
      {"filesystemType", Plain(filesystemTypeCheck)},
      {"validateSsd", Plain(validateSsdCheck)},
      {"partitionsConsistency", Plain(partitionsConsistencyCheck)},
      {"cgroupMemoryUsage", Bound(cgroupMemoryUsageCheck)},
      {"memoryCommitted", Bound(memoryCommittedCheck)},
      {"majorPageFaults", Bound(majorPageFaultsCheck)},
      {"swapUsage", Bound(swapUsageCheck)},
      {"swapEnabled", Plain(swapEnabledCheck)},
      {"outOfMemory", Plain(outOfMemoryCheck)},
      {"installedPermissions", Plain(installedPermissionsCheck)},
      {"numaConfiguration", Plain(numaConfigurationCheck)},
      {"delayedThreadLaunches", Plain(delayedThreadLaunchesCheck)},
      {"failedBackgroundThreadAllocations", Plain(failedBackgroundThreadAllocationsCheck)},
      {"failedCodegen", Plain(failedCodegenCheck)},
      {"detectCrashStackTraces", Plain(detectCrashStackTracesCheck)},
      {"tracelogOOD", Plain(tracelogOODCheck)},
      {"tracelogOOM", Plain(tracelogOOMCheck)},
      {"dravikVersions", Plain(dravikVersionsCheck)},
      {"versionHashes", Plain(versionHashesCheck)},
      {"leavesNotOnline", Bound(leavesNotOnlineCheck)},
      {"offlineAggregators", Bound(offlineAggregatorsCheck)},
      {"clusterMemoryUsage", Bound(clusterMemoryUsageCheck)},
      {"replicationPausedDatabases", Plain(replicationPausedDatabasesCheck)},
      {"unrecoverableDatabases", Bound(unrecoverableDatabasesCheck)},
      {"pendingDatabases", Bound(pendingDatabasesCheck)},
      {"secondaryDatabases", Bound(secondaryDatabasesCheck)},
      {"missingClusterDb", Plain(missingClusterDbCheck)},
      {"duplicatePartitionDatabase", Plain(duplicatePartitionDatabaseCheck)},
      {"disconnectedReplicationSlaves", Plain(disconnectedReplicationSlavesCheck)},
      {"replicationLag", Plain(replicationLagCheck)},
      {"orphanDatabases", Bound(orphanDatabasesCheck)},
      {"explainRebalancePartitionsChecker", Bound(explainRebalancePartitionsCheckerCheck)},
      {"userDatabaseRedundancy", Bound(userDatabaseRedundancyCheck)},
      {"syncCnfVariables", Plain(syncCnfVariablesCheck)},
      {"consistentMaxMemory", Plain(consistentMaxMemoryCheck)},
      {"maxMemorySettings", Plain(maxMemorySettingsCheck)},
      {"mallocActiveMemory", Plain(mallocActiveMemoryCheck)},
      {"runningAlterOrTruncate", Plain(runningAlterOrTruncateCheck)},
      {"runningBackup", Plain(runningBackupCheck)},
      {"unkillableQueries", Plain(unkillableQueriesCheck)},
      {"leafAverageRoundtripLatency", Plain(leafAverageRoundtripLatencyCheck)},
      {"unmappedMasterPartitions", Plain(unmappedMasterPartitionsCheck)},
      {"orphanTables", Plain(orphanTablesCheck)},
      {"attachRebalanceDelay", Plain(attachRebalanceDelayCheck)},
      {"autoAttach", Plain(autoAttachCheck)},
      {"failureDetectionOn", Plain(failureDetectionOnCheck)},
      {"interpreterMode", Plain(interpreterModeCheck)},
      {"blockedQueries", Plain(blockedQueriesCheck)},
      {"queuedQueries", Plain(queuedQueriesCheck)},
      {"longRunningQueries", Plain(longRunningQueriesCheck)},
      {"readyQueueSaturated", Plain(readyQueueSaturatedCheck)},
      {"columnstoreSegmentRows", Plain(columnstoreSegmentRowsCheck)},
      {"defaultVariables", Plain(defaultVariablesCheck)},
      {"defaultWorkloadManagement", Plain(defaultWorkloadManagementCheck)},
      {"highAvailability", Plain(highAvailabilityCheck)},
      {"whitespacesInObjectName", Plain(whitespacesInObjectNameCheck)},
  };
  // The reference stays valid until the program's static objects are destroyed, so callers need
  // not copy the map.
  return factories;
}

}  // namespace report::checkers
