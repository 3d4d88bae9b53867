/*
 * Builds the command that gathers a report from the cluster's hosts and outputs the path of the
 * result. Flags fill a CollectOptions, PreRunCollect rejects bad combinations and settles the
 * temporary directory, and ForDriver then turns the options into what the driver takes. That order
 * matters, because ForDriver copies the directory that the pre-run step may have changed. The
 * helper for deprecated flags is shared with the command that collects and checks in one run.
 */
#include "programs/report/collect.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/core/errors.h"
#include "base/text/textwrap/textwrap.h"
#include "model/host_selection/host_selection.h"
#include "model/outputv1/hosts.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/driver/local.h"

namespace traskel::programs::report {
namespace {

constexpr const char* kTempDirHelp =
    "The directory on the local and remote host(s) to store temporary files during collection (ADVANCED)";
constexpr const char* kRemoteTempDirDeprecation =
    "use the --temp-dir flag instead. It sets the local temp directory additionally";

// Expects the collectors' help table as input and dedents it before adding it, so that it lines up
// with the unindented text around it.
std::string LongHelp(const std::string& table) {
  struct Example {
    const char* comment;
    const char* line;
  };
  const Example examples[] = {
      {"Run a single collector", "plenk-report collect --only procFs"},
      {"Exclude specific collectors", "plenk-report collect --exclude procFs --exclude securityLimits"},
      {"Include excluded collectors", "plenk-report collect --include informationSchemaColumnarSegments"},
      {"Runs all included collectors by default. The --all option has been deprecated", "plenk-report collect --all"},
      {"Change the amount of data collected from tracelogs to 15MB (default is 10MB)",
       "plenk-report collect --opt dravikTracelogs.tracelogSize=15mb"},
  };
  std::string text =
      "Build a diagnostics report for the cluster.\n\n"
      "Available collectors (some collectors are excluded by default):\n\n" +
      base::text::textwrap::Dedent(table) + "\n\nExamples:\n\n";
  for (size_t i = 0; i < std::size(examples); ++i) {
    if (i > 0) text += "\n";
    text += fmt::format("# {}\n{}\n", examples[i].comment, examples[i].line);
  }
  return text;
}

}  // namespace

// An empty group name is how CLI11 leaves an option out of the help while still parsing it. The
// notice is written during parsing, when a value for the option is handled, so name and why are
// captured by value to outlive this call. A failed write is ignored, as it should not stop the
// command.
void AddDeprecatedFlag(CLI::Option* option, const std::string& why) {
  std::string name = option->get_name();
  option->group("")->each([name, why](const std::string&) {
    base::core::FdWriter(2).Write(fmt::format("Flag {} has been deprecated, {}\n", name, why)).Ignore();
  });
}

// HostFlag is handed the address of Hosts, which is already constructed because it is declared
// earlier in the struct. Keep that order if members are added or moved.
CollectOptions::CollectOptions()
    : Registry(ops::report::collectors::Registry()),
      HostFlag(std::make_unique<model::host_selection::HostNamesFlag>(&Hosts)) {}

// The result borrows the registry through a raw pointer, so it must not outlive this object. Call
// it after PreRunCollect, or a directory given only by --remote-temp-dir will not yet be in
// TempDir.
ops::report::driver::CollectOptions CollectOptions::ForDriver() const {
  ops::report::driver::CollectOptions o;
  o.Registry = Registry.get();
  o.OutputPath = OutputPath.Path();
  o.Hosts = Hosts;
  o.MergePath = MergePath;
  o.TempDir = TempDir.Path();
  o.RemoteTempDir = RemoteTempDir.Path();
  return o;
}

// Stops at the first problem, so the user sees one error at a time. On success it may have changed
// the options: a lone --remote-temp-dir is copied into TempDir.
base::core::Error PreRunCollect(model::env::Env& env, CollectOptions& o) {
  if (base::core::Error err = o.Registry->ValidateFlags(*env.Io)) return err;
  if (o.Registry->Selected().Size() == 0) return base::core::MakeError("no collectors selected");
  // Lstat does not follow links, so even a symbolic link whose target is missing counts as
  // existing and is refused. An empty path means the flag was not given and skips the test.
  if (!o.OutputPath.Path().empty() && env.Fs->Lstat(o.OutputPath.Path()).ok()) {
    return base::core::MakeError("--output-path must not already exist");
  }
  if (!o.RemoteTempDir.Path().empty()) {
    if (!o.TempDir.Path().empty()) {
      env.Io->Warn("The --remote-temp-dir key will be ignored. --temp-dir will be used to create temporary files")
          .Ignore();
    } else {
      o.TempDir = o.RemoteTempDir;
    }
  }
  if (o.Registry->MaskIP && !o.MergePath.empty()) {
    return base::core::Make<base::core::IncompatibleFlagsError>("collect", "--mask-ip", "--merge-path");
  }
  return {};
}

cli::Command Collect(model::env::Env& env, const std::string& executable_path) {
  return cli::MakeCommand<CollectOptions>(
      "collect", "Build a diagnostics report for the cluster",
      [] { return LongHelp(ops::report::collectors::Registry()->Help()); },
      [](CLI::App& app, CollectOptions& o) {
        o.Registry->AddFlags(app);
        base::flags::AddFlag(app, "-o,--output-path", o.OutputPath, "Write the report tarball to this file path");
        base::flags::AddFlag(app, "--host", *o.HostFlag,
                             "Specify host(s) to collect from (collects from all hosts by default)");
        app.add_option("--merge-path", o.MergePath, "The directory from which to merge reports. (ADVANCED)");
        base::flags::AddFlag(app, "--temp-dir", o.TempDir, kTempDirHelp);
        AddDeprecatedFlag(base::flags::AddFlag(app, "--remote-temp-dir", o.RemoteTempDir, kTempDirHelp),
                          kRemoteTempDirDeprecation);
      },
      [&env](CollectOptions& o) { return PreRunCollect(env, o); },
      [&env, executable_path](CollectOptions& o) -> base::core::Error {
        if (base::core::Error err = env.Io->Println(ops::report::driver::CollectorsUserPrompt(*o.Registry))) return err;
        // The masking choice is read from the registry and passed as a separate argument, as
        // ForDriver does not carry it.
        auto path = ops::report::driver::Collect(env, o.ForDriver(), executable_path, o.Registry->MaskIP);
        if (!path.ok()) return path.error();
        model::outputv1::Collect record;
        record.Path = *path;
        return env.Io->Output(record);
      });
}

}  // namespace traskel::programs::report
