/*
 * Holds the table of report checks and turns it into checkers that can run. Catalogue rows are
 * plain data; Index joins them by ID with the functions from CheckFactories, using NewChecker and
 * NewThreshold, and Registry copies the descriptive part of the result into a new registry. The
 * table, the index, the patterns and the settings map are function statics, built on first use and
 * then shared by all callers. The regular expressions and the failure detection settings near the
 * end stand apart from this path and serve code that examines host output and engine variables.
 */
#include "ops/report/checkers/catalogue.h"

#include <re2/re2.h>

#include "base/core/docs.h"
#include "ops/report/checkers/host_checks.h"
#include "ops/report/schema/thresholds.h"

namespace traskel::ops::report::checkers {

// The two parts are joined as they are, with no separator added, so the path has to bring its own
// leading slash, as the paths in the table do. Returning std::string also lets a row write literal
// + Doc(...) + literal, which would not compile with plain character arrays alone.
std::string Doc(const std::string& path) { return std::string(base::core::kDocsBase) + path; }

// Fields that a row leaves out take their defaults from CatalogueEntry, and the named fields must
// follow the order in which that struct declares them. Fail and Warn mean nothing without Kind,
// and a row does not say which direction is worse. For cpuIdle the limits are 5 and 25, so low
// values are bad; for diskUsage they are 80 and 70, so high values are bad. Keep that relation
// when changing a number, because NewThreshold passes both on without comparing them.
const std::vector<CatalogueEntry>& Catalogue() {
  // Descriptions are final texts: the values and links are already in them.
  static const std::vector<CatalogueEntry> entries = {
      {.ID = "attachRebalanceDelay",
       .Variable = "AttachRebalanceDelay",
       .Description = "This variable should be set to 120 (default). If it is set to another value, the cluster may experience delays in self-healing operations"},
      {.ID = "autoAttach",
       .Variable = "AutoAttach",
       .Description = "This variable should be set to \"ON\" (default). \"OFF\" value is preventing the nodes from reattaching after restart"},
      {.ID = "blockedQueries",
       .Variable = "BlockedQueries",
       .Description = "Blocked queries may lead to additional failed operations. We recommend that you reduce your workload or kill running queries"},
      {.ID = "cgroupDisabled",
       .Variable = "CGroupDisabled",
       .Description = "Linux memory subsystems use a number of bytes of memory per physical page on x86_64 systems.\nThese resources are consumed even when memory is not used in any hierarchy.\nAs Quarnel DB doesn't use the memory subsystem, we recommend disabling this as it will reduce the resource consumption of the kernel",
       .ValidForPreinstall = true, .HostChecker = true},
      {.ID = "cgroupMemoryUsage",
       .Variable = "CGroupMemoryUsage",
       .Description = "Node processes may be run within a cgroup with memory limits; exceeding those limits may lead to decreased performance and/or node failure",
       .Kind = ThresholdKind::kFloat, .Warn = 80, .HostChecker = true},
      {.ID = "chronydDisabled",
       .Variable = "ChronydDisabled",
       .Description = "We recommend that chronyd is disabled so that ntpd can be used for time synchronization. Contact your administrator to disable chronyd",
       .HostChecker = true},
      {.ID = "clusterMemoryUsage",
       .Variable = "ClusterMemoryUsage",
       .Description = "As Quarnel DB is allocated the value specified in maximum_memory, query failures may result if memory usage approaches this limit.\nTo alleviate this condition (for the short term), increase maximum_memory or to delete data which is being stored in memory to allow more headroom",
       .AlertingRelated = true, .Kind = ThresholdKind::kFloat, .Fail = 10, .Warn = 15},
      {.ID = "collectionErrors",
       .Variable = "CollectionErrors",
       .Description = "Collection errors in the report typically indicate that all parts of the report could not be gathered.\nThis could mean that some information may be missing and a thorough check could not be performed, or that Traskel cannot access the required information",
       .ValidForPreinstall = true, .HostChecker = true},
      {.ID = "columnstoreSegmentRows",
       .Variable = "ColumnstoreSegmentRows",
       .Description = "Inconsistent columnstore segment rows can lead to non-optimal query performance or other issues.\nColumnstore segment rows refers to the number of rows Quarnel DB holds in each segment. The default value is 1024000.\nRefer to " + Doc("/docs/managing-columnstore-segments/") + " for more information"},
      {.ID = "consistentMaxMemory",
       .Variable = "MaximumMemory",
       .Description = "Inconsistent maximum memory settings will lead to some nodes having more or less memory available for operations and can cause performance inconsistencies across the cluster.\nWe recommend that all max_memory settings are consistent.\nRefer to " + Doc("/docs/configure-memory-limits/") + " for more information"},
      {.ID = "cpuFeatures",
       .Variable = "CPUFeatures",
       .Description = "Quarnel DB can make use of AVX2 instructions for optimal performance.\nRefer to " + Doc("/docs/instruction-set-verification/") + " for more information",
       .ValidForPreinstall = true, .HostChecker = true},
      {.ID = "cpuFreqPolicy",
       .Variable = "CPUFreqPolicy",
       .Description = "Disabling power saving and Turbo Mode settings on all hosts will lead to more consistent performance across the cluster",
       .ValidForPreinstall = true, .HostChecker = true},
      {.ID = "cpuHyperThreading",
       .Variable = "CPUHyperThreading",
       .Description = "A CPU with hyperthreading will ensure optimal performance. Hyperthreading allows a CPU to split a physical core into two virtual cores, or \"threads.\"\nThis allows each core to do two things simultaneously",
       .ValidForPreinstall = true, .HostChecker = true},
      {.ID = "cpuIdle",
       .Variable = "CPUIdle",
       .Description = "In general, Quarnel recommends utilizing all of the cores available on a host.\nHowever, if a CPU is frequently less than 5% idle, this typically indicates that your workload will not have room to grow, and more cores are likely required",
       .PerformanceRelated = true, .AlertingRelated = true, .Kind = ThresholdKind::kFloat, .Fail = 5, .Warn = 25, .HostChecker = true},
      {.ID = "cpuMemoryBandwidth",
       .Variable = "CPUMemoryBandwidth",
       .Description = "Low CPU-memory bandwidth can highlight potential performance issues on your hosts",
       .ValidForPreinstall = true, .PerformanceRelated = true, .HostChecker = true},
      {.ID = "cpuModel",
       .Variable = "CPUModel",
       .Description = "Differing CPU models may lead to inconsistent performance",
       .ValidForPreinstall = true, .HostChecker = true},
      {.ID = "defaultVariables",
       .Variable = "DefaultVariables",
       .Description = "We recommend keeping the default values for these variables for optimal cluster operation"},
      {.ID = "defaultWorkloadManagement",
       .Variable = "DefaultWorkloadManagement",
       .Description = "We recommend keeping the default values for the workload management settings for optimal cluster operation"},
      {.ID = "defunctProcesses",
       .Variable = "DefunctProcesses",
       .Description = "Defunct processes may be using system resources and preventing their use by Quarnel DB. It is recommended that you kill these processes if possible",
       .ValidForPreinstall = true, .HostChecker = true},
      {.ID = "delayedThreadLaunches",
       .Variable = "DelayedThreadLaunches",
       .Description = "Delayed thread launches may indicate that a workload is too intensive for the available threads. We recommend decreasing the cluster's workload"},
      {.ID = "detectCrashStackTraces",
       .Variable = "DetectCrashStackTraces",
       .Description = "The presence of dmp.stack files indicates that a Quarnel DB node has crashed, which should be investigated"},
      {.ID = "disconnectedReplicationSlaves",
       .Variable = "DisconnectedReplicationSlaves",
       .Description = "Disconnected replication slaves may mean that you don't have full redundancy in your system"},
      {.ID = "diskBandwidth",
       .Variable = "DiskBandwidth",
       .Description = "Disk bandwidth, an indicator of disk performance,\nis computed by examining the total bytes transferred between the first request for service and the completion of the transfer",
       .ValidForPreinstall = true, .PerformanceRelated = true, .HostChecker = true},
      {.ID = "diskLatencyRead",
       .Variable = "DiskLatencyRead",
       .Description = "Disk bandwidth is an important performance indicator when reading data.\nQuarnel recommends investigating potential disk performance issues when the disk's \"read\" latency is greater than 10 ms",
       .PerformanceRelated = true, .AlertingRelated = true, .Kind = ThresholdKind::kFloat, .Fail = 25, .Warn = 10, .HostChecker = true},
      {.ID = "diskLatencyWrite",
       .Variable = "DiskLatencyWrite",
       .Description = "Disk bandwidth is an important performance indicator when writing data.\nQuarnel recommends investigating potential disk performance issues when the disk's \"write\" latency is greater than 10 ms",
       .PerformanceRelated = true, .AlertingRelated = true, .Kind = ThresholdKind::kFloat, .Fail = 25, .Warn = 10, .HostChecker = true},
      {.ID = "diskUsage",
       .Variable = "DiskUsage",
       .Description = "Checks free disk space and identifies if you are approaching your disk capacity limits",
       .ValidForPreinstall = true, .AlertingRelated = true, .Kind = ThresholdKind::kFloat, .Fail = 80, .Warn = 70, .HostChecker = true},
      {.ID = "diskInodesUsage",
       .Variable = "DiskUsageInodes",
       .Description = "Exhausting the inode capacity can lead to the inability to store and/or retrieve data.\nTo alleviate this potential issue, either increase the inode capacity, or reduce the inode usage",
       .AlertingRelated = true, .Kind = ThresholdKind::kFloat, .Fail = 85, .Warn = 70, .HostChecker = true},
      {.ID = "duplicatePartitionDatabase",
       .Variable = "DuplicatePartitionDatabases",
       .Description = "Duplicate partitions may cause extra memory or disk usage in your system"},
      {.ID = "explainRebalancePartitionsChecker",
       .Variable = "ExplainRebalancePartitionsChecker",
       .Description = "If the cluster isn't properly rebalanced (where EXPLAIN REBALANCE PARTITIONS is not null), partitions are not distributed evenly across the cluster.\nAn uneven partition distribution can lead to nodes containing more data and/or performing more work (leading to \"hotspots\").\nTo remedy, run REBALANCE PARTITIONS. Refer to " + Doc("/docs/rebalance-partitions/") + " for more information",
       .AlertingRelated = true, .Kind = ThresholdKind::kOutputLevel},
      {.ID = "failedBackgroundThreadAllocations",
       .Variable = "FailedBackgroundThreadAllocations",
       .Description = "Failed background thread allocations can lead to further cascading cluster issues. It is recommended you scale back your workload when you see these failures"},
      {.ID = "failedCodegen",
       .Variable = "FailedCodegen",
       .Description = "Code generation errors indicate that your SQL was not properly compiled. We recommend that you review and correct the query that caused the code generation error"},
      {.ID = "failureDetectionOn",
       .Variable = "FailureDetectionOn",
       .Description = "Quarnel DB nodes will not properly fail over if failure detection is set to OFF. To ensure that Quarnel DB nodes will properly fail over, set failure detection to ON"},
      {.ID = "filesystemType",
       .Variable = "FilesystemType",
       .Description = "Unsupported file systems may cause unpredictable results. Please ensure your cluster is deployed on a supported filesystem.\nRefer to " + Doc("/docs/system-requirements/columnstore-performance/") + "\nfor more information",
       .HostChecker = true},
      {.ID = "highAvailability",
       .Variable = "HighAvailability",
       .Description = "High availability mode distributes leaf nodes among availability groups such that paired leaves do not share the same host"},
      {.ID = "installedPermissions",
       .Variable = "InstalledPermissions",
       .Description = "Specific file ownership permissions are required to run QuarnelDB.\nThis check ensures that the permissions are set properly so that Quarnel DB can operate without issue",
       .HostChecker = true},
      {.ID = "interpreterMode",
       .Variable = "InterpreterMode",
       .Description = "We recommend setting the interpreter mode to interpret_first.\nWhen set, Quarnel DB interprets and compiles a query shape in parallel as the query is encountered rather than compiling it first.\nRefer to " + Doc("/docs/code-generation/interpreter-modes/") + " for more information"},
      {.ID = "kernelVersions",
       .Variable = "KernelVersions",
       .Description = "Inconsistent kernel versions are not recommended",
       .ValidForPreinstall = true, .HostChecker = true},
      {.ID = "leafAverageRoundtripLatency",
       .Variable = "LeafAverageRoundtripLatency",
       .Description = "If leafroundtrip latency is high, we recommend checking your network connectivity between hosts"},
      {.ID = "leavesNotOnline",
       .Variable = "LeavesNotOnline",
       .Description = "Offline leaf nodes may indicate a cluster issue. If high availability is not enabled, the databases will be inaccessible",
       .AlertingRelated = true, .Kind = ThresholdKind::kInt, .Fail = 1, .Warn = 1},
      {.ID = "longRunningQueries",
       .Variable = "LongRunningQueries",
       .Description = "Long-running queries may indicate that the cluster's workload is too high. We recommend checking the cluster's workload for long-running queries and killing them"},
      {.ID = "majorPageFaults",
       .Variable = "MajorPageFaults",
       .Description = "Memory pressure is an indicator that a hosts's memory is unable to efficiently service processing needs.\nFrequent page faults on a host are a sign of memory pressure",
       .PerformanceRelated = true, .AlertingRelated = true, .Kind = ThresholdKind::kFloat, .Fail = 20, .Warn = 10, .HostChecker = true},
      {.ID = "mallocActiveMemory",
       .Variable = "MallocActiveMemory",
       .Description = "Shows the memory allocated directly from the operating system and managed by the C runtime allocators (not Quarnel DB’s built-in memory allocators that use the Buffer Manager).\nIn this case, the memory use should be approximately 1 - 2 GBs for most workloads. If larger, we recommend investigating the system's memory use"},
      {.ID = "maxMapCount",
       .Variable = "MaxMapCount",
       .Description = "Incorrectly setting this can lead to memory errors.\nRefer to " + Doc("/dravik-report-redir/configure-linux-vm-settings") + " for more information",
       .ValidForPreinstall = true, .HostChecker = true},
      {.ID = "maxMemorySettings",
       .Variable = "MaxMemorySettings",
       .Description = "We recommend setting the maximum memory to a percentage of the host's total memory, with a ceiling of 90%"},
      {.ID = "maxOpenFiles",
       .Variable = "MaxOpenFiles",
       .Description = "A setting lower than the recommended setting can significantly degrade performance and introduce connection limit errors.\nRefer to " + Doc("/dravik-report-redir/configure-linux-vm-settings") + " for more information",
       .HostChecker = true},
      {.ID = "memoryCommitted",
       .Variable = "MemoryCommitted",
       .Description = "Virtual memory can potentially be overallocated, and exceed a hosts's physical memory.\nThis can lead to a workload failures due to memory pressure",
       .PerformanceRelated = true, .AlertingRelated = true, .Kind = ThresholdKind::kFloat, .Fail = 90, .Warn = 70, .HostChecker = true},
      {.ID = "dravikVersions",
       .Variable = "DravikVersions",
       .Description = "We recommended that the deployed version of Quarnel DB is consistent across all hosts and nodes"},
      {.ID = "minFreeKbytes",
       .Variable = "MinFreeKbytes",
       .Description = "Setting these to the recommended values will minimize the likelihood of memory errors on your hosts.\nRefer to " + Doc("/dravik-report-redir/configure-linux-vm-settings") + " for more information",
       .ValidForPreinstall = true, .HostChecker = true},
      {.ID = "missingClusterDb",
       .Variable = "MissingClusterDb",
       .Description = "The cluster database holds all the metadata for your cluster.\nA missing cluster database requires intermediate intervention and potentialaly a refresh of your cluster via backup/restore"},
      {.ID = "networkBuffersMax",
       .Variable = "NetworkBuffersMax",
       .Description = "wmem_max and rmem_max are network settings that control the send and receive socket buffer sizes, respectively.\nIf these parameters are set too low, you may experience latency.\nIt is recommended to set each of these values to a minimum of 8MB",
       .ValidForPreinstall = true, .HostChecker = true},
      {.ID = "numaConfiguration",
       .Variable = "NumaConfiguration",
       .Description = "When running Quarnel DB on hosts that support Non-Uniform Memory Access (NUMA) sockets,\nwe recommend configuring Quarnel DB for NUMA via numactl for optimal performance.\nRefer to " + Doc("/vistrel-redir/dravik-deploy-configure-numa/") + " for more information",
       .HostChecker = true},
      {.ID = "offlineAggregators",
       .Variable = "OfflineAggregators",
       .Description = "Offline aggregators must be addressed as less work will be load-balanced across the cluster",
       .AlertingRelated = true, .Kind = ThresholdKind::kInt, .Fail = 1, .Warn = 1},
      {.ID = "orchestratorProcesses",
       .Variable = "OrchestratorProcesses",
       .Description = "Orchestrator processes may cause undesired actions to be taken on Quarnel DB hosts which may negatively impact the cluster",
       .ValidForPreinstall = true, .HostChecker = true},
      {.ID = "orphanDatabases",
       .Variable = "OrphanDatabases",
       .Description = "Orphan databases, while unused, still consume memory.\nOrphan databases can and should be cleared using CLEAR ORPHAN DATABASES.\nRefer to " + Doc("/docs/clear-orphan-databases/") + " for more information",
       .AlertingRelated = true, .Kind = ThresholdKind::kOutputLevel, .Fail = 1},
      {.ID = "orphanTables",
       .Variable = "OrphanTables",
       .Description = "Orphan tables, while unused, still consume memory.\nOrphan tables can and should be cleared using CLEAR ORPHAN DATABASES.\nRefer to " + Doc("/docs/clear-orphan-databases/") + " for more information"},
      {.ID = "outOfMemory",
       .Variable = "OutOfMemory",
       .Description = "Out-of-memory errors may indicate memory pressure on the cluster.\nWe recommend identifying and reducing memory usage.\nRefer to " + Doc("/docs/identifying-reducing-memory-usage/") + " for more information",
       .HostChecker = true},
      {.ID = "partitionsConsistency",
       .Variable = "PartitionsConsistency",
       .Description = "We recommend that SSD partitions start at a minimum of 4096 byte-sectors.\nDisk performance issues may result if this value is inconsistent across hosts, or if the partition starts at < 4096 byte-sectors",
       .HostChecker = true},
      {.ID = "pendingDatabases",
       .Variable = "PendingDatabases",
       .Description = "Pending databases are available for read and write queries.\nDatabases that remains in a \"pending\" state for an extended period shoud be investigated",
       .AlertingRelated = true, .Kind = ThresholdKind::kOutputLevel},
      {.ID = "queuedQueries",
       .Variable = "QueuedQueries",
       .Description = "A large number of queued queries may indicate a high cluster workload.\nWe recommend reducing the workload and/or killing long-running queries"},
      {.ID = "readyQueueSaturated",
       .Variable = "ReadyQueueSaturated",
       .Description = "Ready Queue saturation indicates there aren't enough connection threads available to handle the workload.\nWe recommend reducing the workload and/or killing long-running queries"},
      {.ID = "replicationLag",
       .Variable = "ReplicationLag",
       .Description = "Checks if the replication on the secondary cluster is out of sync with the primary cluster"},
      {.ID = "replicationPausedDatabases",
       .Variable = "ReplicationPausedDatabases",
       .Description = "Identifies if PAUSE REPLICATION has been run and provides a status"},
      {.ID = "runningAlterOrTruncate",
       .Variable = "RunningAlterOrTruncate",
       .Description = "A running ALTER or TRUNCATE command may explain why the cluster is experiencing issues when attempting to run queries"},
      {.ID = "runningBackup",
       .Variable = "RunningBackup",
       .Description = "This informational check can help troubleshoot issues caused by running a backup"},
      {.ID = "secondaryDatabases",
       .Variable = "SecondaryDatabases",
       .Description = "This informational check can help determine if the cluster is the primary cluster, or a secondary/replicated one",
       .AlertingRelated = true, .Kind = ThresholdKind::kOutputLevel, .Fail = 1},
      {.ID = "swapUsage",
       .Variable = "SwapUsage",
       .Description = "Your host may be under memory pressure if the swap space that is actively being used is greater than 5%",
       .PerformanceRelated = true, .AlertingRelated = true, .Kind = ThresholdKind::kFloat, .Fail = 10, .Warn = 5, .HostChecker = true},
      {.ID = "swapEnabled",
       .Variable = "SwapEnabled",
       .Description = "This check determines if there is adequate swap space on a host, where 10% or more of physical memory is typically allocated for swap.\nSwap space will be utilized when the host is under memory pressure",
       .ValidForPreinstall = true, .HostChecker = true},
      {.ID = "syncCnfVariables",
       .Variable = "SyncCnfVariables",
       .Description = "If sync variables are not set in the engine, there will be discrepancies between what the cnf file contains and what the associated values actually are"},
      {.ID = "tracelogOOD",
       .Variable = "TracelogOOD",
       .Description = "Out of disk space"},
      {.ID = "tracelogOOM",
       .Variable = "TracelogOOM",
       .Description = "Out of memory"},
      {.ID = "transparentHugepage",
       .Variable = "TransparentHugepage",
       .Description = "Disable transparent huge pages (THP) for optimal Quarnel DB performance.\nRefer to " + Doc("/dravik-report-redir/transparent-hugepage/") + " for more information",
       .ValidForPreinstall = true, .HostChecker = true},
      {.ID = "unkillableQueries",
       .Variable = "UnkillableQueries",
       .Description = "Indicates that there are queries running on your cluster that can't be killed.\nThis may be due to long-running processes that have rendered other processes to be unkillable.\nWe recommend identifying long-running processes using SHOW PROCESSLIST and killing them"},
      {.ID = "unmappedMasterPartitions",
       .Variable = "UnmappedMasterPartitions",
       .Description = "Use ATTACH PARTITIONS to reattach disconnected partitions to the cluster.\nRefer to " + Doc("/docs/attach-partition/") + " for more information"},
      {.ID = "unrecoverableDatabases",
       .Variable = "UnrecoverableDatabases",
       .Description = "An unrecoverable database is no longer readable or writeable",
       .AlertingRelated = true, .Kind = ThresholdKind::kOutputLevel},
      {.ID = "userDatabaseRedundancy",
       .Variable = "UserDatabaseRedundancy",
       .Description = "The absence of redundancy indicates that not all partitions have replicas that they can failover to.\nWe recommend running EXPLAIN RESTORE REDUNDANCY and restoring if possible.\nRefer to " + Doc("/docs/restore-redundancy/") + " for more information",
       .AlertingRelated = true, .Kind = ThresholdKind::kOutputLevel},
      {.ID = "validateSsd",
       .Variable = "ValidateSSD",
       .Description = "Quarnel DB must be deployed and run on SSDs",
       .ValidForPreinstall = true, .HostChecker = true},
      {.ID = "versionHashes",
       .Variable = "VersionHashes",
       .Description = "Confirms that a Quarnel DB version is a General Availability (GA) release"},
      {.ID = "vmOvercommit",
       .Variable = "VMOvercommit",
       .Description = "By design, Linux kills processes that are consuming large amounts of memory when the amount of free memory is deemed to be too low.\nOvercommit settings that are set too low may cause frequent and unnecessary failures",
       .ValidForPreinstall = true, .HostChecker = true},
      {.ID = "vmSwappiness",
       .Variable = "VMSwappiness",
       .Description = "The swapiness value (0 - 100) affects system performance as it controls when swapping is activated, and how swap space is used.\nWhen set to lower values, the kernel will use less swap space. When set to higher values, the kernel will use more swap space. Swapiness should never be set to 0",
       .HostChecker = true},
      {.ID = "whitespacesInObjectName",
       .Variable = "WhitespacesInObjectName",
       .Description = "It is a bad practice to create a database object with leading or trailing whitespace because it is handled as a separate object than an identical one without whitespace"},
  };
  // IDs must stay unique: with a duplicate, FindEntry would return the first row while Index would
  // keep the last. Variable can't be derived from the ID by changing the first letter, since
  // diskInodesUsage goes with DiskUsageInodes and consistentMaxMemory with MaximumMemory. A new
  // row appears in Index only if CheckFactories has a function under the same ID. The vector is
  // const and lives until the program ends, so references and pointers to its rows stay valid.
  return entries;
}

// Looks a row up by its exact, case-sensitive ID and not by Variable: "diskUsage" is found,
// "DiskUsage" is not. The result points into the static table, so the caller must not delete it.
// Rows that have no check function are found too, which makes this lookup wider than Index.
const CatalogueEntry* FindEntry(const std::string& id) {
  // A plain scan is needed because the rows are only roughly alphabetical; diskUsage stands before
  // diskInodesUsage, for example, so a binary search could miss entries.
  for (const auto& entry : Catalogue()) {
    // The loop variable has to remain a reference. With a copy, the returned address would belong
    // to a local object that is gone once the function returns.
    if (entry.ID == id) return &entry;
  }
  // Null is the answer for an unknown ID, so callers have to test the pointer before using it.
  return nullptr;
}

// Turns the plain numbers of a row into the threshold type that its Kind selects. Each call that
// yields a threshold allocates a new object, so two checkers built from the same row do not share
// one. The row itself is left unchanged.
schema::Threshold NewThreshold(const CatalogueEntry& entry) {
  // There is no default label, so a compiler with switch warnings enabled can point here when a
  // new ThresholdKind is added. Until such a kind gets its own case, it ends at the null return
  // below.
  switch (entry.Kind) {
    // The failure limit comes first and the warning limit second. For swapUsage this gives
    // FloatThreshold(10, 5). The cgroupMemoryUsage row sets only Warn = 80, so its first argument
    // is whatever default CatalogueEntry gives Fail.
    case ThresholdKind::kFloat: return std::make_shared<schema::FloatThreshold>(entry.Fail, entry.Warn);
    // The casts drop any fraction, so rows of this kind should hold whole numbers. Both
    // leavesNotOnline and offlineAggregators use 1 and 1, which means the warning and failure
    // limits coincide.
    case ThresholdKind::kInt:
      return std::make_shared<schema::IntThreshold>(static_cast<int64_t>(entry.Fail), static_cast<int64_t>(entry.Warn));
    case ThresholdKind::kOutputLevel:
      // For this kind Fail is not a limit but the numeric value of an OutputLevel, and Warn is not
      // read at all. The rows orphanDatabases and secondaryDatabases set it to 1, while
      // pendingDatabases and the others leave it at its default. Renumbering the OutputLevel
      // enumerators would therefore change the meaning of these rows without a compile error.
      return std::make_shared<schema::OutputLevelThreshold>(
          static_cast<schema::OutputLevel>(static_cast<int>(entry.Fail)));
    case ThresholdKind::kNone:
      break;
  }
  // Null is a regular result that says the check has no threshold. NewChecker stores it and hands
  // it to the factory like any other value, so code that reads a threshold has to allow for it.
  return nullptr;
}

// Builds a complete checker from one row and the factory that belongs to it. The factory is called
// right here, once per call, and what it returns becomes the check function. Nothing verifies that
// the row and the factory belong together; Index ensures it by looking both up under the same ID.
// Variable and HostChecker are not carried over, so code that needs them has to go back to the
// row, for instance through FindEntry.
schema::Checker NewChecker(const CatalogueEntry& entry, const CheckFactory& factory) {
  schema::Checker c;
  c.ID = entry.ID;
  c.Description = entry.Description;
  c.ValidForPreinstall = entry.ValidForPreinstall;
  c.PerformanceRelated = entry.PerformanceRelated;
  // This must come before the factory call below, which reads c.Threshold. In the reverse order
  // the factory would receive the default value instead of the limits from the row.
  c.Threshold = NewThreshold(entry);
  c.AlertingRelated = entry.AlertingRelated;
  // The factory sees only the threshold, not the row, so this argument is the way limits from the
  // table reach a check. For diskUsage it is the FloatThreshold made from 80 and 70. Passing the
  // stored member instead of calling NewThreshold again keeps the check and the checker's visible
  // threshold on the same limits.
  c.Check = factory(c.Threshold);
  return c;
}

// Gives access to the checkers by ID. The map is filled on the first call and later calls return
// the same one, so the factories are not run again by this function. The checkers are held through
// shared pointers, and callers receive the map as a const reference.
const IndexMap& Index() {
  // The lambda allows the map to be filled step by step and still be const afterwards. The
  // language guarantees that only one thread runs this initializer while others wait for it. For
  // the same reason neither CheckFactories nor a factory may call Index() or Registry() while the
  // map is being built: re-entering the initialization of a static is undefined behaviour. Calling
  // Catalogue() or FindEntry() from there is fine, as the table does not depend on this map.
  static const IndexMap index = [] {
    IndexMap out;
    const auto& factories = CheckFactories();
    // The table drives the join, so a factory whose ID has no row is never looked at and produces
    // no checker.
    for (const auto& entry : Catalogue()) {
      auto factory = factories.find(entry.ID);
      // A row without a function is passed over without an error. It stays visible through
      // Catalogue and FindEntry but is missing from this map and therefore from Registry as well.
      // A typing mistake in an ID on either side has the same effect, so check the spelling first
      // when a checker does not show up.
      if (factory == factories.end()) continue;
      // The key and the checker's own ID both come from entry.ID, so they agree. Assigning through
      // the brackets would let a later row with the same ID replace an earlier one.
      out[entry.ID] = std::make_shared<schema::Checker>(NewChecker(entry, factory->second));
    }
    return out;
  }();
  return index;
}

// Makes a new registry on each call and passes ownership to the caller, while the checkers behind
// it remain those of Index. The first call may also trigger the building of the index and the
// table. Only checks that have a function are registered, since the loop walks Index and not the
// catalogue.
std::unique_ptr<schema::Registry> Registry() {
  auto registry = std::make_unique<schema::Registry>("checker", "Check", false, false);
  for (const auto& [id, checker] : Index()) {
    // Binding a reference avoids copying the whole checker, with its description text and check
    // function, just to read a few fields.
    const schema::Checker& c = *checker;
    // The check function is not among the fields passed on, so this entry describes a check; to
    // run it, take the checker from Index under the same ID. The threshold is the one NewChecker
    // stored, not a second one built from the row, which keeps the registered limits in line with
    // those the factory received. A new descriptive field has to be added both here and in
    // NewChecker to reach the registry.
    registry->Register({.ID = id,
                        .Description = c.Description,
                        .ValidForPreinstall = c.ValidForPreinstall,
                        .PerformanceRelated = c.PerformanceRelated,
                        .AlertingRelated = c.AlertingRelated,
                        .Threshold = c.Threshold});
  }
  return registry;
}

// Each use defines a function that compiles its expression on the first call and then returns the
// same object. That saves repeated compilation, and a const RE2 can be used for matching by
// several threads at once. The patterns are raw strings, so backslashes reach RE2 unchanged, but
// the text must not contain a closing parenthesis directly followed by a double quote, as that
// ends the literal. The macro is undefined after the last pattern, so new ones belong above that
// point.
#define TRASKEL_PATTERN(name, text) \
  const re2::RE2& name() {          \
    static const re2::RE2 re(text); \
    return re;                      \
  }
// By default RE2's dot stops at a newline, and ^ and $ match only the ends of the text.
// CpuModelNameRe needs (?m) to find a line inside a longer text, while NumaBindingsRe must fit the
// whole text: "--cpunodebind=0 --membind=1" yields "0" and "1", and a further option prevents a
// match. "Linux version 5.15.0" yields "5.15", "5" and "15". MemTotalRe leaves the unit out of its
// group, but CommitLimitRe captures it, as in "8192 kB". DateFormat requires a preceding newline,
// so the first line of a text can't match.
TRASKEL_PATTERN(SseRe, R"(flags[^\n]+sse4_2)")
TRASKEL_PATTERN(AvxRe, R"(flags[^\n]+avx2)")
TRASKEL_PATTERN(CpuModelNameRe, R"((?m)^model name\s*: (.+)$)")
TRASKEL_PATTERN(DefunctProcessesRe, R"(.*(dravikd.*<defunct>).*)")
// Any major number: kernels 6 and later are current too.
TRASKEL_PATTERN(KernelVersionRe, R"(Linux version ((\d+)\.(\d+)))")
TRASKEL_PATTERN(MaxOpenFilesRe, R"(Max open files[^\n]*?(\d+)[^\n]*?(\d+))")
TRASKEL_PATTERN(MemTotalRe, R"(MemTotal:\s+(.*) kB)")
TRASKEL_PATTERN(NumaBindingsRe, R"(^--cpunodebind=([^ ]+) --membind=([^ ]+)$)")
TRASKEL_PATTERN(OrchestratorProcessesRe, R"((?i)(puppet|chef|ansible))")
TRASKEL_PATTERN(DateFormat, R"(\n\d+ (\d{4}-\d{2}-\d{2}))")
TRASKEL_PATTERN(TransparentHugepageRe, R"(\[(.+)\])")
TRASKEL_PATTERN(CommitLimitRe, R"(CommitLimit:\s+(.*))")
#undef TRASKEL_PATTERN

const std::map<std::string, std::string>& FailureDetectionRecommendedSettings() {
  // Maps an engine variable to the value it should have, so a further variable can be added as one
  // more pair. Being a std::map, it is walked in key order, with aggregator_failure_detection
  // before leaf_failure_detection whatever the order written here. The values are plain text, so a
  // comparison with "ON" is case-sensitive unless the caller normalizes it.
  static const std::map<std::string, std::string> settings = {
      {"leaf_failure_detection", "ON"}, {"aggregator_failure_detection", "ON"}};
  return settings;
}

}  // namespace traskel::ops::report::checkers
