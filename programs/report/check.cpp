/*
 * Builds the two commands that grade a report: one reads a report already on disk, the other
 * collects one from the hosts and grades it in the same run. Both work on an options struct that
 * owns a registry; one callback binds flags to the struct, the next validates it, and the last
 * passes it to the driver. Both then finish in CheckStats, which turns the results grouped by
 * status into the command's error. The callbacks hold env by reference, so env must outlive the
 * returned commands.
 */
#include "programs/report/check.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/text/textwrap/textwrap.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/driver/local.h"
#include "programs/report/collect.h"

namespace traskel::programs::report {
namespace {

struct Example {
  const char* comment;
  const char* line;
};

// Every entry ends in a newline and every entry but the first is preceded by one more, which
// leaves a blank line between entries and none at the end. Entries {A, a} and {B, b} give "#
// A\na\n\n# B\nb\n"; an empty list gives an empty string.
std::string Examples(const std::vector<Example>& examples) {
  std::string text;
  for (size_t i = 0; i < examples.size(); ++i) {
    if (i > 0) text += "\n";
    text += fmt::format("# {}\n{}\n", examples[i].comment, examples[i].line);
  }
  return text;
}

// The registry here comes from CheckerRegistry and is filled with checkers, whereas
// CollectAndCheckCmdOptions holds one of collectors, so the selection flags of the two commands
// name different things.
struct CheckCmdOptions {
  std::unique_ptr<ops::report::schema::Registry> Registry = ops::report::driver::CheckerRegistry();
  bool ShowSkips = false;
  base::flags::PflagAbsPath ReportPath;
};

struct CollectAndCheckCmdOptions {
  std::unique_ptr<ops::report::schema::Registry> Registry = ops::report::collectors::Registry();
  std::vector<std::string> Hosts;
  // Receives the address of this object's own Hosts, so hosts named with --host arrive there.
  // Hosts has to be declared first, as members are initialised in declaration order, and the
  // struct should stay where it was built, since a move would leave the flag tied to the old
  // object's vector.
  std::unique_ptr<model::host_selection::HostNamesFlag> HostFlag =
      std::make_unique<model::host_selection::HostNamesFlag>(&Hosts);
  bool ShowSkips = false;
  base::flags::PflagAbsPath TempDir;
  base::flags::PflagAbsPath RemoteTempDir;
};

constexpr const char* kShowSkipsHelp = "Display more information about skipped checks";
constexpr const char* kCheckTempDirHelp =
    "The directory on the local and remote host(s) to store temporary files during collection (ADVANCED)";

}  // namespace

// Parts follow the iteration order of the map, and a status whose id list is present but empty
// would still show up as a zero count.
std::string FormatStatsMap(const ops::report::driver::CheckStatus& stats) {
  std::vector<std::string> parts;
  for (const auto& [status, ids] : stats)
    parts.push_back(fmt::format("{} {}", ids.size(), ops::report::check::Tag(status)));
  return fmt::format("{}", fmt::join(parts, ", "));
}

// Unavailable checks are reported but don't fail the command; only a non-empty Failure or Error
// entry does. With two ids under Failure and ten passed, the error lists both counts, because the
// whole map is formatted and not just the failing part. If the paragraph can't be printed, that
// output error is returned instead and the statuses are not examined.
base::core::Error CheckStats(base::io::API& io, const ops::report::driver::CheckStatus& stats) {
  auto unavailable = stats.find(ops::report::check::Status::Unavailable);
  if (unavailable != stats.end() && !unavailable->second.empty()) {
    if (base::core::Error err = io.Println(fmt::format(
            "\nThe below items could not be checked as the report was collected with arguments that explicitly omit "
            "these checks, or the data required for these checks could not be collected on your system: {}\n",
            fmt::join(unavailable->second, ", ")))) {
      return err;
    }
  }
  // A status counts as present only when its list holds at least one id, so a key with an empty
  // list does not make the command fail.
  auto has = [&](ops::report::check::Status s) {
    auto it = stats.find(s);
    return it != stats.end() && !it->second.empty();
  };
  if (!has(ops::report::check::Status::Failure) && !has(ops::report::check::Status::Error)) return {};
  return base::core::MakeError("some checks failed: " + FormatStatsMap(stats));
}

cli::Command Check(model::env::Env& env) {
  // Takes its table of checkers from a registry created for the help text alone, so the text does
  // not depend on the options or on what the user selected. It is passed as a function and not as
  // a finished string.
  auto long_help = [] {
    return "Checks the provided report for issues.\n\nAvailable Checkers:\n\n" +
           base::text::textwrap::Dedent(ops::report::driver::CheckerRegistry()->Help()) + "\n\nExamples:\n\n" +
           Examples(
               {{"Run a single checker", "plenk-report check --only orchestratorProcesses"},
                {"Run pre-Quarnel DB install environment checks only. Use this command with plenk-report collect "
                 "--validate-env",
                 "plenk-report check --validate-env"},
                {"Exclude specific checkers", "plenk-report check --exclude minFreeKbytes --exclude maxOpenFiles"}});
  };
  return cli::MakeCommand<CheckCmdOptions>(
      "check", "Checks the provided report for issues", long_help,
      [](CLI::App& app, CheckCmdOptions& o) {
        o.Registry->AddFlags(app);
        app.add_flag("--show-skips", o.ShowSkips, kShowSkipsHelp);
        cli::RequiredFlag(base::flags::AddFlag(
            app, "-i,--report-path", o.ReportPath,
            "Read the report from the specified tarball or directory. If you do not already have a report, run "
            "'plenk-report collect' to generate one"));
      },
      [&env](CheckCmdOptions& o) -> base::core::Error {
        if (base::core::Error err = o.Registry->ValidateFlags(*env.Io)) return err;
        // The path is tested before the selection, so when the path is missing and no checker is
        // selected, the user hears about the path first.
        auto info = env.Fs->Stat(o.ReportPath.Path());
        if (info.ok()) {
          if (o.Registry->Selected().Size() == 0) return base::core::MakeError("no checkers selected");
          return {};
        }
        // Absence is recognised by the error's kind or, failing that, by the words "no such file"
        // in its message, matched with exact case. Other failures, such as a permission error,
        // fall through to the general message below, which keeps their cause.
        if (info.error().Is(base::fs::ErrNotExist) ||
            info.error().Message().find("no such file") != std::string::npos) {
          return base::core::MakeError("--report-path must exist");
        }
        return base::core::Errorf("error accessing report path: {}", info.error().Message());
      },
      [&env](CheckCmdOptions& o) -> base::core::Error {
        ops::report::driver::CheckOptions options;
        // A borrowed pointer: the registry stays owned by the command's options, which must live
        // until the driver call returns.
        options.Registry = o.Registry.get();
        options.ReportPath = o.ReportPath.Path();
        options.ShowSkips = o.ShowSkips;
        auto results = ops::report::driver::Check(env, options);
        if (!results.ok()) return results.error();
        // The results are moved into the printer and must not be read afterwards; what remains for
        // the closing step is the map of statuses it returns.
        auto stats = ops::report::driver::PrintCheckResults(std::move(*results),
                                                            ops::report::driver::DriverEnvFromTool(env, env.Io.get()),
                                                            o.ShowSkips, ops::report::check::Status::Unknown);
        if (!stats.ok()) return stats.error();
        return CheckStats(*env.Io, *stats);
      });
}

cli::Command CollectAndCheck(model::env::Env& env, const std::string& executable_path) {
  auto long_help = [] {
    return "Build a diagnostics report for the cluster and check it for issues\n\nAvailable collectors (some "
           "collectors "
           "are excluded by default):\n\n" +
           base::text::textwrap::Dedent(ops::report::collectors::Registry()->Help()) + "\n\nExamples:\n\n" +
           Examples({{"Run a single collector", "plenk-report collect-and-check --only procFs"},
                     {"Exclude specific collectors",
                      "plenk-report collect-and-check --exclude procFs --exclude securityLimits"},
                     {"Include those collectors that are excluded by default",
                      "plenk-report collect-and-check --include informationSchemaColumnarSegments"},
                     {"Runs all included collectors by default. The --all option has been deprecated",
                      "plenk-report collect-and-check --all"},
                     {"Increase the amount of data collected from tracelogs to 15MB (default is 10MB)",
                      "plenk-report collect-and-check --opt dravikTracelogs.tracelogSize=15mb"}});
  };
  return cli::MakeCommand<CollectAndCheckCmdOptions>(
      "collect-and-check", "Build a diagnostics report for the cluster and check it for issues", long_help,
      [](CLI::App& app, CollectAndCheckCmdOptions& o) {
        o.Registry->AddFlags(app);
        base::flags::AddFlag(app, "--host", *o.HostFlag,
                             "Specify host(s) to collect from (collects from all hosts by default)");
        app.add_flag("--show-skips", o.ShowSkips, kShowSkipsHelp);
        base::flags::AddFlag(app, "--temp-dir", o.TempDir, kCheckTempDirHelp);
        AddDeprecatedFlag(base::flags::AddFlag(app, "--remote-temp-dir", o.RemoteTempDir, kCheckTempDirHelp),
                          "use the --temp-dir flag instead. It sets the local temp directory additionally");
      },
      [&env](CollectAndCheckCmdOptions& o) -> base::core::Error {
        // Lets the deprecated flag stand in for --temp-dir. With --remote-temp-dir /x alone,
        // TempDir becomes /x as well; with both given, TempDir keeps its own value and the user is
        // warned. This has to happen before the run step, which copies TempDir into the driver's
        // options.
        if (!o.RemoteTempDir.Path().empty()) {
          if (!o.TempDir.Path().empty()) {
            env.Io->Warn("The --remote-temp-dir key will be ignored. --temp-dir will be used to create temporary files")
                .Ignore();
          } else {
            o.TempDir = o.RemoteTempDir;
          }
        }
        return o.Registry->ValidateFlags(*env.Io);
      },
      [&env, executable_path](CollectAndCheckCmdOptions& o) -> base::core::Error {
        if (base::core::Error err = env.Io->Println(ops::report::driver::CollectorsUserPrompt(*o.Registry))) return err;
        ops::report::driver::CollectAndCheckOptions options;
        options.Hosts = o.Hosts;
        options.TempDir = o.TempDir.Path();
        options.RemoteTempDir = o.RemoteTempDir.Path();
        options.ShowSkips = o.ShowSkips;
        options.CollectorsRegistry = o.Registry.get();
        auto stats = ops::report::driver::CollectAndCheckAndPrintResults(env, options, executable_path);
        if (!stats.ok()) return stats.error();
        // Check failures become an error only here, after the results have been printed, so the
        // user sees the details before the summary.
        return CheckStats(*env.Io, *stats);
      });
}

}  // namespace traskel::programs::report
