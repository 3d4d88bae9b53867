// The host and operating-system collectors with collect functions of their
// own, their data records and the readers that checkers use.
//
// Collect functions that run commands gather the commands' standard error
// in one entry "<id>_stderr"; problems become the record's "error" text
// unless a collector names its own failures.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/core/json.h"
#include "ops/report/collectors/helpers/readers.h"
#include "ops/report/schema/schema.h"

namespace traskel::ops::report::collectors {

using helpers::StatusRead;

// CPU and memory.
struct CPUPowerSaveInfo {
  // The quoted names beside the fields are the record's JSON keys. ToJson writes them and
  // UnmarshalJSON looks for them, so a key has to change in both or the value is lost between
  // collector and reader.
  std::string CPU;            // "cpu"
  bool PowerSave = false;     // "powerSave"
  // Concerns this one CPU; a problem with the whole collection goes to CPUFreqInfo's Err.
  std::string Err;            // "error"
  bool Unrecognized = false;  // "unrecognized"
};
// Collected by CollectCPUFreqInfo and returned by CPUFreqInfoReader. The flags default to false,
// so look at Err before taking a false as a finding.
struct CPUFreqInfo {
  bool PowerSaveUnrecognized = false;  // "powerSaveUnrecognized"
  bool Unrecognized = false;           // "unrecognized"
  bool IntelPStateTurbo = false;       // "intelPstateTurbo"
  bool AcpiCPUFreqBoost = false;       // "acpiCpuFreqBoost"
  // The key "powerSave" occurs at two levels: here it is a list, inside each element a boolean.
  std::vector<CPUPowerSaveInfo> PowerSave;  // "powerSave"
  std::string Err;                          // "error"
};
// The type's spelling is used by its ToJson, UnmarshalJSON and reader declarations, so a rename
// has to cover them together.
struct CPUMemodyBandwidth {
  // This key starts with a capital letter, unlike its neighbours; it must be written and read
  // exactly so.
  double LatencyNS = 0;     // "LatencyNS"
  double BandwidthMPS = 0;  // "bandwidthMPS"
  std::string Err;          // "error"
};
// false is also the default, so it means "off" only when Err is empty.
struct CPUThreadingInfo {
  bool HyperThreadingEnabled = false;  // "hyperThreadingEnabled"
  std::string Err;                     // "error"
};
// Has no JSON keys and no Err: FreeReader fills it from stored output and reports failures through
// its Result.
struct Mem {
  int64_t Total = 0, Used = 0, Free = 0, Shared = 0, BuffCache = 0, Available = 0;
};
struct Swap {
  int64_t Total = 0, Used = 0, Free = 0;
};
// The node's number is not kept here; it is the key of the map that the numactl readers return.
struct NumaNodeInfo {
  std::vector<int64_t> Cpus;
  int64_t Size = 0;
  int64_t Free = 0;
};

// Disks and filesystems.
struct DiskBandwidth {
  // A speed of 0 is the default as well as a possible value; Err tells a failed measurement from a
  // slow disk.
  double ReadSpeed = 0;      // "readSpeed"
  double WriteSpeed = 0;     // "writeSpeed"
  double SyncReadSpeed = 0;  // "syncReadSpeed"
  std::string Err;           // "error"
};
// Errors exist at three levels, partition, disk and whole structure, so one unreadable partition
// need not cost the others. A reader of these records has to look at all three.
struct PartitionInfo {
  std::string Name;   // "name"
  // Stays 0 when nothing was read, so check Err before judging alignment or position from it.
  int64_t Start = 0;  // "start"
  std::string Err;    // "error"
};
struct DiskInfo {
  std::string Name;                       // "name"
  std::vector<PartitionInfo> Partitions;  // "partitions"
  std::string Err;                        // "error"
};
struct DisksStructure {
  // The key is spelled "discs" although the types say Disk; stored records depend on that
  // spelling.
  std::vector<DiskInfo> Discs;  // "discs"
  std::string Err;              // "error"
};
// One row of df output as ParseDf returns it. It has no Err of its own, because a failed parse
// fails the whole Result.
struct DfInfo {
  std::string Filesystem;
  double Size = 0, Used = 0, Avail = 0;
  // Percentages are kept as whole unsigned numbers, while the sizes above are doubles.
  uint32_t UsePercent = 0, IUsePercent = 0;
  std::string MountedOn;
};
struct MountInfo {
  // Options stays one unsplit string; code that looks for a single option has to take it apart
  // itself.
  std::string Filesystem, MountedOn, Type, Options;
};
// Inherits from std::vector, so it can be looped over and indexed like a plain list. The vector
// has no virtual destructor: never delete a Mounts through a pointer to its base.
struct Mounts : std::vector<MountInfo> {
  // The file system that holds `path`; a relative path gets the "/" entry.
  MountInfo FindForPath(const std::string& path) const;
};

// Kernel, processes and services.
struct ChronydStatus {
  bool Enabled = false;  // "enabled"
  std::string Err;       // "error"
};
// Port 0 is the default, meaning that no port was filled in.
struct SSHCredentials {
  int Port = 0;
  std::string Username, Host, IdentityFile;
};
// Has no error field, so a failure to learn about a host cannot be stored in its record.
struct Host {
  std::string HostName;                       // "host"
  bool Localhost = false;                     // "localHost"
  // An absent value means no credentials at all, which differs from a value whose strings are
  // empty.
  std::optional<SSHCredentials> Credentials;  // "credentials"
  std::string DravikCtlPath;                  // "dravikCtlPath"
  std::string DravikConfigFile;               // "dravikConfigFile"
  std::string TarInstallDir;                  // "tarInstallDir"
  std::string TarInstallState;                // "tarInstallState"
};
struct NodeProcesses {
  // 0 is the default for both ids, so it marks an id that was not filled in.
  int64_t Pid = 0;   // "pid"
  int64_t DPid = 0;  // "dpid"
};
// The map is ordered by its string key, so the same nodes come out in the same order on each run.
struct NodeToPIDMapping {
  std::map<std::string, NodeProcesses> Nodes;  // "nodes"
  std::string Err;                             // "error"
};

// Control groups.
struct ProcessCGroups {
  // Maps one string to another for a single process, without the version or path handling of
  // CGroupData.
  std::map<std::string, std::string> CGroups;  // "cgroups_data"
};
struct NodeToCGroupMapping {
  // Two levels of maps lead to a process's groups: the outer key selects the node, the inner one
  // the entry within it, as in Nodes[a][b].CGroups.
  std::map<std::string, std::map<std::string, ProcessCGroups>> Nodes;  // "nodes"
  std::string Err;                                                     // "error"
};
// One parsed group. Path is not yet the directory of the group's files; GetPathToCGroupFiles
// derives that from the group and the file system.
struct CGroupData {
  int Version = 1;
  std::string Name;
  std::string Path;
};

// Overload resolution picks the function by record type. A new record needs an overload here, and
// one of UnmarshalJSON below if a reader is to give it back.
base::core::Json ToJson(const CPUFreqInfo& r);
base::core::Json ToJson(const CPUMemodyBandwidth& r);
base::core::Json ToJson(const CPUThreadingInfo& r);
base::core::Json ToJson(const DiskBandwidth& r);
base::core::Json ToJson(const DisksStructure& r);
base::core::Json ToJson(const ChronydStatus& r);
// The hosts are written as one list, so this overload takes the vector and not a single Host.
base::core::Json ToJson(const std::vector<Host>& r);
base::core::Json ToJson(const NodeToPIDMapping& r);
base::core::Json ToJson(const NodeToCGroupMapping& r);
// Fills the record behind the pointer and reports problems through the returned Error. The caller
// owns the record and should test the error before using it.
base::core::Error UnmarshalJSON(const base::core::Json& j, CPUFreqInfo* r);
base::core::Error UnmarshalJSON(const base::core::Json& j, CPUMemodyBandwidth* r);
base::core::Error UnmarshalJSON(const base::core::Json& j, CPUThreadingInfo* r);
base::core::Error UnmarshalJSON(const base::core::Json& j, DiskBandwidth* r);
base::core::Error UnmarshalJSON(const base::core::Json& j, DisksStructure* r);
base::core::Error UnmarshalJSON(const base::core::Json& j, ChronydStatus* r);
base::core::Error UnmarshalJSON(const base::core::Json& j, NodeToCGroupMapping* r);

// Collect functions.
schema::CollectResult CollectCPUFreqInfo(const base::core::ContextPtr&, const schema::CollectorEnv&,
                                         const schema::OptValues&);
// The collect functions share one parameter list, context, environment and options, so that each
// can serve as a collector's Collect, which is called with those three arguments.
schema::CollectResult CollectCPUMemoryBandwidth(const base::core::ContextPtr&, const schema::CollectorEnv&,
                                                const schema::OptValues&);
schema::CollectResult CollectCPUThreadingInfo(const base::core::ContextPtr&, const schema::CollectorEnv&,
                                              const schema::OptValues&);
schema::CollectResult CollectTransparentHugepage(const base::core::ContextPtr&, const schema::CollectorEnv&,
                                                 const schema::OptValues&);
// DiskStressArgs builds the command line of a measuring run and BandwidthFromResult reads the
// figure from its output.
schema::CollectResult CollectDiskBandwidth(const base::core::ContextPtr&, const schema::CollectorEnv&,
                                           const schema::OptValues&);
schema::CollectResult CollectPartitionsStart(const base::core::ContextPtr&, const schema::CollectorEnv&,
                                             const schema::OptValues&);
schema::CollectResult CollectChronydStatus(const base::core::ContextPtr&, const schema::CollectorEnv&,
                                           const schema::OptValues&);
schema::CollectResult CollectEthtool(const base::core::ContextPtr&, const schema::CollectorEnv&,
                                     const schema::OptValues&);
schema::CollectResult CollectHosts(const base::core::ContextPtr&, const schema::CollectorEnv&,
                                   const schema::OptValues&);
schema::CollectResult CollectOSRelease(const base::core::ContextPtr&, const schema::CollectorEnv&,
                                       const schema::OptValues&);
schema::CollectResult CollectProc(const base::core::ContextPtr&, const schema::CollectorEnv&, const schema::OptValues&);
schema::CollectResult CollectProcFs(const base::core::ContextPtr&, const schema::CollectorEnv&,
                                    const schema::OptValues&);
schema::CollectResult CollectProcessFiles(const base::core::ContextPtr&, const schema::CollectorEnv&,
                                          const schema::OptValues&);
schema::CollectResult CollectPsutil(const base::core::ContextPtr&, const schema::CollectorEnv&,
                                    const schema::OptValues&);
schema::CollectResult CollectSecurityLimits(const base::core::ContextPtr&, const schema::CollectorEnv&,
                                            const schema::OptValues&);
// Its NodeToCGroupMapping record comes back through CGroupInfoStatusReader.
schema::CollectResult CollectCGroupInfo(const base::core::ContextPtr&, const schema::CollectorEnv&,
                                        const schema::OptValues&);

// Readers.
helpers::StatusRead<CPUFreqInfo> CPUFreqInfoReader(schema::ReportReader& report, const std::string& host);
// The StatusRead readers match the records that have an UnmarshalJSON overload. Readers of text or
// stored files return a Result instead.
helpers::StatusRead<CPUMemodyBandwidth> CPUMemoryBandwidthReader(schema::ReportReader& report, const std::string& host);
helpers::StatusRead<CPUThreadingInfo> CPUThreadingInfoReader(schema::ReportReader& report, const std::string& host);
helpers::StatusRead<DiskBandwidth> DiskBandwidthReader(schema::ReportReader& report, const std::string& host);
// Returns the whole DisksStructure, with partitions nested in their disks, and not a flat list of
// partitions.
helpers::StatusRead<DisksStructure> PartitionsInfoReader(schema::ReportReader& report, const std::string& host);
helpers::StatusRead<ChronydStatus> ChronydStatusReader(schema::ReportReader& report, const std::string& host);
helpers::StatusRead<NodeToCGroupMapping> CGroupInfoStatusReader(schema::ReportReader& report, const std::string& host);

// Lets one read return memory and swap together, so both describe the same moment.
struct FreeRead {
  Mem Memory;
  Swap SwapSpace;
};
// Yields both parts or an error.
base::core::Result<FreeRead> FreeReader(schema::ReportReader& report, const std::string& host);
// The key is the node number. A map, unlike a vector, leaves room for gaps in the numbering and is
// walked in ascending order.
base::core::Result<std::map<int, NumaNodeInfo>> NumactlNodesReader(schema::ReportReader& report,
                                                                   const std::string& host);
// The parsing step on its own, so it can be run on a literal text without a report.
base::core::Result<std::map<int, NumaNodeInfo>> NumactlNodesReaderFromString(const std::string& text);
base::core::Result<int64_t> ParseSize(const std::string& text);
base::core::Result<std::vector<int64_t>> ParseIntArray(const std::string& text);
base::core::Result<std::vector<schema::FileInfo>> TransparentHugepageReader(schema::ReportReader& report,
                                                                            const std::string& host);
// Picks a single entry by name, where the reader above returns the list.
base::core::Result<schema::FileInfo> TransparentHugepageFileReader(schema::ReportReader& report,
                                                                   const std::string& host, const std::string& name);

// Takes the collector as an argument, so the same parsing serves any collector that stores df
// output; MountReader has no such parameter.
base::core::Result<std::vector<DfInfo>> DFReader(const schema::Collector& collector, schema::ReportReader& report,
                                                 const std::string& host);
base::core::Result<Mounts> MountReader(schema::ReportReader& report, const std::string& host);
// A failed read is an error and not false, so test ok() before looking at the value.
base::core::Result<bool> HostDiskTypeReader(schema::ReportReader& report, const std::string& host);
base::core::Result<std::vector<DfInfo>> ParseDf(const std::string& text);
base::core::Result<Mounts> ParseMounts(const std::string& text);
// The operations-per-second field of the measuring program's metrics line.
base::core::Result<double> BandwidthFromResult(const std::string& text);
// The arguments of one disk measuring run with the given hdd options, for a
// host whose measuring program starts `workers` workers (one per online CPU).
std::vector<std::string> DiskStressArgs(const std::string& options, int64_t workers);

base::core::Result<std::vector<schema::FileInfo>> OSReleaseReader(schema::ReportReader& report,
                                                                  const std::string& host);
base::core::Result<schema::FileInfo> OSReleaseFileReader(schema::ReportReader& report, const std::string& host,
                                                         const std::string& name);
base::core::Result<std::vector<schema::FileInfo>> ProcReader(schema::ReportReader& report, const std::string& host);
base::core::Result<schema::FileInfo> ProcFileReader(schema::ReportReader& report, const std::string& host,
                                                    const std::string& name);
// The result is one unsigned number, so a setting whose value is text, negative or a list does not
// fit; ParseSysctl keeps the values as strings.
base::core::Result<uint64_t> SysctlReader(schema::ReportReader& report, const std::string& host,
                                          const std::string& setting);
// Returns a plain map, so it has no way to report a bad line, and a setting can appear once in the
// result.
std::map<std::string, std::string> ParseSysctl(const std::string& text);

// The groups of one process's cgroup list, and the errors of its lines.
struct ParsedCGroups {
  // Groups and errors are returned side by side, so a bad line does not discard the groups read
  // from the others.
  std::vector<CGroupData> Groups;
  std::vector<base::core::Error> Errors;
};
// There is no Result to test: a caller that ignores Errors will take a partly parsed list for a
// complete one.
ParsedCGroups ParseCGroupsDataFromDescription(const std::vector<std::string>& lines,
                                              const std::string& node_id, const std::string& label);
// The directory that holds a group's files.
std::string GetPathToCGroupFiles(const CGroupData& group, base::fs::Fs& fs);

}  // namespace traskel::ops::report::collectors
