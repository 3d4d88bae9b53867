/*
 * Builds a diagnostics report of the machine it runs on and writes it as one archive. CollectLocal
 * ties flags, help and the two stages to an options object, whose registry carries the selection
 * of collectors from the flags into the run. PreRunCollectLocal refuses a bad selection, output
 * path or host name before a file is created. RunCollectLocal then opens the archive, lets the
 * driver fill it through a writer, and prints the path after writer and file have closed without
 * error; if collecting or finishing the archive fails, the file is removed.
 */
#include "programs/report/collect_local.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/core/textcompat.h"
#include "base/text/textwrap/textwrap.h"
#include "model/outputv1/hosts.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/driver/local.h"
#include "ops/report/driver/remote.h"

namespace traskel::programs::report {
namespace {

std::string CollectLocalLongHelp(const std::string& table) {
  struct Example {
    const char* comment;
    const char* line;
  };
  const Example examples[] = {
      {"Run a single collector", "plenk-report collect-local --only procFs"},
      {"Run pre-Quarnel DB install collectors only. Use for validating your environment before installing Quarnel DB",
       "plenk-report collect --validate-env"},
      {"Exclude specific collectors", "plenk-report collect-local --exclude procFs --exclude securityLimits"},
      {"Include excluded collectors", "plenk-report collect-local --include informationSchemaColumnarSegments"},
      {"Runs all included collectors by default. The --all option has been deprecated",
       "plenk-report collect-local --all"},
      {"Change amount of data collected from tracelogs to 15MB (default is 10MB)",
       "plenk-report collect-local --opt dravikTracelogs.tracelogSize=15mb"},
  };
  std::string text =
      "Build a diagnostics report for the local host.\n\n"
      "Available collectors (some collectors are excluded by default):\n\n" +
      base::text::textwrap::Dedent(table) + "\n\nExamples:\n\n";
  // Each example already ends in a newline, so the extra one before the second and later examples
  // leaves a blank line between them and none at the end.
  for (size_t i = 0; i < std::size(examples); ++i) {
    if (i > 0) text += "\n";
    text += fmt::format("# {}\n{}\n", examples[i].comment, examples[i].line);
  }
  return text;
}

// "report-" and the local time as 2021-03-04T050607.
std::string ArchiveName(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  // The result takes 17 characters and the terminator, well within the buffer.
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H%M%S", &local);
  return std::string("report-") + buffer;
}

}  // namespace

// Each options object owns a registry of its own, so flags set for one command do not reach
// another.
CollectLocalOptions::CollectLocalOptions() : Registry(ops::report::collectors::Registry()) {}

base::core::Error PreRunCollectLocal(model::env::Env& env, CollectLocalOptions& o) {
  if (base::core::Error err = o.Registry->ValidateFlags(*env.Io)) return err;
  // Lstat does not follow links, so a symbolic link whose target is gone also counts as existing.
  // An empty path passes, as the run then picks a name itself.
  if (!o.OutputPath.Path().empty() && env.Fs->Lstat(o.OutputPath.Path()).ok()) {
    return base::core::MakeError("--output-path must not already exist");
  }
  // Can happen even with valid flags, when the excludes cover everything that was selected.
  if (o.Registry->Selected().Size() == 0) return base::core::MakeError("no collectors selected");
  // The host name becomes a directory inside the report, so it must be usable as one.
  if (base::core::Error err = ops::report::driver::CheckReportHostName(o.Hostname))
    return base::core::Wrap(err, "--hostname");
  return {};
}

namespace {

// A collector started over SSH by a run on another host ends with that run's
// session: once the host's sshd has closed its standard output (the run was
// interrupted or killed), it interrupts itself, as Ctrl-C would.
void EndWithSession() {
  // Without the variable set to exactly 1, a closed standard output does not interrupt the run.
  const char* wanted = std::getenv(ops::report::driver::kEndWithSessionVariable);
  if (!wanted || std::string_view(wanted) != "1") return;
  // The wait blocks without a timeout, so it needs a thread of its own; being detached, it simply
  // ends with the process.
  std::thread([] {
    for (;;) {
      // No events are asked for: poll reports errors and hang-ups regardless, and an output that
      // is merely writable does not wake the thread.
      struct pollfd out = {1, 0, 0};
      int n = ::poll(&out, 1, -1);
      // A signal that cuts the wait short says nothing about the output, so the wait starts again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (out.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
    }
    ::kill(::getpid(), SIGINT);
  }).detach();
}

}  // namespace

base::core::Error RunCollectLocal(model::env::Env& env, CollectLocalOptions& o) {
  EndWithSession();
  ops::report::driver::Env denv = ops::report::driver::DriverEnvFromTool(env, env.Io.get());
  denv.DravikctlPath = o.DravikctlPath;
  denv.DravikctlConfigPath = o.DravikctlConfigPath;

  // One reading of the clock serves both the archive's name and the time given to the writer, so
  // the two agree.
  auto now = std::chrono::system_clock::now();
  std::string name = ArchiveName(std::chrono::system_clock::to_time_t(now));
  std::string path = o.OutputPath.Path().empty() ? name + ".tar.gz" : o.OutputPath.Path();
  // The archive holds process lists, configuration and logs: for the user
  // alone.
  auto file = env.Fs->OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!file.ok()) {
    // The error shows a relative path in full, since the user may not know which directory it was
    // taken from. If that directory cannot be found, the path is shown as given.
    std::string shown = path;
    char resolved[PATH_MAX];
    if (path[0] != '/') {
      if (getcwd(resolved, sizeof resolved) != nullptr) {
        shown = base::fs::Join(resolved, path);
      } else {
        env.Io->Debugf("Could not resolve path {}: {}", path, base::core::ErrnoText(errno));
      }
    }
    return base::core::Wrapf(file.error(), "Could not create output file {}", shown);
  }
  std::string generated_by = ops::report::driver::MakeGeneratedByLocal(*o.Registry, path, denv, o.Hostname);
  ops::report::driver::ReportWriter writer(**file, name, generated_by, now, env.Version);
  // An archive that is not whole is no report: it goes.
  if (base::core::Error err = ops::report::driver::RunCollectLocal(
          env.BackgroundCtx, denv, *o.Registry, ops::report::collectors::Index(), writer, o.Hostname)) {
    (*file)->Close().Ignore();
    env.Fs->Remove(path).Ignore();
    return err;
  }
  // The writer has to finish before the file closes, because its last data may be written only
  // here. A full disk can thus show up at this point, and the file is removed as above.
  if (base::core::Error err = writer.Close()) {
    (*file)->Close().Ignore();
    env.Fs->Remove(path).Ignore();
    return err;
  }
  // The path is printed only once the archive is complete on disk.
  if (base::core::Error err = (*file)->Close()) return base::core::Wrapf(err, "failed to close report file {}", path);
  model::outputv1::Collect record;
  record.Path = path;
  return env.Io->Output(record);
}

// The callbacks hold env by reference, so it must outlive the returned command.
cli::Command CollectLocal(model::env::Env& env) {
  return cli::MakeCommand<CollectLocalOptions>(
      "collect-local", "Build a diagnostics report for the local host",
      [] { return CollectLocalLongHelp(ops::report::collectors::Registry()->Help()); },
      [](CLI::App& app, CollectLocalOptions& o) {
        o.Registry->AddFlags(app);
        base::flags::AddFlag(app, "-o,--output-path", o.OutputPath, "Write the report tarball to this file path");
        app.add_option("--hostname", o.Hostname, "Customize the hostname for this report");
        app.add_option("--dravikctl-path", o.DravikctlPath, "The path to the dravikctl binary on this host. (ADVANCED)");
        app.add_option("--dravikctl-config-path", o.DravikctlConfigPath,
                       "The path to the dravikctl.hcl file on this host. (ADVANCED)");
      },
      [&env](CollectLocalOptions& o) { return PreRunCollectLocal(env, o); },
      [&env](CollectLocalOptions& o) { return RunCollectLocal(env, o); });
}

}  // namespace traskel::programs::report
