#include "ops/report/driver/collect.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <filesystem>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "base/concurrency/worker_pool.h"
#include "base/core/channel.h"
#include "base/core/textcompat.h"
#include "base/io/exit.h"
#include "base/proc/host_queries.h"
#include "base/text/text_format.h"
#include "host/connection/temp_nodes.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/driver/local.h"
#include "ops/report/driver/masking.h"
#include "ops/report/driver/reader.h"
#include "ops/report/driver/remote.h"

namespace traskel::ops::report::driver {
namespace {

constexpr const char* kPartialInfix = ".partial-";

using fleet::system::HostPtr;

struct CollectReport {
  std::string ReportPath;
  HostPtr Host;
  base::core::Error err;
  base::core::Error cerr;
  std::string hostname;
  bool isGlobal = false;
};

std::vector<HostPtr> OnlyVirtual(const std::vector<HostPtr>& hosts, bool is_virtual) {
  std::vector<HostPtr> out;
  for (const HostPtr& h : hosts) {
    if (h->IsVirtual() == is_virtual) out.push_back(h);
  }
  return out;
}

base::core::Result<std::vector<CollectReport>> ResolveReports(base::fs::Fs& fs, const std::string& merge_path,
                                                              const std::vector<HostPtr>& hosts) {
  std::vector<CollectReport> reports;
  if (!merge_path.empty()) {
    auto entries = fs.ReadDir(merge_path);
    if (!entries.ok()) return entries.error();
    for (const auto& e : *entries) reports.push_back(CollectReport{.ReportPath = base::fs::Join(merge_path, e.name)});
    return reports;
  }
  for (const HostPtr& h : hosts) reports.push_back(CollectReport{.Host = h});
  return reports;
}

std::string Absolute(base::io::API& io, const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) {
    io.Debugf("Could not resolve path {}: {}", path, base::core::ErrnoText(errno));
    return path;
  }
  return base::fs::Join(cwd, path);
}

// A failure line; outside text output also one line on standard error, so
// that scripts see which hosts are missing.
// A name read from an archive or a directory as it may be printed: each
// control character written as an escape, so that none starts a line or
// moves the cursor.
std::string Printable(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void FailLine(model::env::Env& tool, const std::string& line, const base::core::Error& err) {
  tool.Io->Fail(line).Ignore();
  base::io::ReportFailureOnStderr(*tool.Io, line, err);
}

// "<dir>/.<name>.partial-<pid>": the archive of this run until it is whole.
std::string PartialPath(const std::string& output_path) {
  return base::fs::Join(base::fs::Dir(output_path),
                        fmt::format(".{}{}{}", base::fs::Base(output_path), kPartialInfix, ::getpid()));
}

// Removes the partial archives for `output_path` that killed runs left: those
// whose process is gone.
void RemoveStalePartials(base::io::API& io, const std::string& output_path) {
  const std::string prefix = "." + base::fs::Base(output_path) + kPartialInfix;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base::fs::Dir(output_path), ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    std::string pid = name.substr(prefix.size());
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    pid_t owner = static_cast<pid_t>(std::stol(pid));
    if (owner == ::getpid() || ::kill(owner, 0) == 0 || errno == EPERM) continue;
    std::error_code rm;
    if (std::filesystem::remove(entry.path(), rm)) io.Debugf("removed the partial archive {} of a run that is gone", entry.path().string());
  }
}

// Writes `text` as the file at `path`, readable by its owner alone: a file
// of that name that was there before loses its wider mode before it gets the
// new text.
base::core::Error WritePrivateFile(base::fs::Fs& fs, const std::string& path, std::string_view text) {
  auto file = fs.OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!file.ok()) return file.error();
  base::core::Error err = fs.Chmod(path, 0600);
  if (!err) err = (*file)->Write(text);
  base::core::Error close_err = (*file)->Close();
  return err ? err : close_err;
}

}  // namespace

std::string ReportName(std::chrono::system_clock::time_point t) {
  std::time_t now = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H%M%S", &local);
  return std::string("report-") + buffer;
}

std::vector<HostPtr> FilterHosts(const std::vector<HostPtr>& hosts, const schema::Registry& registry) {
  base::text::StringSet selected = registry.Selected();
  base::text::StringSet metadata = collectors::GetMetadataCollectors();
  bool other = false;
  bool meta = false;
  for (const std::string& id : selected.Elements()) {
    (metadata.Has(id) ? meta : other) = true;
  }
  if (!other) return OnlyVirtual(hosts, true);
  if (meta) return hosts;
  return OnlyVirtual(hosts, false);
}

base::core::Result<std::vector<HostPtr>> ResolveHosts(model::env::Env& tool, const CollectOptions& options) {
  if (!options.MergePath.empty()) return std::vector<HostPtr>{};
  if (options.Hosts.empty()) return tool.State->Read();
  std::vector<HostPtr> out;
  if (tool.IsKube) {
    std::vector<std::string> left = options.Hosts;
    for (const HostPtr& h : tool.State->Read()) {
      auto it = std::find(left.begin(), left.end(), h->Hostname());
      if (it != left.end() || h->IsVirtual()) out.push_back(h);
      if (it != left.end()) left.erase(it);
    }
    if (!left.empty()) {
      tool.Io
          ->Warn(fmt::format("Failed to discover --host {} (the listed {} will be ignored)", fmt::join(left, ", "),
                             base::text::Pluralize("host", static_cast<long long>(left.size()))))
          .Ignore();
    }
    return out;
  }
  for (const std::string& name : options.Hosts) {
    auto h = tool.Snapshot->LookupHost(name);
    if (!h.ok()) return h.error();
    out.push_back(*h);
  }
  return out;
}

base::core::Result<std::string> CollectFromHost(const base::core::ContextPtr& ctx, model::env::Env& tool,
                                                const CollectOptions& options, const HostPtr& host,
                                                const std::string& executable, const std::string& local_dir) {
  const std::string& here = local_dir.empty() ? options.TempDir : local_dir;
  if (host->IsLocal()) return CollectLocalHelper(ctx, tool, *options.Registry, host, here);
  if (host->IsVirtual()) {
    return CollectKubeMetadataHelper(ctx, tool, *options.Registry, host->Hostname(), here);
  }
  return RunCollectDistributed(ctx, tool, *options.Registry, host, executable, options.TempDir, local_dir);
}

base::core::Result<std::string> Collect(model::env::Env& tool, const CollectOptions& options,
                                        const std::string& executable, bool mask) {
  base::io::API& io = *tool.Io;
  base::fs::Fs& fs = *tool.Fs;
  const schema::Registry& registry = *options.Registry;

  auto resolved = ResolveHosts(tool, options);
  if (!resolved.ok()) return resolved.error();
  std::vector<HostPtr> hosts = FilterHosts(*resolved, registry);
  if (hosts.empty() && options.MergePath.empty()) {
    return base::core::MakeError(
        "No hosts found.\n\nEither configure a cluster using plenk-traskel-config or\nrun 'plenk-report collect-local' "
        "to collect data from the\ncurrent host.\n");
  }
  auto reports = ResolveReports(fs, options.MergePath, hosts);
  if (!reports.ok()) return reports.error();

  auto start = std::chrono::system_clock::now();
  std::string name = ReportName(start);
  std::string output_path = options.OutputPath;
  if (output_path.empty()) output_path = (mask ? "masked-" : "") + name + ".tar.gz";
  // The archive is written under a name of this run beside the output path
  // and takes that path only once it is whole: an interrupted, killed or
  // failed run leaves nothing there that looks like a report. It holds
  // process lists, configuration and logs: for the user alone.
  RemoveStalePartials(io, output_path);
  const std::string partial = PartialPath(output_path);
  auto out = fs.OpenFile(partial, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!out.ok()) return base::core::Wrapf(out.error(), "Could not create output file {}", Absolute(io, output_path));
  struct CloseFile {
    base::fs::Fs& fs;
    base::fs::File& f;
    std::string path;
    bool closed = false, done = false;
    ~CloseFile() {
      if (!closed) f.Close().Ignore();
      if (!done) fs.Remove(path).Ignore();
    }
  } close_out{fs, **out, partial};

  ReportIndex index;
  index.GeneratedBy = MakeGeneratedByDistributed(registry, output_path, hosts, tool.IsKube);
  index.Timestamp = start;
  index.TraskelVersion = tool.Version;

  auto temp = host::connection::CreateLocalTempDir(fs, options.TempDir, "plenk-report");
  if (!temp.ok()) return temp.error();
  struct RemoveDir {
    base::fs::Fs& fs;
    std::string dir;
    ~RemoveDir() { fs.RemoveAll(dir).Ignore(); }
  } remove_temp{fs, *temp};
  std::string report_dir = base::fs::Join(*temp, name);
  if (base::core::Error err = fs.Mkdir(report_dir, 0755)) return err;

  // The units, in entry order, the global one right after the first.
  bool live = options.MergePath.empty();
  std::vector<CollectReport> queued;
  for (size_t i = 0; i < reports->size(); ++i) {
    queued.push_back((*reports)[i]);
    if (i == 0 && live && !registry.ExcludeGlobal) queued.push_back(CollectReport{.isGlobal = true});
  }
  io.Spin(fmt::format("Collecting report for {} hosts", hosts.size())).Ignore();

  auto channel = std::make_shared<base::core::Channel<CollectReport>>(0);
  std::vector<base::concurrency::ParallelWorkUnit> units;
  for (const CollectReport& entry : queued) {
    // Every file this run makes here lies in its own temporary directory,
    // which goes with the run.
    units.push_back([&tool, &options, &executable, channel, entry, scratch = *temp](const base::core::ContextPtr& ctx) {
      CollectReport r = entry;
      if (r.ReportPath.empty() && !r.isGlobal && !IsPlainName(r.Host->Hostname())) {
        // The host's name is its directory in the report: a name that is
        // not one plain segment fails this host only, before anything runs.
        r.hostname = r.Host->Hostname();
        r.err =
            base::core::Errorf("the name {} cannot be a directory of the report: it holds \"/\" or is \".\" or \"..\"",
                               base::core::Quote(r.hostname));
        channel->Send(std::move(r));
        return;
      }
      if (r.ReportPath.empty()) {
        base::core::Result<std::string> path = r.isGlobal
                                                   ? CollectGlobal(ctx, tool, *options.Registry, scratch)
                                                   : CollectFromHost(ctx, tool, options, r.Host, executable, scratch);
        if (!r.isGlobal) r.hostname = r.Host->Hostname();
        if (path.ok()) {
          r.ReportPath = *path;
        } else {
          r.err = path.error();
          auto failed = CollectError(ctx, tool, r.hostname, scratch, r.err, r.isGlobal);
          if (failed.ok()) {
            r.ReportPath = *failed;
          } else {
            r.cerr = failed.error();
          }
        }
      }
      channel->Send(std::move(r));
    });
  }
  base::concurrency::ParallelDoneChan finished = base::concurrency::ParallelExecuteWithCancel(
      tool.BackgroundCtx, tool.Parallelism, std::move(units), base::concurrency::NewDoneChan());

  MaskedNames names = BuildMaskedNames(io, hosts, mask);

  // The merge loop: the only writer of the report directory and the index.
  std::vector<std::string> to_remove;
  base::core::Error loop_err;
  while (auto received = channel->Receive(finished.Context())) {
    CollectReport& r = *received;
    if (r.err) {
      FailLine(tool, r.isGlobal ? std::string("Failed to collect global report")
                                : fmt::format("Failed to collect report for host {}", Printable(r.hostname)),
               r.err);
      io.Debugf("Error: {}", r.err.Message());
      if (r.cerr) loop_err = r.cerr;
    }
    if (live && !r.ReportPath.empty()) to_remove.push_back(r.ReportPath);
    if (r.ReportPath.empty()) continue;
    std::string host_dir = r.hostname;
    bool merged = !live;
    if (merged) {
      auto from = GetHostnameFromReport(fs, r.ReportPath);
      if (!from.ok() || from->Hostname.empty()) {
        base::core::Error err = from.ok() ? base::core::MakeError("the report names no host") : from.error();
        // The reason goes with the line: without it nobody knows why the
        // archive was passed over.
        FailLine(tool,
                 fmt::format("Failed to get hostname from report {}: {}", Printable(r.ReportPath),
                             Printable(err.Message())),
                 err);
        io.Debugf("Error: {}", err.Message());
        continue;
      }
      r.hostname = from->Hostname;
      host_dir = from->Directory.empty() ? from->Hostname : from->Directory;
      names.emplace(r.hostname, r.hostname);
    }
    if (r.isGlobal) {
      auto unpacked = UnpackDataFromReport(fs, r.ReportPath, "", "", base::fs::Join(report_dir, kGlobalInfoDir), true);
      if (!unpacked.ok()) io.Logf("could not unpack global report data: {}", unpacked.error().Message());
      continue;
    }
    // What the virtual host collected here is this program's own; what a
    // host sent is held to the bounds of a host's archive.
    const bool is_virtual = r.Host && r.Host->IsVirtual();
    auto unpacked = UnpackDataFromReport(fs, r.ReportPath, r.hostname, host_dir, base::fs::Join(report_dir, r.hostname),
                                         false, is_virtual ? UnpackLimits{} : kHostArchiveLimits);
    // An archive without an index is no report of this program (a host
    // sent something else): none of its files would be read.
    if (unpacked.ok() && !unpacked->has_value() && !is_virtual) {
      unpacked = base::core::Errorf("its archive holds no {} naming the host: it is no report", kIndexFile);
    }
    if (!unpacked.ok()) {
      io.Logf("Could not unpack report for host {}: {}", r.hostname, unpacked.error().Message());
      // What was unpacked before the refusal goes too: the index names no
      // such host.
      fs.RemoveAll(base::fs::Join(report_dir, r.hostname)).Ignore();
      if (!r.err) {
        // The reason goes with the line: nothing of the host is in the
        // report to say it.
        const std::string line = fmt::format("Failed to collect report for host {}", Printable(r.hostname));
        tool.Io->Fail(line + ": " + Printable(unpacked.error().Message())).Ignore();
        base::io::ReportFailureOnStderr(*tool.Io, line, unpacked.error());
      }
      continue;
    }
    if (!r.err) {
      io.Succeed(fmt::format("{} report for host {}", merged ? "Merged" : "Collected", Printable(r.hostname)))
          .Ignore();
      if (mask) {
        io.Succeed(fmt::format("This report has masked IP and hostname information. The masked hostname is {}",
                               Printable(names[r.hostname])))
            .Ignore();
      }
    }
    if (r.Host && r.Host->IsVirtual()) continue;
    ReportIndexHost entry = unpacked->value_or(ReportIndexHost{});
    entry.Directory = r.hostname;
    index.Hosts[r.hostname] = entry;
  }
  finished.Wait();
  io.StopSpin();
  for (const std::string& p : to_remove) fs.Remove(p).Ignore();
  if (loop_err) return loop_err;

  WarnWrongUser(io, RenameWithRoles(io, fs, report_dir, index, names, mask), hosts);

  if (mask) {
    auto user = base::proc::Whoami(tool.BackgroundCtx, tool.Exec);
    if (!user.ok()) return user.error();
    names[*user] = fmt::format("user_{}", hosts.size() + 1);
    if (base::core::Error err = MaskIPs(io, fs, report_dir, names, hosts, index)) return err;
    std::string text = MaskIndex(index, names, hosts, *user);
    std::string file = base::fs::Join(base::fs::Dir(Absolute(io, output_path)), "masked_names.txt");
    // The mapping undoes the masking: for the user alone, an earlier file's
    // mode included.
    if (base::core::Error err = WritePrivateFile(fs, file, text)) {
      return base::core::Wrapf(err, "could not write hostnames file {}", file);
    }
  }

  auto json = base::core::MarshalIndent(ToJson(index), "  ");
  if (!json.ok()) return json.error();
  std::string index_path = base::fs::Join(report_dir, kIndexFile);
  if (base::core::Error err = base::fs::WriteFile(fs, index_path, *json + "\n", 0644)) {
    return base::core::Wrapf(err, "could not write index file {}", index_path);
  }
  if (base::core::Error err = PackReport(fs, report_dir, **out)) return err;
  close_out.closed = true;
  if (base::core::Error err = (*out)->Close())
    return base::core::Wrapf(err, "failed to write to the archive {}", partial);
  // What an interrupted run gathered is partial: it never becomes the report.
  if (tool.BackgroundCtx->Done()) return tool.BackgroundCtx->Err();
  if (base::fs::Exists(fs, output_path)) return base::core::MakeError("--output-path must not already exist");
  if (base::core::Error err = fs.Rename(partial, output_path)) {
    return base::core::Wrapf(err, "could not move the archive to {}", Absolute(io, output_path));
  }
  close_out.done = true;
  return output_path;
}

}  // namespace traskel::ops::report::driver
