// The collector index: every collector of the report program, registered
// once at start-up, and the registries that commands build from it.
//
// The index owns the records that collection runs; the exported variables
// (`DF`, `Proc`, ...) are copies for readers and checkers, which take only
// their IDs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/text/string_set.h"
#include "ops/report/collectors/database/database.h"
#include "ops/report/collectors/database/files.h"
#include "ops/report/collectors/database/install.h"
#include "ops/report/collectors/database/logs.h"
#include "ops/report/collectors/database/sql.h"
#include "ops/report/collectors/helpers/shell.h"
#include "ops/report/schema/registry.h"
#include "ops/report/schema/schema.h"

namespace traskel::model::kube::graph {
struct Graph;
}

namespace traskel::ops::report::collectors {

using IndexMap = std::map<std::string, std::shared_ptr<schema::Collector>>;
// Every registered collector by ID.
IndexMap& Index();

// Files a copy of `c` in the index and returns `c`.
schema::Collector RegisterCollector(schema::Collector c);

// Makes the collect function of a Kubernetes metadata collector once the
// cluster's resources are known.
using KubeCollectorInitializer = std::function<schema::CollectFn(const ::traskel::model::kube::graph::Graph& graph)>;
std::map<std::string, KubeCollectorInitializer>& IndexKubeCollectorInitializer();
KubeCollectorInitializer RegisterKubeCollectorInitializer(const std::string& collector_id,
                                                          KubeCollectorInitializer init);

// The Kubernetes metadata collectors (podLogs and one show collector per
// kind), in registration order, with their initializers.
extern const schema::Collector PodLogsCollector;
extern const KubeCollectorInitializer PodLogsCollectorInitializer;
extern const schema::Collector ShowPodsCollector;
extern const schema::Collector ShowStatefulSetsCollector;

// A fresh registry of every collector but the Kubernetes metadata ones.
std::unique_ptr<schema::Registry> Registry();
// A fresh registry of every collector.
std::unique_ptr<schema::Registry> RegistryWithKubeCollectors();
// Gives each Kubernetes metadata collector of the index its collect function.
void InitKubeCollectors(const ::traskel::model::kube::graph::Graph& graph);
// The IDs of the Kubernetes metadata collectors.
base::text::StringSet GetMetadataCollectors();

// Start-up values that several collectors and readers share.
extern const base::text::StringSet cGroupsNamesToSkip;
extern const base::text::StringSet DatabasesToSkip;
// DatabasesToSkip as an SQL list: ('a','b',...).
extern const std::string DatabasesToSkipSQL;
extern const std::string kCPURe;
extern const std::string kCPUsCountRe;
extern const std::string kThreadsRe;
extern const std::string kParseDfRe;
extern const std::string kDfHeaderRe;
extern const std::string kReHostDiskType;
extern const std::string kParseMountsRe;
extern const std::string kReNumactlNodeLine;

// The host and operating-system catalogue (command, sar and own-function
// collectors) with the readers of the command collectors.
extern const schema::Collector CGroupInfoCollector, ChronydStatusCollector, CPUUtilization,
    CPUFreqInfoCollector, CPUMemodyBandwidthCollector, CPUThreadingInfoCollector, DF,
    DiskBandwidthCollector, DiskLatency, Dmesg, Ethtool, Free, Hosts, Ifconfig, IPAddr, IPLink,
    IPRoute, LsBlk, LsBlkRota, MajorPageFaults, MemoryCommitted, Mount, Netstat, Numactl,
    OSRelease, PartitionsStartInfoCollector, Proc, ProcFs, ProcessFilesCollector, PS, Psutil,
    SecurityLimits, VistrelVersion, SwapUsage, Sysctl, Top, TransparentHugepage, Ulimit, Uptime,
    ShutdownTime, RebootTime;
extern const helpers::ShellReader DmesgReader, LsBlkReader, LsBlkRotaReader, NumactlReader,
    PSReader, UlimitReader;

// The database catalogue: collectors that ask the nodes through
// `dravikctl query`, with the readers over their answers.
extern const schema::Collector ClusterTopology, InformationSchemaColumnarSegments,
    InformationSchemaDistributedDatabases, InformationSchemaIndexStatistics,
    InformationSchemaMvAggReplicationStatus, InformationSchemaMvBackupHistory,
    InformationSchemaMvBlockedQueries, InformationSchemaMvSinkless, InformationSchemaMvEvents,
    InformationSchemaMvNodes, InformationSchemaMvQueries, InformationSchemaMvSysinfo,
    InformationSchemaPipelines, InformationSchemaProcesslist, InformationSchemaRoutines,
    InformationSchemaStatistics, InformationSchemaTableStatistics, InformationSchemaTables,
    InformationSchemaUserPrivileges, ShowClusterStatus, ShowDatabaseStatus, ShowDatabasesExtended,
    ShowPartitions, ShowPlancache, ShowRebalanceStatus, ShowReplicationStatus, ShowResourcePools,
    ShowStatusExtended, ShowTableStatus, ShowVariables, ShowWorkloadManagementStatus, SyncVariables;
extern const database::QueryResultsReader InformationSchemaDistributedDatabasesReader,
    InformationSchemaIndexStatisticsReader, InfoSchemaMvAggReplicationStatusReader, InformationSchemaMvNodesReader,
    InformationSchemaProcesslistReader, InformationSchemaStatisticsReader, InformationSchemaTablesReader,
    ShowClusterStatusReader, ShowDatabasesExtendedReader, ShowPlancacheReader, ShowReplicationStatusReader;

// The node log collectors.
extern const schema::Collector DravikAuditlogs, DravikCommandLog, DravikTracelogs;
// The node file and dump collectors.
extern const schema::Collector DravikBacktraces, DravikConfig, DravikNumaConfig, DravikPlancache, DravikStacks,
    Nodes;
using database::DravikConfigReader;
using database::DravikLogsReader;
using database::DravikNumaConfigReader;
using database::DravikStacksReader;
using database::NodesReader;
// The cluster balance collectors.
extern const schema::Collector ExplainOrphanDatabases, ExplainRebalancePartitions, ExplainRestoreRedundancy,
    DataSkewness, AnalyzeTables;
// How the node-control program, the servers and this tool are installed.
extern const schema::Collector DravikctlInfo, DravikdProcessLimitsCollector, NodeDirectoriesDiskUsageCollector,
    TraskelConfig, TraskelEnv;
extern const schema::Collector InstalledPermissionsCollector;
using database::DravikdProcessesReader;
using database::InstalledPermissionsReader;
using database::IsDravikctlInstalled;
// The schema dumps.
extern const schema::Collector Schema;
using database::SchemaFilesReader;
using database::ExplainOrphanDatabasesReader;
using database::ExplainRebalancePartitionsReader;

using database::ClusterTopologyReader;
using database::ReadShowVariables;
using database::ReadSyncVariables;
using database::ShowPartitionsReader;
using database::ShowStatusExtendedReader;

// The Kubernetes metadata rows: their collect functions come from the
// initializers once the cluster's resources are known.
extern const schema::Collector PodLogsCollector, ShowCronJobsCollector, ShowDeploymentsCollector,
    ShowKubeDravikClustersCollector, ShowPodsCollector, ShowPVCsCollector, ShowPVsCollector,
    ShowReplicaSetsCollector, ShowServicesCollector, ShowStatefulSetsCollector,
    ShowJorvinAPITokenGroupsCollector, ShowKubeJorvinClustersCollector,
    ShowJorvinDBReplicasCollector, ShowJorvinDBsCollector, ShowJorvinSitesCollector;

}  // namespace traskel::ops::report::collectors
