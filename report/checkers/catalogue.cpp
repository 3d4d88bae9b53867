/*
 * Holds the fixed table of health checks and turns it into the objects that the rest of the
 * program uses. Catalogue() is the single source: Index() walks it, pairs each entry with a
 * factory of the same ID from CheckFactories(), and has NewChecker() build a checker, with
 * NewThreshold() supplying its limits. Registry() then lists what Index() holds, so an entry
 * without a factory appears in neither. FindEntry() reads the table directly and does see such
 * entries. The tables and patterns are function-local statics, built on first use and then shared
 * read-only. The last part supplies compiled patterns and recommended settings for interpreting
 * collected text.
 */
#include "report/checkers/catalogue.h"

#include <re2/re2.h>

#include "report/checkers/host_checks.h"
#include "report/schema/thresholds.h"
#include "util/core/docs.h"

namespace report::checkers {

// Joins the documentation base and a path with no separator added or removed. The callers in this
// file pass a path with a leading slash, such as "/docs/rebalance-partitions/", and a new caller
// has to do the same for the link to come out in the same form. The result is a fresh string,
// which the table below splices into the middle of a sentence, hence the leading space in the "
// for more information" that follows most links.
std::string Doc(const std::string& path) { return std::string(util::kDocsBase) + path; }

// Entries are filled in by position, so the order of values must follow the field order of
// CatalogueEntry. The three adjacent booleans deserve care, because swapping two of them still
// compiles. Numbers inside a description are plain text and are not tied to the threshold values:
// swapUsage says 5% in its sentence and also carries 10 and 5 as limits, so changing a limit means
// editing both. The ID is the key that links an entry to its factory, so renaming it here without
// renaming it there drops the check from Index().
const std::vector<CatalogueEntry>& Catalogue() {
  // Descriptions are final texts: the values and links are already in them.
  static const std::vector<CatalogueEntry> entries = {
      {"attachRebalanceDelay", "AttachRebalanceDelay", std::string("This variable should be set to ") + "120" + " (default). If it is set to another value, the cluster may experience delays in self-healing operations",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"autoAttach", "AutoAttach", std::string("This variable should be set to \"") + "ON" + "\" (default). \"OFF\" value is preventing the nodes from reattaching after restart",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"blockedQueries", "BlockedQueries", "Blocked queries may lead to additional failed operations. We recommend that you reduce your workload or kill running queries",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"cgroupDisabled", "CGroupDisabled", "Linux memory subsystems use a number of bytes of memory per physical page on x86_64 systems.\nThese resources are consumed even when memory is not used in any hierarchy.\nAs Quarnel DB doesn't use the memory subsystem, we recommend disabling this as it will reduce the resource consumption of the kernel",
       true, false, false, ThresholdKind::kNone, 0, 0, true},
      {"cgroupMemoryUsage", "CGroupMemoryUsage", "Node processes may be run within a cgroup with memory limits; exceeding those limits may lead to decreased performance and/or node failure",
       false, false, false, ThresholdKind::kFloat, 0, 80, true},
      {"chronydDisabled", "ChronydDisabled", "We recommend that chronyd is disabled so that ntpd can be used for time synchronization. Contact your administrator to disable chronyd",
       false, false, false, ThresholdKind::kNone, 0, 0, true},
      {"clusterMemoryUsage", "ClusterMemoryUsage", "As Quarnel DB is allocated the value specified in maximum_memory, query failures may result if memory usage approaches this limit.\nTo alleviate this condition (for the short term), increase maximum_memory or to delete data which is being stored in memory to allow more headroom",
       false, false, true, ThresholdKind::kFloat, 10, 15, false},
      {"collectionErrors", "CollectionErrors", "Collection errors in the report typically indicate that all parts of the report could not be gathered.\nThis could mean that some information may be missing and a thorough check could not be performed, or that Traskel cannot access the required information",
       true, false, false, ThresholdKind::kNone, 0, 0, true},
      {"columnstoreSegmentRows", "ColumnstoreSegmentRows", std::string("Inconsistent columnstore segment rows can lead to non-optimal query performance or other issues.\nColumnstore segment rows refers to the number of rows Quarnel DB holds in each segment. The default value is 1024000.\nRefer to ") + Doc("/docs/managing-columnstore-segments/") + " for more information",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"consistentMaxMemory", "MaximumMemory", std::string("Inconsistent maximum memory settings will lead to some nodes having more or less memory available for operations and can cause performance inconsistencies across the cluster.\nWe recommend that all max_memory settings are consistent.\nRefer to ") + Doc("/docs/configure-memory-limits/") + " for more information",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"cpuFeatures", "CPUFeatures", std::string("Quarnel DB can make use of AVX2 instructions for optimal performance.\nRefer to ") + Doc("/docs/instruction-set-verification/") + " for more information",
       true, false, false, ThresholdKind::kNone, 0, 0, true},
      {"cpuFreqPolicy", "CPUFreqPolicy", "Disabling power saving and Turbo Mode settings on all hosts will lead to more consistent performance across the cluster",
       true, false, false, ThresholdKind::kNone, 0, 0, true},
      {"cpuHyperThreading", "CPUHyperThreading", "A CPU with hyperthreading will ensure optimal performance. Hyperthreading allows a CPU to split a physical core into two virtual cores, or \"threads.\"\nThis allows each core to do two things simultaneously",
       true, false, false, ThresholdKind::kNone, 0, 0, true},
      {"cpuIdle", "CPUIdle", "In general, Quarnel recommends utilizing all of the cores available on a host.\nHowever, if a CPU is frequently less than 5% idle, this typically indicates that your workload will not have room to grow, and more cores are likely required",
       false, true, true, ThresholdKind::kFloat, 5, 25, true},
      {"cpuMemoryBandwidth", "CPUMemoryBandwidth", "Low CPU-memory bandwidth can highlight potential performance issues on your hosts",
       true, true, false, ThresholdKind::kNone, 0, 0, true},
      {"cpuModel", "CPUModel", "Differing CPU models may lead to inconsistent performance",
       true, false, false, ThresholdKind::kNone, 0, 0, true},
      {"defaultVariables", "DefaultVariables", "We recommend keeping the default values for these variables for optimal cluster operation",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"defaultWorkloadManagement", "DefaultWorkloadManagement", "We recommend keeping the default values for the workload management settings for optimal cluster operation",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"defunctProcesses", "DefunctProcesses", "Defunct processes may be using system resources and preventing their use by Quarnel DB. It is recommended that you kill these processes if possible",
       true, false, false, ThresholdKind::kNone, 0, 0, true},
      {"delayedThreadLaunches", "DelayedThreadLaunches", "Delayed thread launches may indicate that a workload is too intensive for the available threads. We recommend decreasing the cluster's workload",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"detectCrashStackTraces", "DetectCrashStackTraces", "The presence of dmp.stack files indicates that a Quarnel DB node has crashed, which should be investigated",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"disconnectedReplicationSlaves", "DisconnectedReplicationSlaves", "Disconnected replication slaves may mean that you don't have full redundancy in your system",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"diskBandwidth", "DiskBandwidth", "Disk bandwidth, an indicator of disk performance,\nis computed by examining the total bytes transferred between the first request for service and the completion of the transfer",
       true, true, false, ThresholdKind::kNone, 0, 0, true},
      {"diskLatencyRead", "DiskLatencyRead", "Disk bandwidth is an important performance indicator when reading data.\nQuarnel recommends investigating potential disk performance issues when the disk's \"read\" latency is greater than 10 ms",
       false, true, true, ThresholdKind::kFloat, 25, 10, true},
      {"diskLatencyWrite", "DiskLatencyWrite", "Disk bandwidth is an important performance indicator when writing data.\nQuarnel recommends investigating potential disk performance issues when the disk's \"write\" latency is greater than 10 ms",
       false, true, true, ThresholdKind::kFloat, 25, 10, true},
      {"diskUsage", "DiskUsage", "Checks free disk space and identifies if you are approaching your disk capacity limits",
       true, false, true, ThresholdKind::kFloat, 80, 70, true},
      {"diskInodesUsage", "DiskUsageInodes", "Exhausting the inode capacity can lead to the inability to store and/or retrieve data.\nTo alleviate this potential issue, either increase the inode capacity, or reduce the inode usage",
       false, false, true, ThresholdKind::kFloat, 85, 70, true},
      {"duplicatePartitionDatabase", "DuplicatePartitionDatabases", "Duplicate partitions may cause extra memory or disk usage in your system",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"explainRebalancePartitionsChecker", "ExplainRebalancePartitionsChecker", std::string("If the cluster isn't properly rebalanced (where EXPLAIN REBALANCE PARTITIONS is not null), partitions are not distributed evenly across the cluster.\nAn uneven partition distribution can lead to nodes containing more data and/or performing more work (leading to \"hotspots\").\nTo remedy, run REBALANCE PARTITIONS. Refer to ") + Doc("/docs/rebalance-partitions/") + " for more information",
       false, false, true, ThresholdKind::kOutputLevel, 0, 0, false},
      {"failedBackgroundThreadAllocations", "FailedBackgroundThreadAllocations", "Failed background thread allocations can lead to further cascading cluster issues. It is recommended you scale back your workload when you see these failures",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"failedCodegen", "FailedCodegen", "Code generation errors indicate that your SQL was not properly compiled. We recommend that you review and correct the query that caused the code generation error",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"failureDetectionOn", "FailureDetectionOn", "Quarnel DB nodes will not properly fail over if failure detection is set to OFF. To ensure that Quarnel DB nodes will properly fail over, set failure detection to ON",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"filesystemType", "FilesystemType", std::string("Unsupported file systems may cause unpredictable results. Please ensure your cluster is deployed on a supported filesystem.\nRefer to ") + Doc("/docs/system-requirements/columnstore-performance/") + "\nfor more information",
       false, false, false, ThresholdKind::kNone, 0, 0, true},
      {"highAvailability", "HighAvailability", "High availability mode distributes leaf nodes among availability groups such that paired leaves do not share the same host",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"installedPermissions", "InstalledPermissions", "Specific file ownership permissions are required to run QuarnelDB.\nThis check ensures that the permissions are set properly so that Quarnel DB can operate without issue",
       false, false, false, ThresholdKind::kNone, 0, 0, true},
      {"interpreterMode", "InterpreterMode", std::string("We recommend setting the interpreter mode to interpret_first.\nWhen set, Quarnel DB interprets and compiles a query shape in parallel as the query is encountered rather than compiling it first.\nRefer to ") + Doc("/docs/code-generation/interpreter-modes/") + " for more information",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"kernelVersions", "KernelVersions", "Inconsistent kernel versions are not recommended",
       true, false, false, ThresholdKind::kNone, 0, 0, true},
      {"leafAverageRoundtripLatency", "LeafAverageRoundtripLatency", "If leafroundtrip latency is high, we recommend checking your network connectivity between hosts",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"leavesNotOnline", "LeavesNotOnline", "Offline leaf nodes may indicate a cluster issue. If high availability is not enabled, the databases will be inaccessible",
       false, false, true, ThresholdKind::kInt, 1, 1, false},
      {"longRunningQueries", "LongRunningQueries", "Long-running queries may indicate that the cluster's workload is too high. We recommend checking the cluster's workload for long-running queries and killing them",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"majorPageFaults", "MajorPageFaults", "Memory pressure is an indicator that a hosts's memory is unable to efficiently service processing needs.\nFrequent page faults on a host are a sign of memory pressure",
       false, true, true, ThresholdKind::kFloat, 20, 10, true},
      {"mallocActiveMemory", "MallocActiveMemory", "Shows the memory allocated directly from the operating system and managed by the C runtime allocators (not Quarnel DB’s built-in memory allocators that use the Buffer Manager).\nIn this case, the memory use should be approximately 1 - 2 GBs for most workloads. If larger, we recommend investigating the system's memory use",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"maxMapCount", "MaxMapCount", std::string("Incorrectly setting this can lead to memory errors.\nRefer to ") + Doc("/dravik-report-redir/configure-linux-vm-settings") + " for more information",
       true, false, false, ThresholdKind::kNone, 0, 0, true},
      {"maxMemorySettings", "MaxMemorySettings", "We recommend setting the maximum memory to a percentage of the host's total memory, with a ceiling of 90%",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"maxOpenFiles", "MaxOpenFiles", std::string("A setting lower than the recommended setting can significantly degrade performance and introduce connection limit errors.\nRefer to ") + Doc("/dravik-report-redir/configure-linux-vm-settings") + " for more information",
       false, false, false, ThresholdKind::kNone, 0, 0, true},
      {"memoryCommitted", "MemoryCommitted", "Virtual memory can potentially be overallocated, and exceed a hosts's physical memory.\nThis can lead to a workload failures due to memory pressure",
       false, true, true, ThresholdKind::kFloat, 90, 70, true},
      {"dravikVersions", "DravikVersions", "We recommended that the deployed version of Quarnel DB is consistent across all hosts and nodes",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"minFreeKbytes", "MinFreeKbytes", std::string("Setting these to the recommended values will minimize the likelihood of memory errors on your hosts.\nRefer to ") + Doc("/dravik-report-redir/configure-linux-vm-settings") + " for more information",
       true, false, false, ThresholdKind::kNone, 0, 0, true},
      {"missingClusterDb", "MissingClusterDb", "The cluster database holds all the metadata for your cluster.\nA missing cluster database requires intermediate intervention and potentialaly a refresh of your cluster via backup/restore",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"networkBuffersMax", "NetworkBuffersMax", "wmem_max and rmem_max are network settings that control the send and receive socket buffer sizes, respectively.\nIf these parameters are set too low, you may experience latency.\nIt is recommended to set each of these values to a minimum of 8MB",
       true, false, false, ThresholdKind::kNone, 0, 0, true},
      {"numaConfiguration", "NumaConfiguration", std::string("When running Quarnel DB on hosts that support Non-Uniform Memory Access (NUMA) sockets,\nwe recommend configuring Quarnel DB for NUMA via numactl for optimal performance.\nRefer to ") + Doc("/vistrel-redir/dravik-deploy-configure-numa/") + " for more information",
       false, false, false, ThresholdKind::kNone, 0, 0, true},
      {"offlineAggregators", "OfflineAggregators", "Offline aggregators must be addressed as less work will be load-balanced across the cluster",
       false, false, true, ThresholdKind::kInt, 1, 1, false},
      {"orchestratorProcesses", "OrchestratorProcesses", "Orchestrator processes may cause undesired actions to be taken on Quarnel DB hosts which may negatively impact the cluster",
       true, false, false, ThresholdKind::kNone, 0, 0, true},
      {"orphanDatabases", "OrphanDatabases", std::string("Orphan databases, while unused, still consume memory.\nOrphan databases can and should be cleared using CLEAR ORPHAN DATABASES.\nRefer to ") + Doc("/docs/clear-orphan-databases/") + " for more information",
       false, false, true, ThresholdKind::kOutputLevel, 1, 0, false},
      {"orphanTables", "OrphanTables", std::string("Orphan tables, while unused, still consume memory.\nOrphan tables can and should be cleared using CLEAR ORPHAN DATABASES.\nRefer to ") + Doc("/docs/clear-orphan-databases/") + " for more information",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"outOfMemory", "OutOfMemory", std::string("Out-of-memory errors may indicate memory pressure on the cluster.\nWe recommend identifying and reducing memory usage.\nRefer to ") + Doc("/docs/identifying-reducing-memory-usage/") + " for more information",
       false, false, false, ThresholdKind::kNone, 0, 0, true},
      {"partitionsConsistency", "PartitionsConsistency", std::string("We recommend that SSD partitions start at a minimum of ") + "4096" + " byte-sectors.\nDisk performance issues may result if this value is inconsistent across hosts, or if the partition starts at < " + "4096" + " byte-sectors",
       false, false, false, ThresholdKind::kNone, 0, 0, true},
      {"pendingDatabases", "PendingDatabases", "Pending databases are available for read and write queries.\nDatabases that remains in a \"pending\" state for an extended period shoud be investigated",
       false, false, true, ThresholdKind::kOutputLevel, 0, 0, false},
      {"queuedQueries", "QueuedQueries", "A large number of queued queries may indicate a high cluster workload.\nWe recommend reducing the workload and/or killing long-running queries",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"readyQueueSaturated", "ReadyQueueSaturated", "Ready Queue saturation indicates there aren't enough connection threads available to handle the workload.\nWe recommend reducing the workload and/or killing long-running queries",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"replicationLag", "ReplicationLag", "Checks if the replication on the secondary cluster is out of sync with the primary cluster",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"replicationPausedDatabases", "ReplicationPausedDatabases", "Identifies if PAUSE REPLICATION has been run and provides a status",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"runningAlterOrTruncate", "RunningAlterOrTruncate", "A running ALTER or TRUNCATE command may explain why the cluster is experiencing issues when attempting to run queries",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"runningBackup", "RunningBackup", "This informational check can help troubleshoot issues caused by running a backup",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"secondaryDatabases", "SecondaryDatabases", "This informational check can help determine if the cluster is the primary cluster, or a secondary/replicated one",
       false, false, true, ThresholdKind::kOutputLevel, 1, 0, false},
      {"swapUsage", "SwapUsage", "Your host may be under memory pressure if the swap space that is actively being used is greater than 5%",
       false, true, true, ThresholdKind::kFloat, 10, 5, true},
      {"swapEnabled", "SwapEnabled", "This check determines if there is adequate swap space on a host, where 10% or more of physical memory is typically allocated for swap.\nSwap space will be utilized when the host is under memory pressure",
       true, false, false, ThresholdKind::kNone, 0, 0, true},
      {"syncCnfVariables", "SyncCnfVariables", "If sync variables are not set in the engine, there will be discrepancies between what the cnf file contains and what the associated values actually are",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"tracelogOOD", "TracelogOOD", "Out of disk space",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"tracelogOOM", "TracelogOOM", "Out of memory",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"transparentHugepage", "TransparentHugepage", std::string("Disable transparent huge pages (THP) for optimal Quarnel DB performance.\nRefer to ") + Doc("/dravik-report-redir/transparent-hugepage/") + " for more information",
       true, false, false, ThresholdKind::kNone, 0, 0, true},
      {"unkillableQueries", "UnkillableQueries", "Indicates that there are queries running on your cluster that can't be killed.\nThis may be due to long-running processes that have rendered other processes to be unkillable.\nWe recommend identifying long-running processes using SHOW PROCESSLIST and killing them",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"unmappedMasterPartitions", "UnmappedMasterPartitions", std::string("Use ATTACH PARTITIONS to reattach disconnected partitions to the cluster.\nRefer to ") + Doc("/docs/attach-partition/") + " for more information",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"unrecoverableDatabases", "UnrecoverableDatabases", "An unrecoverable database is no longer readable or writeable",
       false, false, true, ThresholdKind::kOutputLevel, 0, 0, false},
      {"userDatabaseRedundancy", "UserDatabaseRedundancy", std::string("The absence of redundancy indicates that not all partitions have replicas that they can failover to.\nWe recommend running EXPLAIN RESTORE REDUNDANCY and restoring if possible.\nRefer to ") + Doc("/docs/restore-redundancy/") + " for more information",
       false, false, true, ThresholdKind::kOutputLevel, 0, 0, false},
      {"validateSsd", "ValidateSSD", "Quarnel DB must be deployed and run on SSDs",
       true, false, false, ThresholdKind::kNone, 0, 0, true},
      {"versionHashes", "VersionHashes", "Confirms that a Quarnel DB version is a General Availability (GA) release",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
      {"vmOvercommit", "VMOvercommit", "By design, Linux kills processes that are consuming large amounts of memory when the amount of free memory is deemed to be too low.\nOvercommit settings that are set too low may cause frequent and unnecessary failures",
       true, false, false, ThresholdKind::kNone, 0, 0, true},
      {"vmSwappiness", "VMSwappiness", "The swapiness value (0 - 100) affects system performance as it controls when swapping is activated, and how swap space is used.\nWhen set to lower values, the kernel will use less swap space. When set to higher values, the kernel will use more swap space. Swapiness should never be set to 0",
       false, false, false, ThresholdKind::kNone, 0, 0, true},
      {"whitespacesInObjectName", "WhitespacesInObjectName", "It is a bad practice to create a database object with leading or trailing whitespace because it is handled as a separate object than an identical one without whitespace",
       false, false, false, ThresholdKind::kNone, 0, 0, false},
  };
  // Returning a reference is sound because the vector has static lifetime and is const, so its
  // elements never move. FindEntry() relies on this when it hands out the address of an element.
  return entries;
}

// Looks an entry up by scanning the table from the start. The pointer refers to the shared table,
// so the caller must not delete it, and it stays usable for as long as the table exists. A result
// here does not mean that the check can be run: entries without a factory are found too, while
// Index() leaves them out.
const CatalogueEntry* FindEntry(const std::string& id) {
  for (const auto& entry : Catalogue()) {
    // The comparison is exact and case-sensitive, so "autoAttach" finds its entry while
    // "AutoAttach" does not. If two entries shared an ID, this would return the first, whereas
    // Index() would keep the last, so IDs need to stay unique for both to agree.
    if (entry.ID == id) return &entry;
  }
  // An unknown ID, including an empty one that matches no entry, gives null rather than an
  // exception, so callers have to test the result before using it.
  return nullptr;
}

// Converts the plain numbers of an entry into the threshold object that matches its Kind. Each
// call allocates a new object, so two checkers built from the same entry do not share limits. A
// null result is a normal outcome and means that the entry has no threshold.
schema::Threshold NewThreshold(const CatalogueEntry& entry) {
  // There is no default label, which lets compilers that warn about unhandled enumerators point
  // here when a new ThresholdKind is added. Without a case of its own, a new kind would drop
  // through to the null return and its limits would be lost silently.
  switch (entry.Kind) {
    case ThresholdKind::kFloat:
      // The fail limit goes first and the warn limit second. Neither has to be the larger one:
      // cpuIdle lists 5 then 25, where low values are the bad ones, while diskLatencyRead lists 25
      // then 10, where high values are. Nothing is sorted or compared here, so the numbers reach
      // the threshold exactly as the table has them.
      return std::make_shared<thresholds::FloatThreshold>(entry.Fail, entry.Warn);
    case ThresholdKind::kInt:
      // The table stores limits in one pair of fields for every kind, so whole-number limits are
      // converted here. The cast drops any fraction, turning 1.5 into 1, so entries of this kind
      // should hold whole numbers. For leavesNotOnline, the values 1 and 1 become an integer
      // threshold of 1 for both levels.
      return std::make_shared<thresholds::IntThreshold>(static_cast<int64_t>(entry.Fail),
                                                        static_cast<int64_t>(entry.Warn));
    case ThresholdKind::kOutputLevel:
      // Here Fail is not a quantity but the numeric value of an OutputLevel, so it must match one
      // of that enum's values. It passes through int first to become a whole number before it is
      // turned into the enum. Only Fail is used: a Warn value on an entry of this kind has no
      // effect. For pendingDatabases, with 0 in both places, the result is the level numbered 0.
      return std::make_shared<thresholds::OutputLevelThreshold>(
          static_cast<thresholds::OutputLevel>(static_cast<int>(entry.Fail)));
    case ThresholdKind::kNone:
      // Entries of this kind carry 0 and 0 as placeholders. Leaving the switch ignores them, so
      // they are not mistaken for real limits of zero.
      break;
  }
  // Reached for kNone, and also for a Kind value that matches none of the cases above.
  return nullptr;
}

// Builds one complete checker from its static description and the factory that makes its check.
// Just the fields assigned below are set from the entry; the others, ExcludeGlobal among them,
// keep whatever schema::Checker gives them by default. A new field in CatalogueEntry therefore has
// no effect on checkers until it is copied here.
schema::Checker NewChecker(const CatalogueEntry& entry, const CheckFactory& factory) {
  schema::Checker c;
  c.ID = entry.ID;
  c.Description = entry.Description;
  c.ValidForPreinstall = entry.ValidForPreinstall;
  c.PerformanceRelated = entry.PerformanceRelated;
  // This has to come before the factory call further down, which reads c.Threshold. With the order
  // reversed, the check would be created from the threshold of a freshly made checker instead of
  // the limits in the table.
  c.Threshold = NewThreshold(entry);
  c.AlertingRelated = entry.AlertingRelated;
  // The factory receives the threshold already stored in the checker, so the limits shown to users
  // and those given to the check come from one object. For kNone entries such as autoAttach the
  // argument is null, so a factory registered under such an ID must accept that.
  c.Check = factory(c.Threshold);
  return c;
}

// Gives the checkers that can be run, keyed by ID. The map is built on the first call and the same
// one is returned from then on, so a lookup after that costs no rebuilding, and a change to the
// table or factories at run time would not show up in it.
const IndexMap& Index() {
  // The lambda runs at once and fills the map inside the static's initialiser, which the language
  // runs a single time even if several threads arrive together. Factories are called during that
  // step, so a factory must not call Index() or Registry() itself: entering the same initialiser
  // again from the same thread is undefined behaviour. Calling FindEntry() from a factory is fine,
  // since the table is complete by then.
  static const IndexMap index = [] {
    IndexMap out;
    const auto& factories = CheckFactories();
    for (const auto& entry : Catalogue()) {
      auto factory = factories.find(entry.ID);
      // An entry without a factory is passed over without any message, so a misspelt ID on either
      // side shows up only as an absent check. The reverse also holds: a factory whose ID is not
      // in the table is never looked up, because the loop is driven by the table.
      if (factory == factories.end()) continue;
      // The checker is moved into shared ownership, so holders of the pointer see the same checker
      // and the same threshold instead of private copies. Assigning through the key means that a
      // repeated ID replaces the earlier checker.
      out[entry.ID] = std::make_shared<schema::Checker>(NewChecker(entry, factory->second));
    }
    return out;
  }();
  return index;
}

// Creates a new registry on each call and gives the caller ownership, unlike Index(), whose map is
// shared. The first call also triggers the building of the index, and so runs the factories.
std::unique_ptr<schema::Registry> Registry() {
  auto registry = std::make_unique<schema::Registry>("checker", "Check", false, false);
  // Walking the index rather than the table keeps the registry in step with what can be run: an ID
  // listed here always has a checker behind it in Index().
  for (const auto& [id, checker] : Index()) {
    const schema::Checker& c = *checker;
    // Passes on the descriptive data and the threshold, but not c.Check. Code that wants to run a
    // check takes the ID from the registry and fetches the checker from Index(). The arguments are
    // positional with several booleans side by side, so a swapped pair would still compile. The
    // threshold may be null here, as it is for entries of kind kNone.
    registry->Register(id, c.Description, false, c.ValidForPreinstall, c.PerformanceRelated,
                       c.AlertingRelated, c.ExcludeGlobal, false, {}, c.Threshold);
  }
  return registry;
}

// Defines a function that compiles its pattern on the first call and returns the same object
// afterwards, so unused patterns cost nothing and repeated matching does not recompile. A
// reference is returned because RE2 objects cannot be copied. RE2 does not throw on a malformed
// pattern; it logs the error and ok() turns false, so a typo appears as matches that fail at run
// time. Keep // comments out of the macro body: the trailing backslash would join the next line to
// them.
#define TRASKEL_PATTERN(name, text) \
  const re2::RE2& name() {          \
    static const re2::RE2 re(text); \
    return re;                      \
  }
// Unless (?m) is given, ^ and $ mean the start and end of the whole text: numaBindingsRe needs a
// string that is exactly "--cpunodebind=0 --membind=0", whereas cpuModelNameRe finds its line
// inside a longer text. The [^\n] classes keep a match within one line. Groups are numbered from
// the outside in, so "Linux version 5.10.0" yields "5.10", "5" and "10". From "always madvise
// [never]", transparentHugepageRe takes "never". memTotalRe leaves the kB unit out of its group,
// while commitLimitRe captures the rest of the line, unit included. dateFormat needs a preceding
// newline, so it skips the first line.
TRASKEL_PATTERN(sseRe, R"(flags[^\n]+sse4_2)")
TRASKEL_PATTERN(avxRe, R"(flags[^\n]+avx2)")
TRASKEL_PATTERN(cpuModelNameRe, R"((?m)^model name\s*: (.+)$)")
TRASKEL_PATTERN(defunctProcessesRe, R"(.*(dravikd.*<defunct>).*)")
// Any major number: kernels 6 and later are current too.
TRASKEL_PATTERN(kernelVersionRe, R"(Linux version ((\d+)\.(\d+)))")
TRASKEL_PATTERN(maxOpenFilesRe, R"(Max open files[^\n]*?(\d+)[^\n]*?(\d+))")
TRASKEL_PATTERN(memTotalRe, R"(MemTotal:\s+(.*) kB)")
TRASKEL_PATTERN(numaBindingsRe, R"(^--cpunodebind=([^ ]+) --membind=([^ ]+)$)")
TRASKEL_PATTERN(orchestratorProcessesRe, R"((?i)(puppet|chef|ansible))")
TRASKEL_PATTERN(dateFormat, R"(\n\d+ (\d{4}-\d{2}-\d{2}))")
TRASKEL_PATTERN(transparentHugepageRe, R"(\[(.+)\])")
TRASKEL_PATTERN(commitLimitRe, R"(CommitLimit:\s+(.*))")
#undef TRASKEL_PATTERN

const std::map<std::string, std::string>& failureDetectionRecommendedSettings() {
  // Maps each failure detection variable to the value it should have, "ON" for both, in line with
  // the advice in the failureDetectionOn entry. Names and values are plain strings with exact
  // case, so a caller comparing against them has to use the same spelling. The map is const, so
  // lookups go through find() or at(), not the [] operator.
  static const std::map<std::string, std::string> settings = {
      {"leaf_failure_detection", "ON"}, {"aggregator_failure_detection", "ON"}};
  return settings;
}

}  // namespace report::checkers
