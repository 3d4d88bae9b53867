// Kernel, process and service collectors and their readers.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/errors.h"
#include "base/core/textcompat.h"
#include "base/fs/fs.h"
#include "base/io/api.h"
#include "db/dravikctl/client/client.h"
#include "fleet/system/host.h"
#include "model/config/state.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/collectors/helpers/shell.h"
#include "ops/report/collectors/helpers/text.h"
#include "ops/report/collectors/host.h"
#include "ops/report/collectors/hoststat.h"

namespace traskel::ops::report::collectors {
namespace {

using helpers::ExecCmd;

// Output is allocated up front, so collectors can add files to it straight away. A collector that
// fails later sets Err on the same result and returns it with the files gathered so far.
schema::CollectResult NewResult() {
  schema::CollectResult result;
  result.Output = std::make_unique<schema::CollectorOutput>();
  return result;
}

// Files of /proc/<pid> that never enter a report: the program and the page
// map cannot be read as files, and the environment (passwords and keys given
// to the server) and the memory image hold secrets.
bool LeftOutOfProcessFiles(const std::string& name) {
  // The names are compared whole, and the caller passes the entries directly under /proc/<pid>.
  // cmdline is not listed here: CollectProcessFiles keeps it, but masks it first.
  return name == "exe" || name == "pagemap" || name == "environ" || name == "mem";
}

}  // namespace

// Finds out whether a chrony daemon runs by asking systemctl, or ps where systemctl is not
// available. A failed probe goes into the data's own Err and not into the result's, so the
// collector still delivers a record.
schema::CollectResult CollectChronydStatus(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                           const schema::OptValues&) {
  std::string stderr_content;
  ChronydStatus data;
  // If the lookup itself fails, neither program is run and the record carries just that error.
  auto with_systemctl = helpers::IsCommandAvailable(ctx, env.Exec, "systemctl");
  if (!with_systemctl.ok()) {
    data.Err = with_systemctl.error().Message();
  } else {
    // Only a probe that succeeds says the service runs; "not active" (3 for
    // systemctl, 1 for ps) is no error, any other failure is recorded.
    std::string program = *with_systemctl ? "systemctl" : "ps";
    // The exit code that means "not running" depends on the program, so it has to be chosen
    // together with it. With systemctl a code of 3 is an ordinary answer, while a code of 1 is
    // recorded as an error.
    base::proc::ExitCode inactive = *with_systemctl ? 3 : 1;
    // The service is called chronyd on some distributions and chrony on others. One hit is enough:
    // Enabled is set by either name and not cleared by the other. If both probes fail, the second
    // message replaces the first.
    for (const char* name : {"chronyd", "chrony"}) {
      std::vector<std::string> args = *with_systemctl ? std::vector<std::string>{"is-active", name}
                                                      : std::vector<std::string>{"--no-headers", "-C", name};
      auto run = helpers::ExecCmd(ctx, env.Exec, stderr_content, program, args);
      if (run.Err && run.Code != inactive) data.Err = run.Err.Message();
      // Both tests are needed, as a run can carry an error without a telling exit code.
      if (run.Code == 0 && run.Err.ok()) data.Enabled = true;
    }
  }
  schema::CollectResult result = NewResult();
  result.Output->Data = ToJson(data);
  helpers::AddStderrEntry(*result.Output, "chronydStatus", stderr_content);
  return result;
}

// Runs ethtool once per network interface and stores two entries for each, <name>_stdout and
// <name>_stderr. Failing to list the interfaces fails the collector, but a failing run touches
// just its own interface's entries.
schema::CollectResult CollectEthtool(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                     const schema::OptValues&) {
  schema::CollectResult result = NewResult();
  auto interfaces = hoststat::NetInterfaces(*env.Fs);
  if (!interfaces.ok()) {
    result.Err = interfaces.error();
    return result;
  }
  auto found = helpers::LookUp(*env.Fs, "ethtool", helpers::SbinDirs());
  // When the lookup finds nothing the bare name is used, so the failure to start shows up in each
  // interface's _stderr entry instead of ending the collector.
  const std::string program = found.ok() ? *found : "ethtool";
  // An interface's answer is a few KiB; every interface's is kept until the
  // collector ends, so each is held to a bound of its own well below a
  // command collector's.
  constexpr size_t kAnswerLimit = size_t{1} << 20;
  // The bounds work out as 1 << 20 = 1048576 bytes (1 MiB) for the answer and 64 << 10 = 65536
  // bytes (64 KiB) for the error text, both per interface.
  constexpr size_t kErrorLimit = size_t{64} << 10;
  for (const std::string& name : *interfaces) {
    helpers::CommandRun ran =
        helpers::RunCommand(ctx, env.Exec, program, {name}, {}, helpers::kCommandTimeout, kAnswerLimit, kErrorLimit);
    // An empty answer is stored as an entry with a null body, so readers of these files must
    // expect one. The condition is evaluated before the move, so the string is still whole when it
    // is tested.
    result.Output->Files.push_back(
        {name + "_stdout", {}, "", ran.Stdout.empty() ? nullptr : schema::NewBytesBody(std::move(ran.Stdout))});
    // The run's error is attached to this entry and not to _stdout, so output printed before a
    // failure stays readable as a normal file.
    result.Output->Files.push_back({name + "_stderr",
                                    {},
                                    ran.Run.ok() ? "" : ran.Run.err.Message(),
                                    ran.Stderr.empty() ? nullptr : schema::NewBytesBody(std::move(ran.Stderr))});
  }
  return result;
}

// Copies the known hosts into plain records. Without a state the list is empty, yet Data is still
// set, so a reader sees "no hosts" and not a missing collector.
schema::CollectResult CollectHosts(const base::core::ContextPtr&, const schema::CollectorEnv& env,
                                   const schema::OptValues&) {
  std::vector<Host> hosts;
  if (env.State != nullptr) {
    for (const fleet::system::HostPtr& h : env.State->Read()) {
      Host record{.HostName = h->Hostname(),
                  .Localhost = h->IsLocal(),
                  .DravikCtlPath = h->DravikctlPath(),
                  .DravikConfigFile = h->DravikctlConfigPath(),
                  .TarInstallDir = h->TarInstallDir(),
                  .TarInstallState = h->TarInstallState()};
      // Credentials may be null, for instance for a host reached without SSH; the record's field
      // then keeps its default. The record takes the identity file's path, not the key in it.
      if (const fleet::system::Credentials* c = h->Credentials()) {
        record.Credentials = SSHCredentials{c->Port, c->Username, c->Host, c->IdentityFile};
      }
      hosts.push_back(std::move(record));
    }
  }
  schema::CollectResult result = NewResult();
  result.Output->Data = ToJson(hosts);
  return result;
}

// Adds both files under their bare names. A file that cannot be read becomes an entry carrying its
// error and does not fail the collector, so hosts with just one of the two still report.
schema::CollectResult CollectOSRelease(const base::core::ContextPtr&, const schema::CollectorEnv& env,
                                       const schema::OptValues&) {
  schema::CollectResult result = NewResult();
  for (const char* name : {"system-release-cpe", "os-release"}) {
    result.Output->AddFileReadOnce(*env.Fs, base::fs::Join("/etc", name), name);
  }
  return result;
}

schema::CollectResult CollectProc(const base::core::ContextPtr&, const schema::CollectorEnv& env,
                                  const schema::OptValues&) {
  schema::CollectResult result = NewResult();
  // Each name is both the path below /proc and the entry's name in the report, so
  // sys/net/core/wmem_max keeps its directories. ProcFileReader looks entries up by these names,
  // and a test fixes their number and order; change them together.
  for (const char* name : {"cmdline", "cpuinfo", "diskstats", "interrupts", "mdstat", "meminfo", "modules",
                           "mounts", "net/netstat", "self/limits", "self/mountinfo", "softirqs", "stat", "swaps",
                           "uptime", "version", "vmstat", "sys/net/core/wmem_max", "sys/net/core/rmem_max"}) {
    result.Output->AddFileReadOnce(*env.Fs, base::fs::Join("/proc", name), name);
  }
  return result;
}

schema::CollectResult CollectProcFs(const base::core::ContextPtr&, const schema::CollectorEnv& env,
                                    const schema::OptValues&) {
  schema::CollectResult result = NewResult();
  // /proc/fs/<type>/<device>/<name>, in lexical order of type and device.
  auto types = env.Fs->ReadDir("/proc/fs");
  // The name is the outer loop, so the report holds every info file first, then the options files,
  // then the es_shrinker_info files. The device directories are therefore listed again for each
  // name.
  for (const char* name : {"info", "options", "es_shrinker_info"}) {
    // No readable /proc/fs means an empty result and not an error.
    if (!types.ok()) break;
    for (const auto& type : *types) {
      std::string type_dir = base::fs::Join("/proc/fs", type.name);
      auto devices = env.Fs->ReadDir(type_dir);
      // Plain files directly under /proc/fs cannot be listed as directories and are passed over
      // here.
      if (!devices.ok()) continue;
      for (const auto& device : *devices) {
        std::string source = base::fs::Join(base::fs::Join(type_dir, device.name), name);
        // Few file systems offer all three names, so absent ones are skipped before the add, which
        // would otherwise record a read error for each.
        if (!env.Fs->Lstat(source).ok()) continue;
        // The prefix is cut off to give the entry its name: /proc/fs/ext4/sda1/options is stored
        // as ext4/sda1/options.
        result.Output->AddFileReadOnce(*env.Fs, source, source.substr(std::string("/proc/fs/").size()));
      }
    }
  }
  return result;
}

// Stores the /proc/<pid> files of both processes of each node, plus a map from node to its two
// process ids. Errors are gathered and put into the data as one message, so a node or process that
// fails does not stop the others.
schema::CollectResult CollectProcessFiles(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                          const schema::OptValues&) {
  schema::CollectResult result = NewResult();
  NodeToPIDMapping data;
  std::vector<base::core::Error> errors;
  auto nodes = env.Ctl->ListNodes(ctx);
  if (!nodes.ok()) {
    errors.push_back(base::core::Wrap(nodes.error(), "Cannot get list of nodes from dravikctl"));
  } else {
    for (const auto& node : *nodes) {
      auto props = env.Ctl->DescribeNode(ctx, {.DravikID = node.DravikID});
      if (!props.ok()) {
        errors.push_back(base::core::Wrapf(props.error(), "Cannot get properties for node {}", node.DravikID));
        continue;
      }
      // Recorded before any file is read, so the mapping survives even when a process directory
      // cannot be listed.
      data.Nodes[node.DravikID] = {props->Pid, props->DPid};
      for (int64_t pid : {props->DPid, props->Pid}) {
        std::string number = std::to_string(pid);
        std::string dir = base::fs::Join("/proc", number);
        auto entries = env.Fs->ReadDir(dir);
        if (!entries.ok()) {
          errors.push_back(base::core::Wrapf(entries.error(), "Cannot list files for PID {}", number));
          continue;
        }
        for (const auto& entry : *entries) {
          if (LeftOutOfProcessFiles(entry.name)) continue;
          // The process id prefixes the entry's name, as in 4711/status, which keeps the files of
          // different processes apart.
          result.Output->AddFileReadOnce(*env.Fs, base::fs::Join(dir, entry.name), base::fs::Join(number, entry.name));
          // The server's arguments may hold a password.
          if (entry.name == "cmdline") {
            // This relies on the add having just appended the cmdline entry, so that back() is
            // that entry. Nothing may be added between the two steps, or the wrong file would be
            // masked and the arguments would stay readable.
            result.Output->Files.back() = helpers::MaskCommandLines()(std::move(result.Output->Files.back()));
          }
        }
      }
    }
  }
  if (!errors.empty()) data.Err = base::core::Combine(errors).Message();
  result.Output->Data = ToJson(data);
  return result;
}

// Gathers memory, processor and disk figures into one object. A reading that fails is logged, if
// there is a logger, and leaves null or 0 under its key, so all five keys are present in every
// result.
schema::CollectResult CollectPsutil(const base::core::ContextPtr&, const schema::CollectorEnv& env,
                                    const schema::OptValues&) {
  auto log = [&](const base::core::Error& err) {
    if (env.Logger != nullptr) env.Logger->Logf("{}", err.Message());
  };
  base::core::Json data = base::core::Json::object();
  auto memory = hoststat::VirtualMemory(*env.Fs);
  if (!memory.ok()) log(memory.error());
  data["virtualMemory"] = memory.ok() ? *memory : base::core::Json(nullptr);
  auto physical = hoststat::PhysicalCores(*env.Fs);
  if (!physical.ok()) log(physical.error());
  data["numPhysicalCpus"] = physical.value_or(0);
  auto logical = hoststat::LogicalCpus(*env.Fs);
  if (!logical.ok()) log(logical.error());
  data["numLogicalCpus"] = logical.value_or(0);
  auto first = hoststat::DiskIOCounters(*env.Fs);
  if (!first.ok()) log(first.error());
  // The disk counters only ever add up, so one sample says little. Two samples about a second
  // apart let a reader take the difference as a rate: 500 reads, then 620, is roughly 120 per
  // second. The collector blocks for that second.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto second = hoststat::DiskIOCounters(*env.Fs);
  if (!second.ok()) log(second.error());
  data["diskIOCounter0"] = first.ok() ? *first : base::core::Json(nullptr);
  data["diskIOCounter1"] = second.ok() ? *second : base::core::Json(nullptr);
  schema::CollectResult result = NewResult();
  result.Output->Data = std::move(data);
  return result;
}

// Stores the configured limits and the limits in force for each running node's process. Unlike
// CollectProcessFiles it stops at the first hard error, returning the files added until then
// together with Err.
schema::CollectResult CollectSecurityLimits(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                            const schema::OptValues&) {
  schema::CollectResult result = NewResult();
  result.Output->AddFile(*env.Fs, "/etc/security/limits.conf", "limits.conf");
  if (base::core::Error err = result.Output->AddAllFilesRecursive(*env.Fs, "/etc/security/limits.d", "limits.d")) {
    result.Err = err;
    return result;
  }
  db::dravikctl::client::ListNodesArgs running{.ProcessState = db::dravik::ProcessState::Running};
  auto nodes = env.Ctl->ListNodes(ctx, &running);
  if (!nodes.ok()) {
    result.Err = nodes.error();
    return result;
  }
  for (const auto& node : *nodes) {
    // Asks for the one property needed here, so the other fields of the answer should not be
    // relied on.
    auto props = env.Ctl->DescribeNode(
        ctx, {.DravikID = node.DravikID, .PropertyWrapper = {.Name = db::dravik::Property::DPid}});
    if (!props.ok()) {
      result.Err = props.error();
      return result;
    }
    // A process id of 0 means there is no process to look at, and /proc/0 does not exist.
    if (props->DPid == 0) continue;
    std::string number = std::to_string(props->DPid);
    std::string source = "/proc/" + number + "/limits";
    auto exists = env.Fs->Stat(source);
    if (!exists.ok()) {
      // The process may have ended since its id was asked for. That is skipped, while any other
      // failure of Stat, such as a denied access, ends the collector.
      if (base::fs::IsNotExist(exists.error())) continue;
      result.Err = exists.error();
      return result;
    }
    result.Output->AddFileReadOnce(*env.Fs, source, "proc/" + number + "/limits");
  }
  return result;
}

base::core::Result<std::vector<schema::FileInfo>> OSReleaseReader(schema::ReportReader& report,
                                                                  const std::string& host) {
  // The readers in this group find entries by the collector's ID, so they work on a stored report
  // and never touch the host's files.
  return helpers::FilesOfCollector(report, host, OSRelease.ID);
}
base::core::Result<schema::FileInfo> OSReleaseFileReader(schema::ReportReader& report, const std::string& host,
                                                         const std::string& name) {
  return helpers::FileOfCollector(report, host, OSRelease.ID, name);
}
base::core::Result<std::vector<schema::FileInfo>> ProcReader(schema::ReportReader& report, const std::string& host) {
  return helpers::FilesOfCollector(report, host, Proc.ID);
}
base::core::Result<schema::FileInfo> ProcFileReader(schema::ReportReader& report, const std::string& host,
                                                    const std::string& name) {
  return helpers::FileOfCollector(report, host, Proc.ID, name);
}

// Turns "name = value" lines into a map. If a name comes twice, the later line wins.
std::map<std::string, std::string> ParseSysctl(const std::string& text) {
  std::map<std::string, std::string> out;
  for (const std::string& line : helpers::SplitLines(text)) {
    std::vector<std::string> pieces = helpers::Split(line, '=');
    // Exactly one '=' is required: "x = a=b" splits into three pieces and is dropped, as is a line
    // without any '='.
    if (pieces.size() != 2) continue;
    out[helpers::Trim(pieces[0], " \t\r\n\v\f")] = helpers::Trim(pieces[1], " \t\r\n\v\f");
  }
  return out;
}

base::core::Result<uint64_t> SysctlReader(schema::ReportReader& report, const std::string& host,
                                          const std::string& setting) {
  // Built on the first call and shared by later ones; the language makes this initialization
  // happen once even with several threads.
  static const helpers::ShellReader reader = helpers::MakeShellReader("sysctl");
  auto out = reader(report, host);
  if (!out.ok()) return out.error();
  auto values = ParseSysctl(out->Stdout);
  auto found = values.find(setting);
  if (found == values.end()) return base::core::Errorf("'{}' not in sysctl", setting);
  // The whole value must be one unsigned integer. "vm.swappiness = 1" gives 1, but a setting with
  // several numbers, such as "4 4 1 7", is an error naming the setting and its value.
  auto number = base::core::ParseUint(found->second);
  if (!number.ok()) {
    return base::core::Wrapf(number.error(), "failed to parse sysctl '{}' value '{}' as integer", setting,
                             found->second);
  }
  return *number;
}

}  // namespace traskel::ops::report::collectors
