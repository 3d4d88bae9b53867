/*
 * Implements the collect-kube command, which gathers data from pods, from the cluster's metadata
 * and from one global unit into a single tarball. CollectKube declares the flags and ties together
 * PreRunCollectKube for validation, an injected initializer and Collect. The initializer must run
 * before Collect, which takes its hosts from env.State and its pod connections from
 * env.ConnectionManager; InitEnvAndCollectors sets both. Collect runs one unit per host, each
 * giving a local archive, then unpacks the archives into one directory, writes an index and packs
 * the result. A failed unit is still represented in the report by an error archive where one can
 * be made.
 */
#include "report/cmd/collect_kube.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <climits>
#include <ctime>
#include <future>
#include <map>
#include <set>
#include <unistd.h>

#include "kube/collectors/collectors.h"
#include "kube/graph/discovery.h"
#include "kube/system/pods.h"
#include "report/collectors/collectors.h"
#include "report/driver/local.h"
#include "report/driver/reader.h"
#include "report/driver/writer.h"
#include "traskel/outputv1/hosts.h"
#include "traskel/system/connection/temp_nodes.h"
#include "util/commander_util/commander_util.h"
#include "util/commander_util/output.h"
#include "util/errors.h"
#include "util/pflag_text.h"
#include "util/textwrap/textwrap.h"

namespace report::cmd {
namespace {

// Lets the flag parser write straight into a kube::Version owned by someone else. Only a pointer
// is kept, so that version must outlive the flag.
class VersionFlag final : public util::FlagValue {
 public:
  explicit VersionFlag(kube::Version& v) : v_(&v) {}
  std::string String() const override { return kube::VersionString(*v_); }
  util::Error Set(std::string_view text) override { return kube::UnmarshalVersionFlag(std::string(text), v_); }
  std::string Type() const override { return "version"; }

 private:
  kube::Version* v_;
};

std::string LongHelp(const std::string& table) {
  struct Example {
    const char* comment;
    const char* line;
  };
  const Example examples[] = {
      {"Collect information on all of the available clusters from the current namespace", "plenk-report collect-kube"},
      {"Collect information on all of the available clusters from the namespace ns",
       "plenk-report collect-kube --namespace ns"},
      {"Collect information on the cl cluster in the namespace ns",
       "plenk-report collect-kube --cluster-name cl --namespace ns"},
      {"Collect information by specifying the kubeconfig", "plenk-report collect-kube --config-file ~/dir/.kube/config"},
      {"Collect information using the namespace of the context c", "plenk-report collect-kube --context c"},
      {"Collect information on Quarnel Managed Service v1 clusters only", "plenk-report collect-kube --version v1"},
  };
  std::string text =
      "Build a diagnostics report for the kube cluster.\n\n"
      "Available collectors (some collectors are excluded by default):\n\n" +
      textwrap::Dedent(table) + "\n\nExamples:\n\n";
  // Each example ends with a newline, so the extra one before all but the first leaves a blank
  // line between them and none at the end.
  for (size_t i = 0; i < std::size(examples); ++i) {
    if (i > 0) text += "\n";
    text += fmt::format("# {}\n{}\n", examples[i].comment, examples[i].line);
  }
  return text;
}

// Uses local time, with no colons in the time part: 14:07:09 becomes T140709. With a four-digit
// year the stamp has 17 characters, well within the buffer. localtime_r fills a caller's struct,
// not a shared static one.
std::string ReportName(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H%M%S", &local);
  return std::string("report-") + buffer;
}

// The registry's flags for collect-local in a pod: without the Kubernetes
// metadata collectors.
std::vector<std::string> PodFlags(schema::Registry& registry) {
  util::StringSet meta = collectors::GetMetadataCollectors();
  // Registry::Flags works on the registry itself, so the three sets are saved, replaced for the
  // call and put back. In between, the registry is in a changed state and must not be used by
  // another thread.
  util::StringSet include = registry.Include, exclude = registry.Exclude, only = registry.Only;
  registry.Include = include.Difference(meta);
  registry.Exclude = exclude.Difference(meta);
  registry.Only = only.Difference(meta);
  std::vector<std::string> flags = registry.Flags();
  // Without this the metadata collectors would stay removed, and the virtual host's unit, which
  // uses the same registry, would lose them.
  registry.Include = include;
  registry.Exclude = exclude;
  registry.Only = only;
  return flags;
}

// One pod: connect, make sure the program is there, run collect-local in
// the pod and read its archive back into a local temporary file.
util::Result<std::string> CollectFromPod(const util::ContextPtr& ctx, traskel::config::Env& env,
                                         schema::Registry& registry, const std::vector<std::string>& flags,
                                         const traskel::system::HostPtr& host, const std::string& executable,
                                         const std::string& temp_dir) {
  auto& cm = *env.ConnectionManager;
  if (util::Error err = cm.Connect(ctx, host)) return err;
  if (util::Error err = cm.SetPrivilege(ctx, host, {}, nullptr)) return err;
  auto conn = cm.Connection(host);
  if (!conn.ok()) return conn.error();
  auto fs = (*conn)->Fs();
  std::string pod_tmp = temp_dir;
  // The directory option wins. Without it the pod's own setting is asked for, and /tmp is used
  // when that lookup fails or gives only blanks.
  if (pod_tmp.empty()) {
    auto tmp = commander_util::CmdPrintenvTmpDir(ctx, (*conn)->Commander());
    pod_tmp = tmp.ok() && !commander_util::TrimSpace(*tmp).empty() ? commander_util::TrimSpace(*tmp) : "/tmp";
  }
  // The directory name carries the commit hash, or the version when there is no hash, so different
  // builds keep separate binaries. With hash abc and /tmp the program is
  // /tmp/plenk-report-abc/plenk-report.
  std::string dir = util::fs::Join(pod_tmp, "plenk-report-" + (env.CommitHash.empty() ? env.Version : env.CommitHash));
  std::string binary = util::fs::Join(dir, "plenk-report");
  auto present = fs->Exists(ctx, binary);
  if (!present.ok()) return present.error();
  // A binary already in place is reused, so a repeated run of the same build skips the copy. Its
  // presence also implies that the directory exists.
  if (!*present) {
    if (util::Error err = fs->MkdirAll(ctx, dir, 0744)) return err;
    if (util::Error err = fs->SendFile(ctx, executable, binary)) {
      return util::Wrapf(err, "could not copy plenk-report into the pod {}", host->Hostname());
    }
  }
  // The directory is shared by runs of the same build, so the nanosecond count keeps their archive
  // names apart.
  std::string archive = util::fs::Join(
      dir, fmt::format("{}-{}.tar.gz", host->Hostname(),
                       std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count()));
  std::vector<std::string> args = {"collect-local", "--output-path", archive, "--hostname", host->Hostname(), "--json"};
  args.insert(args.end(), flags.begin(), flags.end());
  auto cmd = (*conn)->Commander()(ctx, binary, args);
  commander_util::Output out = commander_util::RunAndGetOutput(*cmd);
  if (out.err) return util::Wrapf(out.err, "collect-local failed in the pod {}", host->Hostname());
  auto data = fs->ReadFile(ctx, archive);
  if (!data.ok()) return data.error();
  // temp_dir serves both sides: it was the directory in the pod above and is the local one here.
  auto file = traskel::system::connection::CreateLocalTempFile(*env.Fs, temp_dir, host->Hostname() + "--");
  if (!file.ok()) return file.error();
  std::string path = (*file)->Name();
  util::Error err = (*file)->Write(*data);
  // The file is closed even after a failed write, so the handle is released. The write error is
  // then reported first, as it came first.
  util::Error close_err = (*file)->Close();
  if (err) return err;
  if (close_err) return close_err;
  // The caller owns the file; Collect removes it after unpacking.
  return path;
}

// The hosts of the run: those listed with --host (and the virtual host),
// then those that the selected collectors need.
std::vector<traskel::system::HostPtr> ResolveHosts(traskel::config::Env& env, const CollectKubeOptions& o) {
  std::vector<traskel::system::HostPtr> all = env.State->Read(), listed;
  if (o.Hosts.Size() > 0) {
    std::set<std::string> found;
    for (const auto& h : all) {
      // The virtual host stays in even when it is not listed, because the metadata collectors have
      // no other host to run on. The last filter below drops it if they are not selected.
      if (h->IsVirtual() || o.Hosts.Has(h->Hostname())) {
        listed.push_back(h);
        found.insert(h->Hostname());
      }
    }
    std::vector<std::string> missing;
    for (const std::string& name : o.Hosts.Elements()) {
      // A name that was not discovered only causes a warning. If none was found, the run goes on
      // with the virtual host at most.
      if (!found.count(name)) missing.push_back(name);
    }
    std::sort(missing.begin(), missing.end());
    for (const std::string& name : missing) {
      env.Io->Warn(fmt::format("Failed to discover --host {} (the listed {} will be ignored)", name,
                               missing.size() == 1 ? "host" : "hosts"))
          .Ignore();
    }
    all = listed;
  }
  util::StringSet selected = o.Registry->Selected();
  util::StringSet meta = collectors::GetMetadataCollectors();
  // With metadata collectors {m} and a selection of {m}, only virtual hosts remain. A selection of
  // {m, x} keeps both kinds, and {x} keeps only the pods. An empty selection would count as
  // metadata only, but PreRunCollectKube refuses it.
  bool only_meta = selected.Difference(meta).Size() == 0;
  bool some_meta = selected.Intersect(meta).Size() > 0;
  std::vector<traskel::system::HostPtr> out;
  for (const auto& h : all) {
    if (only_meta ? h->IsVirtual() : (some_meta || !h->IsVirtual())) out.push_back(h);
  }
  return out;
}

// The outcome of one unit. On success Path names its archive and both errors are empty. On failure
// Err holds the cause, and Path names an archive describing it, unless making that archive failed
// too; then Path is empty and CErr says why.
struct UnitResult {
  traskel::system::HostPtr Host;  // none for the global unit
  std::string Path;
  util::Error Err;
  util::Error CErr;
};

util::Result<std::string> Collect(traskel::config::Env& env, CollectKubeOptions& o, const std::string& executable) {
  const util::ContextPtr& ctx = env.BackgroundCtx;
  std::vector<traskel::system::HostPtr> hosts = ResolveHosts(env, o);
  auto now = std::chrono::system_clock::now();
  std::string name = ReportName(std::chrono::system_clock::to_time_t(now));
  std::string output = o.OutputPath.Path().empty() ? name + ".tar.gz" : o.OutputPath.Path();
  // Opened before any pod is contacted, so an unusable output path fails at once and not after a
  // long collection.
  auto out_file = env.Fs->OpenFile(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!out_file.ok()) return util::Wrapf(out_file.error(), "Could not create output file {}", output);

  // The generating command line names the namespaces of the collected pods.
  std::set<std::string> namespaces;
  // The set removes duplicates and sorts: pods in b, a and a give "--namespace a,b".
  for (const auto& h : hosts) {
    if (!h->Namespace().empty()) namespaces.insert(h->Namespace());
  }
  std::vector<std::string> words = {"collect-kube"};
  // These are the full flags, metadata collectors included, unlike the reduced set that PodFlags
  // makes for the pods.
  for (const std::string& f : o.Registry->Flags()) words.push_back(f);
  words.insert(words.end(), {"--output-path", output});
  if (!namespaces.empty()) words.insert(words.end(), {"--namespace", fmt::format("{}", fmt::join(namespaces, ","))});
  driver::ReportIndex index;
  index.GeneratedBy = fmt::format("{}", fmt::join(words, " "));
  index.Timestamp = now;
  index.TraskelVersion = env.Version;

  auto temp = traskel::system::connection::CreateLocalTempDir(*env.Fs, o.TempDirectory, "plenk-report");
  if (!temp.ok()) return temp.error();
  // The destructor removes the temporary directory on each return below, early errors included. It
  // keeps a reference to the file system, which must still exist then.
  struct Cleanup {
    util::fs::Fs& fs;
    std::string dir;
    ~Cleanup() { fs.RemoveAll(dir).Ignore(); }
  } cleanup{*env.Fs, *temp};
  std::string report_dir = util::fs::Join(*temp, name);
  if (util::Error err = env.Fs->MkdirAll(report_dir, 0755)) return err;

  // This must come before any unit starts, because PodFlags briefly changes the registry that the
  // concurrent units read.
  std::vector<std::string> pod_flags = PodFlags(*o.Registry);
  env.Io->Spin(fmt::format("Collecting report for {} hosts", hosts.size())).Ignore();
  // Runs one unit to its end; a null host stands for the global unit. Locals are captured by
  // reference, so no task may outlive them. That holds on early exit too: the futures are declared
  // later, are destroyed first, and a future from std::async waits for its task.
  auto unit = [&](traskel::system::HostPtr host) {
    UnitResult r;
    r.Host = host;
    // Only a placeholder, since one of the three branches replaces it.
    util::Result<std::string> path = util::MakeError("not collected");
    if (!host) {
      path = driver::CollectGlobal(ctx, env, *o.Registry, o.TempDirectory);
    } else if (host->IsVirtual()) {
      path = driver::CollectKubeMetadataHelper(ctx, env, *o.Registry, host->Hostname(), o.TempDirectory);
    } else {
      path = CollectFromPod(ctx, env, *o.Registry, pod_flags, host, executable, o.TempDirectory);
    }
    if (path.ok()) {
      r.Path = *path;
      return r;
    }
    r.Err = path.error();
    // The failure itself is packed as an archive, so the report shows what went wrong for this
    // host. The last argument tells the global unit from a host.
    auto failed = driver::CollectError(ctx, env, host ? host->Hostname() : "", o.TempDirectory, r.Err, !host);
    if (failed.ok()) r.Path = *failed;
    else r.CErr = failed.error();
    return r;
  };
  // The virtual host runs in this task (its collectors print their own
  // lines); the pods and the global unit run side by side.
  std::vector<std::future<UnitResult>> running;
  std::vector<UnitResult> done;
  std::vector<traskel::system::HostPtr> queue;
  bool global_added = false;
  for (const auto& h : hosts) {
    queue.push_back(h);
    // The global unit is queued once, right after the first host, so that it overlaps with the
    // pods. With no hosts at all it is not queued.
    if (!global_added && !o.Registry->ExcludeGlobal) {
      queue.push_back(nullptr);
      global_added = true;
    }
  }
  // A positive Parallelism is taken as it is and anything else becomes 4, so the width is at least
  // 1 and the front of a full list always exists.
  size_t width = std::max(1, env.Parallelism > 0 ? env.Parallelism : 4);
  for (const auto& h : queue) {
    if (h && h->IsVirtual()) {
      // Earlier pods keep running during this call, but no new unit is started until it returns.
      done.push_back(unit(h));
      continue;
    }
    if (running.size() >= width) {
      // Waits for the oldest task, not for the first to finish. With width 2 the third unit starts
      // only after the first has ended, even if the second was quicker.
      done.push_back(running.front().get());
      running.erase(running.begin());
    }
    running.push_back(std::async(std::launch::async, unit, h));
  }
  for (auto& f : running) done.push_back(f.get());

  // Kept until all results are handled, so each failure is printed and the remaining archives are
  // cleaned up. If several are set, the last one is returned.
  util::Error cerr;
  for (UnitResult& r : done) {
    std::string host_name = r.Host ? r.Host->Hostname() : driver::kGlobalInfoDir;
    if (r.Err) {
      std::string line = fmt::format("Failed to collect report for host {}", host_name);
      env.Io->Fail(line).Ignore();
      env.Io->Debugf("Error: {}", r.Err.Message());
      traskel::cmd::ReportFailureOnStderr(env, line, r.Err);
      // A failed host alone does not fail the command. Only a failure that could not be recorded
      // in an error archive does.
      if (r.CErr) cerr = r.CErr;
    } else if (r.Host) {
      env.Io->Succeed(fmt::format("Collected report for host {}", host_name)).Ignore();
    }
    if (r.Path.empty()) continue;
    if (!r.Host) {
      // Unpacking problems are logged and the loop goes on, so one bad archive does not cost the
      // data of the other hosts.
      auto unpacked = driver::UnpackDataFromReport(*env.Fs, r.Path, "", "",
                                                   util::fs::Join(report_dir, driver::kGlobalInfoDir), true);
      if (!unpacked.ok()) env.Io->Logf("could not unpack global report data: {}", unpacked.error().Message());
    } else {
      auto unpacked = driver::UnpackDataFromReport(*env.Fs, r.Path, host_name, host_name,
                                                   util::fs::Join(report_dir, host_name), false);
      if (!unpacked.ok()) {
        env.Io->Logf("Could not unpack report for host {}: {}", host_name, unpacked.error().Message());
      } else if (*unpacked && !r.Host->IsVirtual()) {
        // Only pods enter the index. The virtual host's data is unpacked beside theirs but gets no
        // entry, and neither does the global unit. The directory is stored relative to the
        // report's root.
        driver::ReportIndexHost entry = **unpacked;
        entry.Directory = host_name;
        index.Hosts[host_name] = entry;
      }
    }
    // Removed even if unpacking failed. Pod archives are created directly in TempDirectory, not in
    // the directory that Cleanup deletes, so they would otherwise stay behind.
    env.Fs->Remove(r.Path).Ignore();
  }
  if (cerr) return cerr;
  auto json = util::MarshalIndent(driver::ToJson(index));
  if (!json.ok()) return json.error();
  std::string index_path = util::fs::Join(report_dir, driver::kIndexFile);
  // The index must be written before PackReport, which packs this directory into the tarball.
  if (util::Error err = util::fs::WriteFile(*env.Fs, index_path, *json + "\n", 0644)) {
    return util::Wrapf(err, "could not write index file {}", index_path);
  }
  if (util::Error err = driver::PackReport(*env.Fs, report_dir, **out_file)) {
    (*out_file)->Close().Ignore();
    return err;
  }
  // A close error is returned because some file systems report a failed write only at this point.
  if (util::Error err = (*out_file)->Close()) return err;
  return output;
}

}  // namespace

CollectKubeOptions::CollectKubeOptions() : Registry(collectors::RegistryWithKubeCollectors()) {}

// Discovers the cluster and fits env with what Collect needs. The steps that can return an error
// come before the first change to env, so on failure env is left as it was.
util::Error InitEnvAndCollectors(traskel::config::Env& env, const kube::client::Config& c) {
  auto client = kube::client::NewClient(c);
  if (!client.ok()) return client.error();
  c.IoManager->Spin("Discovering Kubernetes resources...").Ignore();
  kube::Graph graph = kube::DiscoverResources(**client, c.ClusterNames, c.Version, *c.IoManager);
  c.IoManager->Succeed("Successfully discovered resources").Ignore();
  kube::Graph trimmed = kube::Trim(graph);
  // Events and logs are added to the trimmed graph, so the objects that were trimmed away cost no
  // requests. Both must be in place before the state manager and the collectors receive the graph.
  kube::AddEventsToObjects(**client, trimmed);
  kube::AddLogsToPods(**client, trimmed);
  auto state = kube::NewStateManager(trimmed);
  if (!state.ok()) return state.error();
  env.State = *state;
  env.ConnectionManager = std::make_shared<kube::ConnectionManager>(*client, c.Fs);
  collectors::InitKubeCollectors(trimmed);
  env.IsKube = true;
  return {};
}

// Validates the options before any cluster access and settles TempDirectory, the one field that
// Collect reads for temporary files.
util::Error PreRunCollectKube(traskel::config::Env& env, CollectKubeOptions& o) {
  if (util::Error err = o.Registry->ValidateFlags(*env.Io)) return err;
  if (o.Registry->Selected().Size() == 0) return util::MakeError("no collectors selected");
  // Lstat does not follow links, so a dangling symbolic link at this path also counts as existing.
  if (!o.OutputPath.Path().empty() && env.Fs->Lstat(o.OutputPath.Path()).ok()) {
    return util::MakeError("--output-path must not already exist");
  }
  o.TempDirectory = o.TempDir.Path();
  // The older flag takes effect only when --temp-dir is empty. If both are given, --temp-dir wins
  // and the user is warned.
  if (!o.RemoteTempDir.Path().empty()) {
    if (!o.TempDir.Path().empty()) {
      env.Io->Warn("The --remote-temp-dir key will be ignored. --temp-dir will be used to create temporary files")
          .Ignore();
    } else {
      o.TempDirectory = o.RemoteTempDir.Path();
    }
  }
  std::vector<std::string> given = o.Namespaces.Elements();
  std::sort(given.begin(), given.end());
  size_t system = 0;
  for (const std::string& ns : given) {
    // Searching backwards from position 0 makes this a prefix test: kube-system matches,
    // my-kube-app does not.
    if (ns.rfind("kube-", 0) == 0) {
      ++system;
      env.Io->Warn(fmt::format("The namespace {} will be ignored as it is a system namespace (system namespaces begin "
                               "with the prefix `kube`)",
                               ns))
          .Ignore();
    }
  }
  // One usable namespace is enough to go on: kube-system with app gives one warning, kube-system
  // alone is an error. No namespace at all is valid.
  if (!given.empty() && system == given.size()) {
    return util::Errorf("no valid namespaces indicated; got {} (which are system namespaces)", fmt::join(given, ", "));
  }
  if (o.Registry->MaskIP && !o.MergePath.empty()) {
    return util::Make<util::IncompatibleFlagsError>("collect-kube", "--mask-ip", "--merge-path");
  }
  return {};
}

// The lambdas hold env by reference, so it must outlive the returned command, while the executable
// path and init are copied. Passing init in keeps cluster discovery replaceable.
traskel::cmd::Command CollectKube(traskel::config::Env& env, std::string executable_path, EnvAndCollectorsIniter init) {
  // The help text is needed before any options object exists, so a separate registry is asked for
  // it.
  auto registry_help = collectors::RegistryWithKubeCollectors()->Help();
  return traskel::cmd::MakeCommand<CollectKubeOptions>(
      "collect-kube", "Build a diagnostics report for the kube cluster", LongHelp(registry_help),
      [&env](CLI::App& app, CollectKubeOptions& o) {
        o.Registry->AddFlags(app);
        util::AddFlag(app, "-o,--output-path", o.OutputPath, "Write the report tarball to this file path");
        // The flags are given references to these adapters, which must therefore survive this
        // setup function; static storage keeps them until the program ends. The adapters in turn
        // refer to fields of o, so o must live as long as the flags are used.
        static std::vector<std::unique_ptr<util::FlagValue>> values;
        auto set_flag = [&](const std::string& names, util::StringSet& set, const std::string& help) {
          values.push_back(std::make_unique<util::PflagStringSet>(set));
          util::AddFlag(app, names, *values.back(), help);
        };
        set_flag("--host", o.Hosts, "Specify host(s) to collect from (collects from all hosts by default)");
        app.add_option("--merge-path", o.MergePath, "The directory from which to merge reports (ADVANCED)");
        const std::string temp_help =
            "The directory on the local and remote host(s) to store temporary files during collection (ADVANCED)";
        util::AddFlag(app, "--temp-dir", o.TempDir, temp_help);
        // The empty group hides the old flag from the help while it still works. The callback
        // writes the notice to descriptor 2, standard error, so standard output stays clean for
        // the command's result.
        util::AddFlag(app, "--remote-temp-dir", o.RemoteTempDir, temp_help)->group("")->each([](const std::string&) {
          util::FdWriter(2)
              .Write("Flag --remote-temp-dir has been deprecated, use the --temp-dir flag instead. It sets the local "
                     "temp directory additionally\n")
              .Ignore();
        });
        set_flag("--namespace", o.Namespaces,
                 "The kube namespace(s) from which to collect reports, separated by commas. If missing, the default "
                 "namespace will be used");
        values.push_back(std::make_unique<VersionFlag>(o.Version));
        util::AddFlag(app, "--version", *values.back(),
                      "Either v1 or v2; if missing, both v1 and v2 clusters will be discovered (ADVANCED)");
        set_flag("--cluster-name", o.ClusterNames,
                 "The specific cluster name(s) to discover, separated by commas. Leave blank for all clusters");
        util::AddFlag(app, "--config-file", o.ConfigFilePath.SetFs(*env.Fs),
                      fmt::format("The kube config filepath. Leave blank if the path is stored in the {} env variable "
                                  "or in the ~/.kube/config file (ADVANCED)",
                                  "KUBECONFIG"));
        app.add_option("--context", o.Context,
                       "The specific kube context to switch to when a kubeconfig has multiple contexts (ADVANCED)");
      },
      [&env](CollectKubeOptions& o) { return PreRunCollectKube(env, o); },
      [&env, executable_path, init](CollectKubeOptions& o) -> util::Error {
        // The sets and names are copied into the configuration, but the IoManager is a plain
        // pointer that env continues to own.
        kube::client::Config c;
        c.Ctx = env.BackgroundCtx;
        c.IoManager = env.Io.get();
        c.Exec = env.Exec;
        c.Fs = env.Fs;
        c.Namespaces = o.Namespaces;
        c.ClusterNames = o.ClusterNames;
        c.Version = o.Version;
        c.ConfigFilePath = o.ConfigFilePath.Path();
        c.Context = o.Context;
        // Has to succeed before Collect runs, since the hosts and connections come from env.
        if (util::Error err = init(env, c)) return err;
        auto path = Collect(env, o, executable_path);
        if (!path.ok()) return path.error();
        traskel::outputv1::Collect record;
        record.Path = *path;
        return env.Io->Output(record);
      });
}

}  // namespace report::cmd
