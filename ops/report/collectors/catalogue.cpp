// The index and the host and operating-system rows of the catalogue, built
// at start-up in registration order. Everything here lives in one file so
// that each value is built after those it is made from.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/invariant.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/collectors/database/files.h"
#include "ops/report/collectors/database/logs.h"
#include "ops/report/collectors/host.h"
#include "ops/report/collectors/kube/collectors.h"

namespace traskel::ops::report::collectors {
namespace {

using helpers::ShellCfg;
using helpers::ShellCollector;

// The map is a function-local static, built on the first call. Registration happens while
// namespace-scope constants are being initialised, so the first one to register must find the map
// already constructed.
IndexMap& IndexStorage() {
  static IndexMap index;
  return index;
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not matched again. Turning "(" into "\(" relies on this; restarting at the same position would
// never finish. The searched text must not be empty.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Builds the right-hand side of a NOT IN condition, for instance ('a','b') for the names a and b.
// Names are placed between quotes as they are, so they must not contain a quote themselves. An
// empty set gives "()".
std::string SkipListSQL(const base::text::StringSet& names) {
  std::string joined;
  for (const std::string& name : names.Elements()) {
    if (!joined.empty()) joined += ",";
    joined += fmt::format("'{}'", name);
  }
  return fmt::format("({})", joined);
}

// Fills in a collector backed by a C++ function and registers it. The flags callback has to run
// before registration, because the index keeps its own copy and later changes to the returned
// value would not reach it. Leaving the callback out keeps the schema's defaults.
schema::Collector Own(std::string id, std::string description, schema::CollectFn fn,
                      const std::function<void(schema::Collector&)>& flags = nullptr) {
  schema::Collector c;
  c.ID = std::move(id);
  c.Description = std::move(description);
  c.Collect = std::move(fn);
  if (flags) flags(c);
  return RegisterCollector(std::move(c));
}

// Passed as the flags argument of Own by rows that need just this one setting; rows with several
// settings use a lambda.
void Preinstall(schema::Collector& c) { c.ValidForPreinstall = true; }
void ExcludedByDefault(schema::Collector& c) { c.ExcludedByDefault = true; }

// Counterpart of Own for rows that run a command: the ShellCfg carries the flags itself, so no
// callback is needed.
schema::Collector Shell(ShellCfg cfg) { return RegisterCollector(helpers::ShellCollector(std::move(cfg))); }

schema::Collector Sar(std::string id, std::vector<std::string> args) {
  return RegisterCollector(helpers::SARCollector(std::move(id), std::move(args), true));
}

// Has to stand above the rows that copy it, since constants in one file are initialised from top
// to bottom.
const std::vector<std::string> kBinDirs = {"/usr/bin", "/bin", "/usr/local/bin"};

}  // namespace

// Hands out the live map, not a copy, so changes made through it, such as those of
// InitKubeCollectors, are seen by later callers.
IndexMap& Index() { return IndexStorage(); }

// Refuses a duplicate ID before inserting, as plain assignment would silently replace the earlier
// row. The index entry and the returned value are separate copies: the returned one initialises
// the named constant, while registries and InitKubeCollectors work on the entry in the index.
schema::Collector RegisterCollector(schema::Collector c) {
  base::core::Invariant(IndexStorage().count(c.ID) == 0, "Each collector should have a unique ID; got at least two {}",
                        c.ID);
  IndexStorage()[c.ID] = std::make_shared<schema::Collector>(c);
  return c;
}

// Kept apart from the collector index because these functions can't produce a collect function
// until a resource graph exists. It is a function-local static for the same initialisation reason
// as the main index.
std::map<std::string, KubeCollectorInitializer>& IndexKubeCollectorInitializer() {
  static std::map<std::string, KubeCollectorInitializer> index;
  return index;
}

// Keys the function by the ID of the collector it will complete. Returning it gives a
// namespace-scope constant something to be initialised with, which is what makes the registration
// run at start-up.
KubeCollectorInitializer RegisterKubeCollectorInitializer(const std::string& collector_id,
                                                          KubeCollectorInitializer init) {
  base::core::Invariant(IndexKubeCollectorInitializer().count(collector_id) == 0,
                        "Each collector initializer should have a unique ID; got at least two {}", collector_id);
  IndexKubeCollectorInitializer()[collector_id] = init;
  return init;
}

namespace {
// Copies the descriptive fields of the indexed collectors into a new registry, leaving out their
// collect functions. The result is a snapshot: a collector registered afterwards is absent from
// it, so it should be built once start-up initialisation is over.
std::unique_ptr<schema::Registry> BuildRegistry(bool with_kube) {
  auto registry = std::make_unique<schema::Registry>("collector", "Collect", true, false);
  for (const auto& [id, c] : Index()) {
    // Rows marked KubeMetadata are left out unless asked for, so the plain registry doesn't offer
    // collectors that depend on a resource graph.
    if (c->KubeMetadata && !with_kube) continue;
    registry->Register({.ID = c->ID,
                        .Description = c->Description,
                        .ExcludedByDefault = c->ExcludedByDefault,
                        .ValidForPreinstall = c->ValidForPreinstall,
                        .PerformanceRelated = c->PerformanceRelated,
                        .AlertingRelated = c->AlertingRelated,
                        .Global = c->Global,
                        .Opts = c->Opts});
  }
  return registry;
}
}  // namespace

std::unique_ptr<schema::Registry> Registry() { return BuildRegistry(false); }
std::unique_ptr<schema::Registry> RegistryWithKubeCollectors() { return BuildRegistry(true); }

// Completes the Kubernetes rows by building their collect functions from the graph and storing
// them in the index entries. It must run before one of those collectors is executed, since KubeRow
// leaves Collect unset. The named constants are copies and stay without a function. Calling it
// again with another graph replaces the functions.
void InitKubeCollectors(const ::traskel::model::kube::graph::Graph& graph) {
  for (const auto& [id, init] : IndexKubeCollectorInitializer()) {
    auto found = Index().find(id);
    // An initializer whose ID has no row in the index is passed over silently, and its function is
    // not called.
    if (found != Index().end()) found->second->Collect = init(graph);
  }
}

// Selects by the KubeMetadata flag and not by ID, so a row added through KubeRow is included
// without a change here.
base::text::StringSet GetMetadataCollectors() {
  base::text::StringSet ids = base::text::NewStringSet({});
  for (const auto& [id, c] : Index()) {
    if (c->KubeMetadata) ids.Add(id);
  }
  return ids;
}

// Holds the systemd hierarchy under two spellings: cgroup v1 lists a named hierarchy as
// name=systemd, and the bare name is covered too.
const base::text::StringSet cGroupsNamesToSkip = base::text::NewStringSet({"name=systemd", "systemd"});
// Must stay above DatabasesToSkipSQL, which is computed from it during initialisation. Adding a
// name here also removes that database's tables from what InformationSchemaTables collects.
const base::text::StringSet DatabasesToSkip =
    base::text::NewStringSet({"information_schema", "dravik", "sharding", "cluster"});
const std::string DatabasesToSkipSQL = SkipListSQL(DatabasesToSkip);
// At least one digit is required, so cpu0 matches while a bare "cpu" does not.
const std::string kCPURe = "cpu[0-9]+";
// The inner call escapes "(" and the outer one ")", giving a newline, CPU\(s\): and the rest of
// the line. The leading newline ties the match to the start of a line, so a line such as "NUMA
// node0 CPU(s): 0-7" from lscpu is not taken for the CPU count. It also means that the very first
// line of a text can't match.
const std::string kCPUsCountRe =
    fmt::format("{}[^\n]+", ReplaceAll(ReplaceAll("\nCPU(s):", "(", "\\("), ")", "\\)"));
// Written as a raw string, so the parentheses are escaped by hand. Unlike the pattern above it
// isn't tied to the start of a line.
const std::string kThreadsRe = fmt::format("{}[^\n]+", R"(Thread\(s\) per core:)");
// Groups are numbered: 1 is the source, 2 to 4, 5 to 7 and 8 to 10 hold whole part, fraction and
// unit of size, used and available, 11 is the use percentage, 12 the inode percentage or "-", and
// 13 the mount point. Thus 1.5T gives 1, 5 and T, and 200G leaves the fraction unset. A line of
// another shape lands whole in group 14 instead of being lost. Adding a capturing group would
// shift the numbers after it.
const std::string kParseDfRe =
    R"((?m)^(.+?)\s+([0-9]+)(?:[.,]([0-9]+))?([KMGTPE])?\s+([0-9]+)(?:[.,]([0-9]+))?([KMGTPE])?\s+([0-9]+)(?:[.,]([0-9]+))?([KMGTPE])?\s+([0-9]+)%\s+([0-9]+%|-)\s+(.+)$|^(.+)$)";
// Recognises the header line, which the pattern above would put in its catch-all group because its
// second column is not a number. Without (?m) the anchors refer to the whole text, so it suits a
// single line.
const std::string kDfHeaderRe = R"(^Filesystem\s+Size\s+Used\s+Avail\s+Use%\s+IUse%\s+Mounted on$)";

// Rows 2 to 109 of the catalogue that look at the host.
const schema::Collector CGroupInfoCollector =
    Own("cgroupInfo", "Collects cgroup information for each Quarnel DB process", CollectCGroupInfo,
        ExcludedByDefault);
// Excluded by default, so it has to be asked for explicitly.
const schema::Collector ChronydStatusCollector = Own(
    "chronydStatus", "Collects status of the `chronyd` service", CollectChronydStatus, ExcludedByDefault);
const schema::Collector CPUFreqInfoCollector =
    Own("cpuFreqInfo", "Collects information about CPU frequency configuration", CollectCPUFreqInfo,
        Preinstall);
// The chained assignment sets both flags: the measurement is valid before installation and is
// marked as performance related.
const schema::Collector CPUMemodyBandwidthCollector =
    Own("cpuMemoryBandwidth", "Measures CPU-memory bandwidth", CollectCPUMemoryBandwidth,
        [](schema::Collector& c) { c.ValidForPreinstall = c.PerformanceRelated = true; });
const schema::Collector CPUThreadingInfoCollector =
    Own("cpuThreadingInfo", "Collects information about CPUs threading configuration",
        CollectCPUThreadingInfo, Preinstall);
// The first two arguments of sar are interval and count, so this takes ten samples one second
// apart and needs about ten seconds. The other sar rows sample the same way and differ in the last
// switch.
const schema::Collector CPUUtilization = Sar("cpuUtilization", {"1", "10", "-u"});
// The column list after --output fixes the order that kParseDfRe and kDfHeaderRe expect, and -h
// produces the unit letters they accept, so the three have to change together. In-memory file
// systems are dropped by the start of their line.
const schema::Collector DF = Shell({.ID = "df",
                                    .Cmd = "df",
                                    .Args = {"-h", "--output=source,size,used,avail,pcent,ipcent,target"},
                                    .StdoutTransforms = {helpers::DropLinesByRegexps({"^tmpfs", "^devtmpfs"})},
                                    .ValidForPreinstall = true,
                                    .AlertingRelated = true});
const schema::Collector DiskBandwidthCollector =
    Own("diskBandwidth", "Measures disk read/write bandwidth", CollectDiskBandwidth,
        [](schema::Collector& c) { c.ValidForPreinstall = c.PerformanceRelated = true; });
// Ten reports are taken one second apart. The first report of iostat covers the time since boot,
// so keeping the last one gives current latency instead of a long-term average.
const schema::Collector DiskLatency = Shell({.ID = "diskLatency",
                                             .Cmd = "iostat",
                                             .Args = {"-xdm", "1", "10"},
                                             // Each report ends with one or more blank
                                             // lines (two in sysstat 12.6) and holds a
                                             // line per device: the last one, whole.
                                             .StdoutTransforms = {helpers::LastBlock()},
                                             .PerformanceRelated = true,
                                             .AlertingRelated = true});
// -T prints readable timestamps in place of seconds since boot. Tail(1000) bounds the size and
// keeps the newest messages, as the kernel log is printed oldest first.
const schema::Collector Dmesg = Shell({.ID = "dmesg",
                                       .Cmd = "dmesg",
                                       .Args = {"-T"},
                                       .StdoutTransforms = {helpers::Tail(1000)},
                                       .ExtraSearchPath = kBinDirs,
                                       .ValidForPreinstall = true});
// Takes the ID from the collector instead of repeating the text, so reader and collector can't
// drift apart. That requires the collector to be initialised first, so the reader must stay below
// it. The other readers follow the same pattern.
const helpers::ShellReader DmesgReader = helpers::MakeShellReader(Dmesg.ID);
const schema::Collector Ethtool =
    Own("ethtool", "Collects information about each network interface on the host", CollectEthtool,
        Preinstall);
// -m gives figures in mebibytes; without it free prints kibibytes.
const schema::Collector Free = Shell({.ID = "free", .Cmd = "free", .Args = {"-m"}, .ValidForPreinstall = true});
const schema::Collector Hosts = Own("hosts", "Collect information about cluster's hosts", CollectHosts);
// ifconfig is often installed in an sbin directory that is not on an ordinary user's PATH, hence
// the additional search path.
const schema::Collector Ifconfig =
    Shell({.ID = "ifconfig", .Cmd = "ifconfig", .ExtraSearchPath = helpers::SbinDirs(), .ValidForPreinstall = true});
const schema::Collector IPAddr = Shell({.ID = "ipAddr", .Cmd = "ip", .Args = {"addr"}, .ValidForPreinstall = true});
const schema::Collector IPLink = Shell({.ID = "ipLink", .Cmd = "ip", .Args = {"link"}, .ValidForPreinstall = true});
const schema::Collector IPRoute = Shell({.ID = "ipRoute", .Cmd = "ip", .Args = {"route"}, .ValidForPreinstall = true});
const schema::Collector LsBlk = Shell({.ID = "lsblk", .Cmd = "lsblk", .ValidForPreinstall = true});
const helpers::ShellReader LsBlkReader = helpers::MakeShellReader(LsBlk.ID);
const schema::Collector LsBlkRota =
    Shell({.ID = "lsblkRota", .Cmd = "lsblk", .Args = {"-d", "-o", "rota"}, .ValidForPreinstall = true});
const helpers::ShellReader LsBlkRotaReader = helpers::MakeShellReader(LsBlkRota.ID);
const std::string kReHostDiskType = "0";
// -B selects sar's paging statistics, which include the rate of major faults.
const schema::Collector MajorPageFaults = Sar("majorPageFaults", {"1", "10", "-B"});
const schema::Collector MemoryCommitted = Sar("memoryCommitted", {"1", "10", "-r"});
const schema::Collector Mount = Shell({.ID = "mount", .Cmd = "mount", .ValidForPreinstall = true});
// For "/dev/sda1 on /data type ext4 (rw,noatime)" the groups are the device, the mount point, the
// type and the options without their parentheses. A line of another shape falls into group 5
// whole, so a caller can notice it.
const std::string kParseMountsRe = R"((?m)^(.+) on (.+) type (.+) \((.*)\)$|^(.+)$)";
const schema::Collector Netstat = Shell({.ID = "netstat", .Cmd = "netstat", .Args = {"-s"}, .ValidForPreinstall = true});
const schema::Collector Numactl =
    Shell({.ID = "numactl", .Cmd = "numactl", .Args = {"--hardware"}, .ValidForPreinstall = true});
const helpers::ShellReader NumactlReader = helpers::MakeShellReader(Numactl.ID);
// Reads one property of one node per line: "node 0 size: 64215 MB" gives index 0, key size and
// value "64215 MB". The value may be empty, as for a memory-only node without CPUs. The "node
// distances:" heading doesn't match, because digits must follow the word node.
const std::string kReNumactlNodeLine = R"((?m)^node\s+(?P<index>\d+)\s+(?P<key>\w+):\s*(?P<value>[\s\w]*)$)";
const schema::Collector OSRelease =
    Own("osRelease", "Collects information from those files in /etc that describe the host operating system",
        CollectOSRelease, Preinstall);
const schema::Collector PartitionsStartInfoCollector =
    Own("partitionsStart", "Collects information about each partition's start sector number",
        CollectPartitionsStart, ExcludedByDefault);
const schema::Collector Proc = Own("proc", "Collects diagnostic files from /proc", CollectProc, Preinstall);
const schema::Collector ProcFs = Own("procFs", "Collects diagnostic files from /proc/fs", CollectProcFs, Preinstall);
const schema::Collector ProcessFilesCollector =
    Own("processFiles", "Collects top-level of /proc/<pid> for each Quarnel DB process", CollectProcessFiles);
// ps aux prints full command lines, which can carry credentials passed as arguments, so the output
// goes through MaskCommandLines before it is kept. Keep that transform if the arguments change.
const schema::Collector PS = Shell(
    {.ID = "ps", .Cmd = "ps", .Args = {"aux"}, .StdoutTransforms = {helpers::MaskCommandLines()}, .ValidForPreinstall = true});
const helpers::ShellReader PSReader = helpers::MakeShellReader(PS.ID);
const schema::Collector Psutil =
    Own("psutil", "Collects system and process information about the host", CollectPsutil, Preinstall);
const schema::Collector SecurityLimits =
    Own("securityLimits", "Collects /etc/security/limits.conf", CollectSecurityLimits, Preinstall);
// The log and state paths point at /dev/null, so whatever the tool writes there while printing its
// version is discarded.
const schema::Collector VistrelVersion = Shell({.ID = "vistrelVersion",
                                                .Cmd = "dravik-vistrel",
                                                .Args = {"version", "--log", "/dev/null", "--state", "/dev/null"},
                                                .ExtraSearchPath = kBinDirs,
                                                .ValidForPreinstall = true,
                                                .Global = true});
// -S selects swap space utilisation, not swapping activity, which sar reports under -W.
const schema::Collector SwapUsage = Sar("swapUsage", {"1", "10", "-S"});
// The sbin directories are included because sysctl commonly lives there and may not be on the PATH
// of the user running the collection.
const schema::Collector Sysctl = Shell({.ID = "sysctl",
                                        .Cmd = "sysctl",
                                        .Args = {"-a"},
                                        .ExtraSearchPath = {"/bin", "/usr/bin", "/sbin", "/usr/sbin", "/usr/local/sbin"},
                                        .ValidForPreinstall = true});
// Batch mode lets top run without a terminal, and one iteration makes it exit on its own;
// otherwise it would keep running.
const schema::Collector Top = Shell({.ID = "top", .Cmd = "top", .Args = {"-b", "-n", "1"}, .ValidForPreinstall = true});
const schema::Collector TransparentHugepage =
    Own("transparentHugepage", "Collects files from /sys/kernel/mm/transparent_hugepage",
        CollectTransparentHugepage, Preinstall);
// ulimit is a shell builtin with no dependable program of its own, so it runs through sh -c. The
// figures are the limits of that shell, inherited from the collecting process; limits of the
// database processes come from DravikdProcessLimitsCollector.
const schema::Collector Ulimit = Shell({.ID = "ulimit", .Cmd = "sh", .Args = {"-c", "ulimit -a"}, .ValidForPreinstall = true});
const helpers::ShellReader UlimitReader = helpers::MakeShellReader(Ulimit.ID);
const schema::Collector Uptime = Shell({.ID = "uptime", .Cmd = "uptime", .ValidForPreinstall = true});
// -x makes last include shutdown and run-level entries, and the extra word narrows the list to the
// shutdown records. RebootTime uses the same command with reboot.
const schema::Collector ShutdownTime =
    Shell({.ID = "shutdownTime", .Cmd = "last", .Args = {"-x", "shutdown"}, .ValidForPreinstall = true});
const schema::Collector RebootTime =
    Shell({.ID = "rebootTime", .Cmd = "last", .Args = {"-x", "reboot"}, .ValidForPreinstall = true});

// The rows that ask the database.
namespace {
using database::Nodes;
using database::PerDatabase;
using database::SingleStatement;
// Serves as the flags argument for database rows. It has the name of the field it sets, but one is
// a free function and the other a member, so they don't clash.
void AlertingRelated(schema::Collector& c) { c.AlertingRelated = true; }
// Shorthand for the commonest database row, one fixed statement sent to a chosen set of nodes. The
// result goes through Own, so registration and flags behave as they do for the host rows.
schema::Collector Sql(std::string id, std::string description, Nodes nodes, std::string sql,
                      std::string suffix,
                      const std::function<void(schema::Collector&)>& flags = nullptr) {
  return Own(std::move(id), std::move(description), database::SingleStatement(nodes, std::move(sql), std::move(suffix)),
             flags);
}
}  // namespace

// Gathers three statements under one ID, unlike the Sql rows. The leaf latency check reads its
// leaf rows from this payload.
const schema::Collector ClusterTopology =
    Own("clusterTopology",
        "Runs SHOW LEAVES, SHOW AGGREGATORS, and SHOW LEAF STATUS EXTENDED on the Master Aggregator",
        database::CollectClusterTopology, AlertingRelated);
const schema::Collector InformationSchemaColumnarSegments =
    Own("informationSchemaColumnarSegments",
        "Collects columnstore debugging information from information_schema on the Master Aggregator",
        database::CollectColumnarSegments, ExcludedByDefault);
// Selects the Master Aggregator alone, so the result holds the cluster's view and not one answer
// per node.
const schema::Collector InformationSchemaDistributedDatabases =
    Sql("informationSchemaDistributedDatabases", "Collects distributed databases names on the Master Aggregator",
        Nodes::Master, "SELECT * FROM information_schema.distributed_databases", "distributed_databases");
const database::QueryResultsReader InformationSchemaDistributedDatabasesReader =
    database::MakeQueryResultsReader(InformationSchemaDistributedDatabases.ID);
const schema::Collector InformationSchemaIndexStatistics =
    Sql("informationSchemaIndexStatistics",
        "Runs SELECT * FROM information_schema.INDEX_STATISTICS on the Master Aggregator", Nodes::Master,
        "SELECT * FROM information_schema.INDEX_STATISTICS", "index-statistics");
const database::QueryResultsReader InformationSchemaIndexStatisticsReader =
    database::MakeQueryResultsReader(InformationSchemaIndexStatistics.ID);
// The ID spells out Aggregated where the constant's name shortens it. Lookups go by the ID, so
// renaming the constant is harmless while changing the string is not.
const schema::Collector InformationSchemaMvAggReplicationStatus =
    Sql("informationSchemaMvAggregatedReplicationStatus",
        "Collects replication status information on the Master Aggregator", Nodes::Master,
        "SELECT * FROM information_schema.mv_aggregated_replication_status",
        "mv_aggregated_replication_status", ExcludedByDefault);
const database::QueryResultsReader InfoSchemaMvAggReplicationStatusReader =
    database::MakeQueryResultsReader(InformationSchemaMvAggReplicationStatus.ID);
const schema::Collector InformationSchemaMvBackupHistory =
    Sql("informationSchemaMvBackupHistory",
        "Runs SELECT * FROM information_schema.MV_BACKUP_HISTORY on the Master Aggregator", Nodes::Master,
        "SELECT * FROM information_schema.MV_BACKUP_HISTORY", "mv-backup-history");
const schema::Collector InformationSchemaMvBlockedQueries =
    Sql("informationSchemaMvBlockedQueries",
        "Runs SELECT * FROM information_schema.MV_BLOCKED_QUERIES on the Master Aggregator", Nodes::Master,
        "SELECT * FROM information_schema.MV_BLOCKED_QUERIES", "mv-blocked-queries");
const schema::Collector InformationSchemaMvSinkless =
    Own("informationSchemaMvSinkless",
        "Collects all the MV_SINKLESS tables from information_schema master on the Master Aggregator",
        database::ViewList(database::kMvSinklessViews));
// The only statement here with an ORDER BY: SQL promises no row order without one, and events are
// of use as a sequence in time.
const schema::Collector InformationSchemaMvEvents =
    Sql("informationSchemaMvEvents", "Runs SELECT * FROM information_schema.MV_EVENTS on the Master Aggregator",
        Nodes::Master, "SELECT * FROM information_schema.MV_EVENTS ORDER BY EVENT_TIME", "mv-events");
const schema::Collector InformationSchemaMvNodes =
    Sql("informationSchemaMvNodes", "Runs SELECT * FROM information_schema.MV_NODES on the Master Aggregator",
        Nodes::Master, "SELECT * FROM information_schema.MV_NODES", "mv-nodes", AlertingRelated);
const database::QueryResultsReader InformationSchemaMvNodesReader =
    database::MakeQueryResultsReader(InformationSchemaMvNodes.ID);
const schema::Collector InformationSchemaMvQueries =
    Sql("informationSchemaMvQueries", "Runs SELECT * FROM information_schema.MV_QUERIES on the Master Aggregator",
        Nodes::Master, "SELECT * FROM information_schema.MV_QUERIES", "mv-queries");
const schema::Collector InformationSchemaMvSysinfo =
    Own("informationSchemaMvSysinfo",
        "Collects all the MV_SYSINFO tables from information_schema master on the Master Aggregator",
        database::ViewList(database::kMvSysinfoViews));
// Adds its option inside the flags callback, so limitRows is part of the indexed copy from which
// registries are built. Option values are text: the default is the word None, while the examples
// in the help are numbers. IsValidRowsLimit is attached as the validator.
const schema::Collector InformationSchemaPipelines =
    Own("informationSchemaPipelines",
        "Collects pipelines debugging information from information_schema on the Master Aggregator",
        database::CollectPipelines, [](schema::Collector& c) {
          c.Opts.push_back({.Name = "limitRows",
                            .Help = "The maximum number of rows to collect from pipelines debugging information "
                                    "from information_schema on the Master Aggregator. For example: 10, 200, 50000",
                            .Default = "None",
                            .Validate = database::IsValidRowsLimit});
        });
// Runs on each node because queries are listed where they execute. The checks for ALTER, backups,
// and killed, blocked, queued and long-running queries look this payload up by its ID and read
// columns such as STATE and TIME by name.
const schema::Collector InformationSchemaProcesslist =
    Sql("informationSchemaProcesslist", "Records the PROCESSLIST for each node", Nodes::All,
        "SELECT * FROM information_schema.PROCESSLIST", "information-schema-processlist");
const database::QueryResultsReader InformationSchemaProcesslistReader =
    database::MakeQueryResultsReader(InformationSchemaProcesslist.ID);
const schema::Collector InformationSchemaRoutines =
    Own("informationSchemaRoutines",
        "Collects a list of user-defined functions and stored procedures from information_schema on the "
        "Master Aggregator",
        database::CollectRoutines);
const schema::Collector InformationSchemaStatistics =
    Sql("informationSchemaStatistics", "Collects information_schema.statistics on each node", Nodes::All,
        "SELECT * FROM information_schema.STATISTICS", "information-schema-statistics");
const database::QueryResultsReader InformationSchemaStatisticsReader =
    database::MakeQueryResultsReader(InformationSchemaStatistics.ID);
const schema::Collector InformationSchemaTableStatistics =
    Sql("informationSchemaTableStatistics",
        "Runs SELECT * FROM information_schema.TABLE_STATISTICS on the Master Aggregator", Nodes::Master,
        "SELECT * FROM information_schema.TABLE_STATISTICS", "table-statistics");
// The skip list is appended to the statement while this constant is initialised, so
// DatabasesToSkipSQL has to be complete by then. The orphan table check compares the master's
// tables with those on the leaves, which is why the statement goes to each node.
const schema::Collector InformationSchemaTables =
    Sql("informationSchemaTables", "Collects table metadata from each node", Nodes::All,
        "SELECT * FROM information_schema.TABLES WHERE TABLE_SCHEMA NOT IN " + DatabasesToSkipSQL,
        "information-schema-tables");
const database::QueryResultsReader InformationSchemaTablesReader =
    database::MakeQueryResultsReader(InformationSchemaTables.ID);
const schema::Collector InformationSchemaUserPrivileges =
    Sql("informationSchemaUserPrivileges", "Collects information_schema.USER_PRIVILEGES from each node",
        Nodes::All, "SELECT * FROM information_schema.USER_PRIVILEGES", "information-schema-user-privileges");
const schema::Collector ShowClusterStatus =
    Sql("showClusterStatus", "Collects cluster status by running `SHOW CLUSTER STATUS` on the Master Aggregator",
        Nodes::Master, "SHOW CLUSTER STATUS", "show-cluster-status");
const database::QueryResultsReader ShowClusterStatusReader = database::MakeQueryResultsReader(ShowClusterStatus.ID);
// The statement is a prefix ending in FROM, which PerDatabase completes with a database name. New
// rows of this kind must likewise stop just before the name.
const schema::Collector ShowDatabaseStatus =
    Own("showDatabaseStatus", "Collects the database status for each database on each node",
        database::PerDatabase(Nodes::All, true, "SHOW DATABASE STATUS FROM", "database-status-"));
const schema::Collector ShowDatabasesExtended =
    Sql("showDatabasesExtended", "Runs SHOW DATABASES EXTENDED on each node", Nodes::All,
        "SHOW DATABASES EXTENDED", "show-databases-extended", AlertingRelated);
const database::QueryResultsReader ShowDatabasesExtendedReader =
    database::MakeQueryResultsReader(ShowDatabasesExtended.ID);
// One statement is run per database, so a failure concerns that database alone: the checks report
// "SHOW PARTITIONS ON gone" as unavailable and still evaluate the others.
const schema::Collector ShowPartitions =
    Own("showPartitions", "Collects database partition metadata from each aggregator node",
        database::PerDatabase(Nodes::MasterAndAggregators, false, "SHOW PARTITIONS ON", "show-partitions-"),
        AlertingRelated);
const schema::Collector ShowPlancache = Sql("showPlancache", "Runs SHOW PLANCACHE on each node", Nodes::All,
                                            "SHOW PLANCACHE", "show_plancache");
const database::QueryResultsReader ShowPlancacheReader = database::MakeQueryResultsReader(ShowPlancache.ID);
const schema::Collector ShowRebalanceStatus =
    Own("showRebalanceStatus", "Collects rebalance status for each database on the Master Aggregator",
        database::PerDatabase(Nodes::Master, false, "SHOW REBALANCE STATUS ON", "show-rebalance-status-"));
const schema::Collector ShowReplicationStatus =
    Sql("showReplicationStatus", "Runs SHOW REPLICATION STATUS on each node", Nodes::All,
        "SHOW REPLICATION STATUS", "show-replication-status", AlertingRelated);
const database::QueryResultsReader ShowReplicationStatusReader =
    database::MakeQueryResultsReader(ShowReplicationStatus.ID);
const schema::Collector ShowResourcePools =
    Sql("showResourcePools", "Runs SHOW RESOURCE POOLS on each aggregator node", Nodes::MasterAndAggregators,
        "SHOW RESOURCE POOLS", "show-resource-pools");
const schema::Collector ShowStatusExtended =
    Sql("showStatusExtended", "Runs SHOW STATUS EXTENDED on each node", Nodes::All, "SHOW STATUS EXTENDED",
        "show-status-extended");
const schema::Collector ShowTableStatus =
    Own("showTableStatus", "Collects table status for each database on each aggregator node",
        database::PerDatabase(Nodes::MasterAndAggregators, false, "SHOW TABLE STATUS FROM", "show-table-status-"));
// LIKE '%' matches every variable name. The ready queue and segment size checks both take their
// values from this payload, and report a node as unavailable when the variable they want is
// absent.
const schema::Collector ShowVariables =
    Sql("showVariables", "Runs SHOW VARIABLES LIKE '%' on each node", Nodes::All, "SHOW VARIABLES LIKE '%'",
        "show-variables", AlertingRelated);
const schema::Collector ShowWorkloadManagementStatus =
    Sql("showWorkloadManagementStatus", "Runs SHOW WORKLOAD MANAGEMENT STATUS on each aggregator node",
        Nodes::MasterAndAggregators, "SHOW WORKLOAD MANAGEMENT STATUS", "show-workload-management-status");
const schema::Collector SyncVariables =
    Sql("syncVariables", "Runs query DUMP CLUSTER VARIABLES; on each node", Nodes::All, "DUMP CLUSTER VARIABLES",
        "sync-cluster-variables");

// Creates a yes-or-no option. The value is text, so the default is the word False and not a C++
// bool, and ValidateTruthValue judges what the user enters.
schema::Opt TruthOpt(std::string name, std::string help) {
  return {.Name = std::move(name), .Help = std::move(help), .Default = "False",
          .Validate = database::ValidateTruthValue};
}
// Creates a size option shared by the three log collectors, so they all default to 10MB. Changing
// the default here changes it for each of them.
schema::Opt SizeOpt(std::string name, std::string help) {
  return {.Name = std::move(name), .Help = std::move(help), .Default = "10MB",
          .Validate = database::ValidateLogSize};
}
// Assigns the whole option list at once, replacing whatever was there. According to the help texts
// the size limit covers a node's audit logs together, whereas the command and trace log limits
// apply to each file.
const schema::Collector DravikAuditlogs =
    Own("dravikAuditlogs", "Collects the audit logs from each node", database::CollectAuditLogs,
        [](schema::Collector& c) {
          c.ExcludedByDefault = true;
          c.Opts = {TruthOpt("compressAuditLog",
                             "Specifies whether audit logs should be individually compressed to tar.gz. Accepts True "
                             "or False as value"),
                    SizeOpt("auditLogSize",
                            "The maximum number of bytes to collect from the audit logs for each node. For example: "
                            "30MB, 1GB, 100000")};
        });
// Option names include the kind of log, so compressCommandLog and commandLogSize stay distinct
// from the options of the audit and trace log collectors.
const schema::Collector DravikCommandLog =
    Own("dravikCommandLogs", "Collects the command logs from each node", database::CollectCommandLogs,
        [](schema::Collector& c) {
          c.Opts = {TruthOpt("compressCommandLog",
                             "Specifies whether command logs should be individually compressed to tar.gz. Accepts "
                             "True or False as value"),
                    SizeOpt("commandLogSize",
                            "The maximum number of bytes to collect from the tail of each command log. For example: "
                            "30MB, 1GB, 100000")};
        });
// The ready queue check counts warnings in these logs, so a small tracelogSize also limits how far
// back it can see. The ID is repeated as plain text in the pod logs row further down and has to be
// changed there as well.
const schema::Collector DravikTracelogs =
    Own("dravikTracelogs", "Collects the tracelogs from each node", database::CollectTraceLogs,
        [](schema::Collector& c) {
          c.Opts = {TruthOpt("compressTracelog",
                             "Specifies whether trace logs should be individually compressed to tar.gz. Accepts True "
                             "or False as value"),
                    SizeOpt("tracelogSize",
                            "The maximum number of bytes to collect from the tail of each tracelog. For example: "
                            "30MB, 1GB, 100000")};
        });

const schema::Collector DravikBacktraces =
    Own("dravikBacktraces", "Collects backtrace information from each node", database::CollectDravikBacktraces);
const schema::Collector DravikConfig =
    Own("dravikConfig", "Collects the `dravik.cnf` file from each node", database::CollectDravikConfig);
const schema::Collector DravikNumaConfig =
    Own("dravikNumaConfig", "Collects the NUMA configuration files from each node", database::CollectDravikNumaConfig);
// Copies a directory whose size this row does not limit, and is left out of a default run.
const schema::Collector DravikPlancache = Own("dravikPlancache", "Copies the plancache directory from each node",
                                              database::CollectDravikPlancache, ExcludedByDefault);
const schema::Collector DravikStacks =
    Own("dravikStacks", "Collects stack files from each node", database::CollectDravikStacks);
// This constant shares its name with the enumeration used as Nodes::Master. The rows below still
// compile because a name in front of :: is looked up among types and namespaces, ignoring
// variables. The ID comes from the schema since it is a shared constant.
const schema::Collector Nodes = Own(schema::kNodesCollectorID,
                                    "Collects the output of `dravikctl describe-node` from each node",
                                    database::CollectNodes, AlertingRelated);

// The EXPLAIN prefix matters: without it the statement that clears orphan databases would itself
// be sent to the live cluster.
const schema::Collector ExplainOrphanDatabases =
    Own("explainOrphanDatabases", "Runs EXPLAIN CLEAR ORPHAN DATABASES on the Master Aggregator",
        database::MasterByNode("EXPLAIN CLEAR ORPHAN DATABASES", "orphan-databases"), AlertingRelated);
// As above, EXPLAIN keeps this to a description of the plan. It runs once per database on the
// Master Aggregator and is marked for alerting, which the similar redundancy row below is not.
const schema::Collector ExplainRebalancePartitions =
    Own("explainRebalancePartitions", "Runs EXPLAIN REBALANCE PARTITIONS for each user database",
        database::PerDatabase(Nodes::Master, false, "EXPLAIN REBALANCE PARTITIONS ON", "explain-rebalance-partitions-"),
        AlertingRelated);
const schema::Collector ExplainRestoreRedundancy =
    Own("explainRestoreRedundancy", "Runs EXPLAIN RESTORE REDUNDANCY for each user database",
        database::PerDatabase(Nodes::Master, false, "EXPLAIN RESTORE REDUNDANCY ON", "explain-restore-redundancy-"));

// Left out of a default run, like AnalyzeTables below, so both have to be requested by ID.
const schema::Collector DataSkewness = Own("dataSkewness", "Collects information about data skew in the cluster",
                                           database::CollectDataSkewness, ExcludedByDefault);
const schema::Collector AnalyzeTables =
    Own("analyzeTables",
        "Save column statistical information, and histograms recorded on each table, into a JSON file",
        database::CollectAnalyzeTables, ExcludedByDefault);
const schema::Collector Schema =
    Own("schema", "Collects database schemas from each aggregator node", database::CollectSchema);

// The ID is also used in test reports to describe a host on which dravikctl is present but no
// nodes are listed.
const schema::Collector DravikctlInfo = Own("dravikctlInfo", "Collects information about dravikctl from each node",
                                            database::CollectDravikctlInfo, AlertingRelated);
const schema::Collector DravikdProcessLimitsCollector =
    Own("dravikdProcessLimits", "Collects limits for all `dravikd` processes", database::CollectDravikdProcessLimits);
const schema::Collector NodeDirectoriesDiskUsageCollector =
    Own("nodeDirectoriesDiskUsage", "Collects disk usage information for each node directory",
        database::CollectNodeDirectoriesDiskUsage);
const schema::Collector InstalledPermissionsCollector =
    Own("installedPermissions", "Collects information about file and directory permissions on a cluster",
        database::CollectInstalledPermissions);
const schema::Collector TraskelConfig =
    Own("traskelConfig", "Collects Traskel's configuration and version", database::CollectTraskelConfig);
// Marked Global, as the VistrelVersion row is; the flag is carried over into the registry entry.
const schema::Collector TraskelEnv = Own("traskelEnv", "Collects global traskel config information",
                                         database::CollectTraskelEnv, [](schema::Collector& c) { c.Global = true; });

// The Kubernetes metadata collectors of the virtual host kube-metadata: their
// collect functions come from the resource graph (InitKubeCollectors).
namespace {
// Creates a row without a collect function, which InitKubeCollectors supplies later. The
// KubeMetadata flag keeps the row out of the plain registry and puts its ID into the set returned
// by GetMetadataCollectors.
schema::Collector KubeRow(std::string id, std::string description) {
  schema::Collector c;
  c.ID = std::move(id);
  c.Description = std::move(description);
  c.ValidForPreinstall = true;
  c.KubeMetadata = true;
  return RegisterCollector(std::move(c));
}
// Derives ID and description from the kind. ShowInit computes the ID with the same function, which
// is what lets the row and its initializer find each other.
schema::Collector ShowRow(const ::traskel::model::kube::graph::Kind& k) {
  return KubeRow(kube::KubeMetadataKindCollectorID(k), kube::KubeMetadataKindCollectorDescription(k));
}
// Registers the function that will turn a graph into the collect function for this kind. The
// lambda captures the kind by value because it is stored and called long after the reference
// parameter has gone.
KubeCollectorInitializer ShowInit(const ::traskel::model::kube::graph::Kind& k) {
  return RegisterKubeCollectorInitializer(
      kube::KubeMetadataKindCollectorID(k),
      [k](const ::traskel::model::kube::graph::Graph& g) { return kube::ShowCollect(k, g); });
}
}  // namespace

// Pod logs are not a resource kind, so the row and its initializer are written out by hand and
// tied together by kPodLogsID.
const schema::Collector PodLogsCollector = KubeRow(kube::kPodLogsID, kube::PodLogsDescription("dravikTracelogs"));
const KubeCollectorInitializer PodLogsCollectorInitializer = RegisterKubeCollectorInitializer(
    kube::kPodLogsID, [](const ::traskel::model::kube::graph::Graph& g) { return kube::PodLogsCollect(g); });
// From here on each kind needs a pair of constants, a row and an initializer. A row without its
// initializer would appear in the registry but never receive a collect function; an initializer
// without its row would be skipped. Listing a kind twice fails the uniqueness check at start-up.
const schema::Collector ShowCronJobsCollector = ShowRow(::traskel::model::kube::graph::kind::CronJob);
const KubeCollectorInitializer ShowCronJobsCollectorInitializer =
    ShowInit(::traskel::model::kube::graph::kind::CronJob);
const schema::Collector ShowDeploymentsCollector = ShowRow(::traskel::model::kube::graph::kind::Deployment);
const KubeCollectorInitializer ShowDeploymentsCollectorInitializer =
    ShowInit(::traskel::model::kube::graph::kind::Deployment);
const schema::Collector ShowKubeDravikClustersCollector = ShowRow(::traskel::model::kube::graph::kind::DravikCluster);
const KubeCollectorInitializer ShowKubeDravikClustersCollectorInitializer =
    ShowInit(::traskel::model::kube::graph::kind::DravikCluster);
const schema::Collector ShowPodsCollector = ShowRow(::traskel::model::kube::graph::kind::Pod);
const KubeCollectorInitializer ShowPodsCollectorInitializer = ShowInit(::traskel::model::kube::graph::kind::Pod);
// Volume claims and the volumes themselves are separate kinds with separate IDs, so each has its
// own pair.
const schema::Collector ShowPVCsCollector = ShowRow(::traskel::model::kube::graph::kind::PersistentVolumeClaim);
const KubeCollectorInitializer ShowPVCsCollectorInitializer =
    ShowInit(::traskel::model::kube::graph::kind::PersistentVolumeClaim);
const schema::Collector ShowPVsCollector = ShowRow(::traskel::model::kube::graph::kind::PersistentVolume);
const KubeCollectorInitializer ShowPVsCollectorInitializer =
    ShowInit(::traskel::model::kube::graph::kind::PersistentVolume);
const schema::Collector ShowReplicaSetsCollector = ShowRow(::traskel::model::kube::graph::kind::ReplicaSet);
const KubeCollectorInitializer ShowReplicaSetsCollectorInitializer =
    ShowInit(::traskel::model::kube::graph::kind::ReplicaSet);
const schema::Collector ShowServicesCollector = ShowRow(::traskel::model::kube::graph::kind::Service);
const KubeCollectorInitializer ShowServicesCollectorInitializer =
    ShowInit(::traskel::model::kube::graph::kind::Service);
const schema::Collector ShowStatefulSetsCollector = ShowRow(::traskel::model::kube::graph::kind::StatefulSet);
const KubeCollectorInitializer ShowStatefulSetsCollectorInitializer =
    ShowInit(::traskel::model::kube::graph::kind::StatefulSet);
const schema::Collector ShowJorvinAPITokenGroupsCollector =
    ShowRow(::traskel::model::kube::graph::kind::JorvinAPITokenGroup);
const KubeCollectorInitializer ShowJorvinAPITokenGroupsCollectorInitializer =
    ShowInit(::traskel::model::kube::graph::kind::JorvinAPITokenGroup);
const schema::Collector ShowKubeJorvinClustersCollector = ShowRow(::traskel::model::kube::graph::kind::JorvinCluster);
const KubeCollectorInitializer ShowKubeJorvinClustersCollectorInitializer =
    ShowInit(::traskel::model::kube::graph::kind::JorvinCluster);
// The constant shortens the name, but the ID is derived from the kind JorvinDatabaseReplica, so
// renaming the constant has no effect on reports.
const schema::Collector ShowJorvinDBReplicasCollector =
    ShowRow(::traskel::model::kube::graph::kind::JorvinDatabaseReplica);
const KubeCollectorInitializer ShowJorvinDBReplicasCollectorInitializer =
    ShowInit(::traskel::model::kube::graph::kind::JorvinDatabaseReplica);
const schema::Collector ShowJorvinDBsCollector = ShowRow(::traskel::model::kube::graph::kind::JorvinDatabase);
const KubeCollectorInitializer ShowJorvinDBsCollectorInitializer =
    ShowInit(::traskel::model::kube::graph::kind::JorvinDatabase);
// A further kind is added in the same way as this pair, with both constants naming the same kind,
// since a mismatch would leave the row without a collect function.
const schema::Collector ShowJorvinSitesCollector = ShowRow(::traskel::model::kube::graph::kind::JorvinSite);
const KubeCollectorInitializer ShowJorvinSitesCollectorInitializer =
    ShowInit(::traskel::model::kube::graph::kind::JorvinSite);

}  // namespace traskel::ops::report::collectors
