/*
 * Runs collectors in this process and writes what they return into temporary archives. A
 * collecting unit creates its file, puts a ReportWriter on it, runs its collectors one after
 * another, writes each result before the next starts, and closes the writer before the file. A
 * collector's own failure is data for the archive, while a failure to write or close it ends the
 * unit with an error. The local and global units share RunSingleCollector, the metadata unit calls
 * its collectors itself, and all three write through WriteOne. The node-control commands of one
 * host draw on a common time budget, applied where the commands are made.
 */
#include "ops/report/driver/local.h"

#include <climits>
#include <cstdlib>
#include <exception>
#include <unistd.h>

#include <fmt/format.h>

#include "base/core/errors.h"
#include "base/core/textcompat.h"
#include "base/io/noop.h"
#include "db/dravikctl/client/client.h"
#include "fleet/pkg/tar/package_db.h"
#include "fleet/system/dravikctl_config.h"
#include "host/connection/connection.h"
#include "host/connection/temp_nodes.h"
#include "ops/report/collectors/collection_errors.h"
#include "ops/report/driver/reader.h"

namespace traskel::ops::report::driver {
namespace {

// Io, Fs, Paths and State are raw pointers taken over from `env`, so what they and `ctl` point to
// must outlive the result. `ctl` may be null, as CollectError passes it.
schema::CollectorEnv HostCollectorEnv(const Env& env, db::dravikctl::client::Client* ctl) {
  schema::CollectorEnv cenv;
  cenv.Logger = env.Io;
  cenv.Exec = env.Exec;
  cenv.Ctl = ctl;
  cenv.Fs = env.Fs;
  cenv.Version = env.Version;
  cenv.CommitHash = env.CommitHash;
  cenv.Paths = env.Paths;
  cenv.State = env.State;
  return cenv;
}

// Writes one collector; a body that could not be read in full is added to
// the collector's .error, which the archive then holds in place of the first.
base::core::Error WriteOne(ReportWriter& writer, const std::string& host, SingleCollectorResult& ran, bool is_global) {
  base::core::Error err = writer.WriteCollector(host, ran.ID, ran.Output.get(), ran.Err, is_global);
  // Only a BodyError is dealt with here, because it concerns a single collector. Another failure
  // means that the archive itself could not be written, so it goes back to the caller and ends the
  // loop there.
  if (!err || err.As<BodyError>() == nullptr) return err;
  // For a writer named r, host h1 and collector df this gives r/h1/df, to which .error is added
  // below; a global collector has the global folder in place of the host.
  std::string prefix = writer.Name() + "/" + (is_global ? std::string(kGlobalInfoDir) : host) + "/" + ran.ID;
  std::vector<base::core::Error> errors;
  // The collector's own failure goes first, so that the unreadable body does not hide it.
  if (ran.Err) errors.push_back(ran.Err);
  errors.push_back(err);
  return writer.WriteFile(prefix + ".error", schema::NewBytesBody(base::core::Combine(errors).Message() + "\n"));
}

// Closes the writer, then the file; the first failure is returned.
base::core::Error CloseBoth(ReportWriter& writer, base::fs::File& file) {
  // The writer goes first because closing it may still write to the file. The file is closed even
  // when that fails; if both fail, the file's error is dropped.
  base::core::Error werr = writer.Close();
  base::core::Error ferr = file.Close();
  return werr ? werr : ferr;
}

// The sink for units that print no progress. The static object is built on first use and lives
// until the program ends, so an Env may keep its address.
base::io::NoOp& Silent() {
  static base::io::NoOp noop;
  return noop;
}

std::string Base(const std::string& path) { return base::fs::Base(path); }

// A command that also ends, with `why` as its error, once a budget that all
// its kind share is spent.
class BudgetedCmd final : public base::proc::WrappingCmd {
 public:
  // Keeps the context and the subscription together with the wrapped command, so that the weak
  // pointer in the budget's callback still finds the context while the command exists.
  BudgetedCmd(base::proc::CmdPtr wrapped, base::core::ContextPtr ctx, base::core::Subscription spent)
      : base::proc::WrappingCmd(std::move(wrapped)), ctx_(std::move(ctx)), spent_(std::move(spent)) {}

 private:
  base::core::ContextPtr ctx_;  // the command's, which the budget's end ends
  base::core::Subscription spent_;
};

// The commands of `next`, each ended once `budget` ends (a command made
// after it fails at once), its error `why`.
base::proc::Commander WithinBudget(base::proc::Commander next, base::core::ContextPtr budget, base::core::Error why) {
  // The returned function owns its copies of the maker, the budget and the reason, so it can be
  // called after WithinBudget has returned.
  return [next = std::move(next), budget = std::move(budget), why = std::move(why)](
             const base::core::ContextPtr& ctx, const std::string& program,
             const std::vector<std::string>& args) -> base::proc::CmdPtr {
    // Each command gets a context of its own below the caller's, without a further deadline.
    // Cancelling `ctx` still reaches the command, while the end of the budget cancels just this
    // context and not the whole collection.
    base::core::ContextPtr own = base::core::Context::Derive(ctx, std::nullopt);
    // A weak pointer, so that the budget, which outlasts many commands, does not keep the contexts
    // of finished ones alive.
    base::core::Subscription spent = budget->OnDone([weak = std::weak_ptr<base::core::Context>(own), why] {
      if (auto ended = weak.lock()) ended->CancelWithCause(why);
    });
    return std::make_unique<BudgetedCmd>(next(own, program, args), own, std::move(spent));
  };
}

}  // namespace

// Fs, Paths and State point into `tool`, which must outlive the result. `io` is passed separately
// so that a unit can collect silently while `tool` keeps its own output.
Env DriverEnvFromTool(model::env::Env& tool, base::io::API* io) {
  Env env;
  env.Io = io;
  env.Exec = tool.Exec;
  env.Fs = tool.Fs.get();
  env.Version = tool.Version;
  env.CommitHash = tool.CommitHash;
  env.Paths = &tool.Paths;
  env.State = tool.State.get();
  return env;
}

SingleCollectorResult RunSingleCollector(const base::core::ContextPtr& ctx, const Env& env,
                                         const schema::Registry& registry, const schema::CollectorEnv& collector_env,
                                         const collectors::IndexMap& index, const std::string& id) {
  SingleCollectorResult out;
  auto found = index.find(id);
  // An unknown ID and a collector without a function both become an ordinary failed result: the
  // caller writes it as that collector's error and goes on with the next one.
  if (found == index.end() || !found->second->Collect) {
    out.ID = id;
    out.Err = base::core::Errorf("collector {} has no collect function", id);
    return out;
  }
  const schema::Collector& c = *found->second;
  // A failure to print progress is ignored here and below, since it must not cost the collected
  // data.
  env.Io->Spin(fmt::format("Collecting {}", id)).Ignore();
  schema::CollectResult result = c.Collect(ctx, collector_env, registry.Opts.GetValues(id));
  if (result.Err) {
    env.Io->Fail(fmt::format("Failed to collect {}: {}", id, result.Err.Message())).Ignore();
  } else {
    env.Io->Succeed(fmt::format("Collected {}", id)).Ignore();
  }
  out.ID = c.ID;
  // Moved even when Err is set, so that a collector that failed halfway keeps what it had
  // gathered.
  out.Output = std::move(result.Output);
  out.Err = result.Err;
  return out;
}

base::core::Error CheckReportHostName(const std::string& host) {
  if (host.empty() || IsPlainName(host)) return {};
  return base::core::Errorf(
      "invalid host name {}: a report keeps a host's files in a folder named after it, which cannot be \".\" or "
      "\"..\" nor hold a \"/\"",
      base::core::Quote(host));
}

base::core::Error RunCollectLocal(const base::core::ContextPtr& ctx, const Env& env, const schema::Registry& registry,
                                  const collectors::IndexMap& index, ReportWriter& writer, const std::string& host) {
  if (base::core::Error err = CheckReportHostName(host)) return err;
  // The node-control runs of the host share one bound in all: a host that
  // holds each of them to its own does not hold the collection for good.
  base::core::ContextPtr budget =
      base::core::Context::Derive(base::core::Context::Background(), base::core::Clock::now() + env.NodeControlWithin);
  // One reason shared by all the runs that the budget ends. The budget derives from the background
  // context, so a cancelled `ctx` does not end it and does not produce this message.
  base::core::Error spent = base::core::Errorf(
      "the dravikctl runs of this host's collection passed {}, the most they may take in all; it was not made, or "
      "stopped there",
      base::core::FormatDuration(env.NodeControlWithin));
  // Only the client gets the bounded commands; a collector that uses the environment's Exec
  // directly is not held to the budget. Time counts from the start of the collection, not just
  // while node-control commands run: with 20 minutes, a run begun in minute 19 has at most about
  // one minute left.
  db::dravikctl::client::Client ctl(
      WithinBudget(env.Exec, budget, spent),
      {.BinaryPath = env.DravikctlPath, .ConfigPath = env.DravikctlConfigPath, .Io = env.Io, .Host = host});
  schema::CollectorEnv cenv = HostCollectorEnv(env, &ctl);
  for (const std::string& id : registry.Selected().Elements()) {
    SingleCollectorResult ran = RunSingleCollector(ctx, env, registry, cenv, index, id);
    if (base::core::Error err = WriteOne(writer, host, ran, false)) return err;
  }
  return {};
}

base::core::Error RunCollectGlobal(const base::core::ContextPtr& ctx, const Env& env, const schema::Registry& registry,
                                   const collectors::IndexMap& index, ReportWriter& writer) {
  // A narrower environment than a host's: the node-control client, the state, the version and the
  // commit hash are not set, so a global collector must not rely on them.
  schema::CollectorEnv cenv;
  cenv.Logger = env.Io;
  cenv.Exec = env.Exec;
  cenv.Fs = env.Fs;
  cenv.Paths = env.Paths;
  for (const std::string& id : registry.Global().Elements()) {
    SingleCollectorResult ran = RunSingleCollector(ctx, env, registry, cenv, index, id);
    // There is no host to name; the last argument is what sends the entry to the global folder.
    if (base::core::Error err = WriteOne(writer, "", ran, true)) return err;
  }
  return {};
}

base::core::Result<std::string> CollectGlobal(const base::core::ContextPtr& ctx, model::env::Env& tool,
                                              const schema::Registry& registry, const std::string& temp_dir) {
  auto file = host::connection::CreateLocalTempFile(*tool.Fs, temp_dir, "globalInfo");
  if (!file.ok()) {
    tool.Io->Logf("could not create a tempfile for global report: {}", file.error().Message());
    return file.error();
  }
  std::string path = (*file)->Name();
  try {
    Env env = DriverEnvFromTool(tool, &Silent());
    env.Version.clear();
    env.CommitHash.clear();
    env.State = nullptr;
    ReportWriter writer(**file, Base(path));
    base::core::Error err = RunCollectGlobal(ctx, env, registry, collectors::Index(), writer);
    // Closing happens whether or not the collection failed. The collection's error is returned
    // first, as the earlier of the two.
    base::core::Error close_err = CloseBoth(writer, **file);
    if (err) return err;
    if (close_err) return close_err;
    return path;
  } catch (const std::exception& fault) {
    // An exception from a collector ends this unit only: its text goes to the debug log and the
    // caller gets a plain error.
    tool.Io->Debugf("Panic while collecting global collectors report: {}", fault.what());
    return base::core::MakeError("could not collect global report");
  }
}

base::core::Result<std::string> CollectLocalHelper(const base::core::ContextPtr& ctx, model::env::Env& tool,
                                                   const schema::Registry& registry, const fleet::system::HostPtr& host,
                                                   const std::string& temp_dir) {
  std::string name = host->Hostname();
  // Checked before the name becomes part of a temporary file's name; RunCollectLocal checks it
  // once more for its other callers.
  if (base::core::Error err = CheckReportHostName(name)) return err;
  auto file = host::connection::CreateLocalTempFile(*tool.Fs, temp_dir, name + "--");
  if (!file.ok()) {
    tool.Io->Logf("Could not create a tempfile for local report: {}", file.error().Message());
    return file.error();
  }
  std::string path = (*file)->Name();
  try {
    auto conn = host::connection::Local(tool.Exec, tool.Fs);
    // Handed to the lookup below to take what it finds before it fails, so that a failure need not
    // lose everything.
    db::dravikctl::client::Config partial;
    auto resolved = fleet::system::DravikctlConfig(ctx, *conn, host, &Silent(), false, &partial);
    if (!resolved.ok()) {
      // A host without a current package is still worth a report, so the unit goes on with what
      // `partial` holds; a path left empty there lets the node-control client choose. Any other
      // lookup failure ends the unit, after the file is closed.
      if (!resolved.error().Is(fleet::pkg::tar::ErrNoCurrentPackage)) {
        (*file)->Close().Ignore();
        return resolved.error();
      }
      resolved = partial;
    }
    Env env = DriverEnvFromTool(tool, &Silent());
    env.DravikctlPath = resolved->BinaryPath;
    env.DravikctlConfigPath = resolved->ConfigPath;
    // Made after the two paths are set, because they are part of the recorded command line, which
    // names the temporary archive as its output.
    std::string generated_by = MakeGeneratedByLocal(registry, path, env, name);
    ReportWriter writer(**file, Base(path), generated_by, std::chrono::system_clock::now(), tool.Version);
    base::core::Error err = RunCollectLocal(ctx, env, registry, collectors::Index(), writer, name);
    base::core::Error close_err = CloseBoth(writer, **file);
    if (err) return err;
    if (close_err) return close_err;
    return path;
  } catch (const std::exception& fault) {
    tool.Io->Debugf("Panic while collecting local report: {}", fault.what());
    return base::core::MakeError("could not collect local report");
  }
}

// Calls Collect directly with an empty environment, so a metadata collector must not rely on any
// field of it. Unlike the local and global units, this one shows progress on the tool's own
// output.
base::core::Result<std::string> CollectKubeMetadataHelper(const base::core::ContextPtr& ctx, model::env::Env& tool,
                                                          const schema::Registry& registry, const std::string& host,
                                                          const std::string& temp_dir) {
  auto file = host::connection::CreateLocalTempFile(*tool.Fs, temp_dir, host + "--");
  if (!file.ok()) {
    tool.Io->Logf(
        "Could not make tempfile for Kube metadata report: {}. \nUse the --temp-dir flag to specify an existing "
        "directory where a temporary file can be created",
        file.error().Message());
    return file.error();
  }
  std::string path = (*file)->Name();
  ReportWriter writer(**file, Base(path), "Kube API calls", std::chrono::system_clock::now(), tool.Version);
  const collectors::IndexMap& index = collectors::Index();
  for (const std::string& id : registry.Selected().Elements()) {
    auto found = index.find(id);
    // The selection may mix both kinds: with `showPods` and `free` chosen, only the metadata
    // collector showPods is run, and `free` leaves no entry in this archive.
    if (found == index.end() || !found->second->KubeMetadata) continue;
    tool.Io->Spin(fmt::format("Collecting {}", id)).Ignore();
    schema::CollectResult result;
    // A metadata collector without a function is not skipped like the others above: it becomes a
    // failed result and so leaves its error in the archive.
    if (found->second->Collect) {
      result = found->second->Collect(ctx, schema::CollectorEnv{}, registry.Opts.GetValues(id));
    } else {
      result.Err = base::core::Errorf("collector {} has no collect function", id);
    }
    if (result.Err) {
      tool.Io->Fail(fmt::format("Failed to collect {}: {}", id, result.Err.Message())).Ignore();
    } else {
      tool.Io->Succeed(fmt::format("Collected {}", id)).Ignore();
    }
    // Repacked into the type WriteOne takes, so that an unreadable body is treated as in the other
    // units.
    SingleCollectorResult ran{id, std::move(result.Output), result.Err};
    if (base::core::Error err = WriteOne(writer, host, ran, false)) {
      // The write error is the one to return, so a close failure after it is ignored.
      CloseBoth(writer, **file).Ignore();
      return err;
    }
  }
  if (base::core::Error err = CloseBoth(writer, **file)) return err;
  return path;
}

// Gives a failed unit an archive after all, so that the reason can travel with the other archives.
// The one-off collector is built from `unit_err` and called directly, not looked up in the index.
base::core::Result<std::string> CollectError(const base::core::ContextPtr& ctx, model::env::Env& tool,
                                             const std::string& host, const std::string& temp_dir,
                                             const base::core::Error& unit_err, bool global) {
  auto file = host::connection::CreateLocalTempFile(*tool.Fs, temp_dir, global ? "globalInfo" : host);
  if (!file.ok()) {
    return global ? base::core::Wrap(file.error(), "failed to create a global report file ")
                  : base::core::Wrapf(file.error(), "failed to create a report file for the host {}", host);
  }
  std::string path = (*file)->Name();
  schema::Collector c = collectors::CollectionErrors(unit_err);
  schema::CollectorEnv cenv = HostCollectorEnv(DriverEnvFromTool(tool, tool.Io.get()), nullptr);
  schema::CollectResult result = c.Collect(ctx, cenv, {});
  ReportWriter writer(**file, Base(path), fmt::format("one-off collector: {}", c.ID),
                      std::chrono::system_clock::now(), tool.Version);
  // Writes without WriteOne, so a body that cannot be read fails this unit too and is not turned
  // into an error entry.
  if (base::core::Error err =
          writer.WriteCollector(global ? "" : host, c.ID, result.Output.get(), result.Err, global)) {
    CloseBoth(writer, **file).Ignore();
    return base::core::Wrap(err, "failed to write error to report");
  }
  // Closed in two steps and not with CloseBoth, so that the message tells which close failed.
  if (base::core::Error err = writer.Close()) {
    (*file)->Close().Ignore();
    return base::core::Wrap(err, "failed to close report writer");
  }
  if (base::core::Error err = (*file)->Close()) return base::core::Wrap(err, "failed to close report file");
  return path;
}

// With no registry flags, host h1, output path /t/r and both dravikctl paths empty, the result is
// "collect-local --hostname h1 --output-path /t/r".
std::string MakeGeneratedByLocal(const schema::Registry& registry, const std::string& output_path,
                                 const Env& env, const std::string& host) {
  std::vector<std::string> words = {"collect-local"};
  for (const std::string& flag : registry.Flags()) words.push_back(flag);
  if (!host.empty()) words.insert(words.end(), {"--hostname", host});
  if (!env.DravikctlConfigPath.empty()) words.insert(words.end(), {"--dravikctl-config-path", env.DravikctlConfigPath});
  if (!env.DravikctlPath.empty()) words.insert(words.end(), {"--dravikctl-path", env.DravikctlPath});
  if (!output_path.empty()) words.insert(words.end(), {"--output-path", output_path});
  return fmt::format("{}", fmt::join(words, " "));
}

base::core::Result<std::string> ExecutablePath() {
  char buffer[PATH_MAX];
  // readlink adds no terminating zero, so one byte is held back for it: n is at most PATH_MAX - 1
  // and the write to buffer[n] stays inside the array.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n < 0) return base::fs::MakePathError("readlink", "/proc/self/exe", errno);
  buffer[n] = '\0';
  char resolved[PATH_MAX];
  // Also fails when the program's file no longer exists under that name, for instance when it was
  // deleted while running.
  if (realpath(buffer, resolved) == nullptr) return base::fs::MakePathError("lstat", buffer, errno);
  return std::string(resolved);
}

base::text::outline::Tree CollectorsDryRun(const schema::Registry& registry) {
  std::vector<std::string> ids = registry.Selected().Elements();
  // Ten collectors are still listed by name; eleven give the single line "Execute 11 collectors",
  // which keeps the prompt short.
  if (ids.size() > 10) return base::text::outline::Outline({fmt::format("Execute {} collectors", ids.size())});
  base::text::outline::Tree tree = base::text::outline::Outline({"Execute following collectors"});
  tree.Add(ids);
  return tree;
}

std::string CollectorsUserPrompt(const schema::Registry& registry) {
  base::text::outline::Tree tree = base::text::outline::Outline({"Traskel will perform the following actions:"});
  // The dry run goes in as one nested item, so its own heading and list appear below the prompt's
  // first line.
  tree.Add(base::text::outline::Item(std::make_shared<const base::text::outline::Tree>(CollectorsDryRun(registry))));
  return tree.Render();
}

}  // namespace traskel::ops::report::driver
