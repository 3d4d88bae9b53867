// The checks this program has, by checker ID. A checker of the catalogue
// without a check here is not registered.
#include "ops/report/checkers/catalogue.h"
#include "ops/report/checkers/cluster_checks.h"
#include "ops/report/checkers/host_checks.h"
#include "ops/report/checkers/permissions.h"

namespace traskel::ops::report::checkers {

namespace {

// Adapts a check without limits to the common factory type. The threshold handed to the factory is
// ignored, so setting one for such a checker has no effect on its results.
CheckFactory Plain(Results (*check)(schema::ReportReader&)) {
  return [check](const schema::Threshold&) { return CheckFn(check); };
}

// `T` is deduced from the second parameter of the check, so the table below need not name the
// limits type. A function that takes only the report does not fit here, and one that takes limits
// does not fit `Plain`, so picking the wrong adapter fails to compile.
template <class T>
CheckFactory Bound(Results (*check)(schema::ReportReader&, const T&)) {
  return [check](const schema::Threshold& threshold) {
    // The cast is not checked at run time. The threshold given for an ID must really be a `T`, the
    // type its check takes; with another type the check would read the object through the wrong
    // layout, which is undefined behaviour. The result shares ownership with `threshold`.
    auto limits = std::static_pointer_cast<T>(threshold);
    // `limits` is captured by value, so the returned function keeps the limits alive after the
    // factory call has ended and its `threshold` reference is gone. They are dereferenced without
    // a null test on every run, so a factory made by `Bound` must be given a threshold.
    return CheckFn([check, limits](schema::ReportReader& report) { return check(report, *limits); });
  };
}

}  // namespace

// The map is built on the first call and lives until the program ends, so callers may keep the
// reference. It is const: look an ID up with `find` or `at`, and expect IDs without an entry to be
// absent.
const std::map<std::string, CheckFactory>& CheckFactories() {
  // To add a check, use `Bound` if it takes limits and `Plain` if it takes only the report. Keys
  // must be unique, because a map built from a list keeps one entry per key and drops a repeated
  // one without an error. The order of the rows does not matter, as the map sorts by ID.
  static const std::map<std::string, CheckFactory> factories = {
      {"maxMapCount", Plain(MaxMapCountCheck)},
      {"minFreeKbytes", Plain(MinFreeKbytesCheck)},
      {"vmOvercommit", Plain(VmOvercommitCheck)},
      {"vmSwappiness", Plain(VmSwappinessCheck)},
      {"transparentHugepage", Plain(TransparentHugepageCheck)},
      {"maxOpenFiles", Plain(MaxOpenFilesCheck)},
      {"networkBuffersMax", Plain(NetworkBuffersMaxCheck)},
      {"kernelVersions", Plain(KernelVersionsCheck)},
      {"cgroupDisabled", Plain(CgroupDisabledCheck)},
      {"chronydDisabled", Plain(ChronydDisabledCheck)},
      {"defunctProcesses", Plain(DefunctProcessesCheck)},
      {"orchestratorProcesses", Plain(OrchestratorProcessesCheck)},
      {"collectionErrors", Plain(CollectionErrorsCheck)},
      {"cpuFeatures", Plain(CpuFeaturesCheck)},
      {"cpuModel", Plain(CpuModelCheck)},
      {"cpuFreqPolicy", Plain(CpuFreqPolicyCheck)},
      {"cpuHyperThreading", Plain(CpuHyperThreadingCheck)},
      {"cpuIdle", Bound(CpuIdleCheck)},
      {"cpuMemoryBandwidth", Plain(CpuMemoryBandwidthCheck)},
      {"diskBandwidth", Plain(DiskBandwidthCheck)},
      {"diskLatencyRead", Bound(DiskLatencyReadCheck)},
      {"diskLatencyWrite", Bound(DiskLatencyWriteCheck)},
      {"diskUsage", Bound(DiskUsageCheck)},
      {"diskInodesUsage", Bound(DiskInodesUsageCheck)},
      {"filesystemType", Plain(FilesystemTypeCheck)},
      {"validateSsd", Plain(ValidateSsdCheck)},
      {"partitionsConsistency", Plain(PartitionsConsistencyCheck)},
      {"cgroupMemoryUsage", Bound(CgroupMemoryUsageCheck)},
      {"memoryCommitted", Bound(MemoryCommittedCheck)},
      {"majorPageFaults", Bound(MajorPageFaultsCheck)},
      {"swapUsage", Bound(SwapUsageCheck)},
      {"swapEnabled", Plain(SwapEnabledCheck)},
      {"outOfMemory", Plain(OutOfMemoryCheck)},
      {"installedPermissions", Plain(InstalledPermissionsCheck)},
      {"numaConfiguration", Plain(NumaConfigurationCheck)},
      {"delayedThreadLaunches", Plain(DelayedThreadLaunchesCheck)},
      {"failedBackgroundThreadAllocations", Plain(FailedBackgroundThreadAllocationsCheck)},
      {"failedCodegen", Plain(FailedCodegenCheck)},
      {"detectCrashStackTraces", Plain(DetectCrashStackTracesCheck)},
      {"tracelogOOD", Plain(TracelogOODCheck)},
      {"tracelogOOM", Plain(TracelogOOMCheck)},
      {"dravikVersions", Plain(DravikVersionsCheck)},
      {"versionHashes", Plain(VersionHashesCheck)},
      {"leavesNotOnline", Bound(LeavesNotOnlineCheck)},
      {"offlineAggregators", Bound(OfflineAggregatorsCheck)},
      {"clusterMemoryUsage", Bound(ClusterMemoryUsageCheck)},
      {"replicationPausedDatabases", Plain(ReplicationPausedDatabasesCheck)},
      {"unrecoverableDatabases", Bound(UnrecoverableDatabasesCheck)},
      {"pendingDatabases", Bound(PendingDatabasesCheck)},
      {"secondaryDatabases", Bound(SecondaryDatabasesCheck)},
      {"missingClusterDb", Plain(MissingClusterDbCheck)},
      {"duplicatePartitionDatabase", Plain(DuplicatePartitionDatabaseCheck)},
      {"disconnectedReplicationSlaves", Plain(DisconnectedReplicationSlavesCheck)},
      {"replicationLag", Plain(ReplicationLagCheck)},
      {"orphanDatabases", Bound(OrphanDatabasesCheck)},
      {"explainRebalancePartitionsChecker", Bound(ExplainRebalancePartitionsCheckerCheck)},
      {"userDatabaseRedundancy", Bound(UserDatabaseRedundancyCheck)},
      {"syncCnfVariables", Plain(SyncCnfVariablesCheck)},
      {"consistentMaxMemory", Plain(ConsistentMaxMemoryCheck)},
      {"maxMemorySettings", Plain(MaxMemorySettingsCheck)},
      {"mallocActiveMemory", Plain(MallocActiveMemoryCheck)},
      {"runningAlterOrTruncate", Plain(RunningAlterOrTruncateCheck)},
      {"runningBackup", Plain(RunningBackupCheck)},
      {"unkillableQueries", Plain(UnkillableQueriesCheck)},
      {"leafAverageRoundtripLatency", Plain(LeafAverageRoundtripLatencyCheck)},
      {"unmappedMasterPartitions", Plain(UnmappedMasterPartitionsCheck)},
      {"orphanTables", Plain(OrphanTablesCheck)},
      {"attachRebalanceDelay", Plain(AttachRebalanceDelayCheck)},
      {"autoAttach", Plain(AutoAttachCheck)},
      {"failureDetectionOn", Plain(FailureDetectionOnCheck)},
      {"interpreterMode", Plain(InterpreterModeCheck)},
      {"blockedQueries", Plain(BlockedQueriesCheck)},
      {"queuedQueries", Plain(QueuedQueriesCheck)},
      {"longRunningQueries", Plain(LongRunningQueriesCheck)},
      {"readyQueueSaturated", Plain(ReadyQueueSaturatedCheck)},
      {"columnstoreSegmentRows", Plain(ColumnstoreSegmentRowsCheck)},
      {"defaultVariables", Plain(DefaultVariablesCheck)},
      {"defaultWorkloadManagement", Plain(DefaultWorkloadManagementCheck)},
      {"highAvailability", Plain(HighAvailabilityCheck)},
      {"whitespacesInObjectName", Plain(WhitespacesInObjectNameCheck)},
  };
  return factories;
}

}  // namespace traskel::ops::report::checkers
