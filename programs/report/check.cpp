#include "programs/report/check.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/text/textwrap/textwrap.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/driver/local.h"
#include "programs/report/collect.h"

namespace report::cmd {
namespace {

struct Example {
  const char* comment;
  const char* line;
};

std::string Examples(const std::vector<Example>& examples) {
  std::string text;
  for (size_t i = 0; i < examples.size(); ++i) {
    if (i > 0) text += "\n";
    text += fmt::format("# {}\n{}\n", examples[i].comment, examples[i].line);
  }
  return text;
}

struct CheckCmdOptions {
  std::unique_ptr<schema::Registry> Registry = driver::CheckerRegistry();
  bool ShowSkips = false;
  util::PflagAbsPath ReportPath;
};

struct CollectAndCheckCmdOptions {
  std::unique_ptr<schema::Registry> Registry = collectors::Registry();
  std::vector<std::string> Hosts;
  std::unique_ptr<traskel::host_selection::HostNamesFlag> HostFlag =
      std::make_unique<traskel::host_selection::HostNamesFlag>(&Hosts);
  bool ShowSkips = false;
  util::PflagAbsPath TempDir;
  util::PflagAbsPath RemoteTempDir;
};

constexpr const char* kShowSkipsHelp = "Display more information about skipped checks";
constexpr const char* kCheckTempDirHelp =
    "The directory on the local and remote host(s) to store temporary files during collection (ADVANCED)";

}  // namespace

std::string FormatStatsMap(const driver::CheckStatus& stats) {
  std::vector<std::string> parts;
  for (const auto& [status, ids] : stats) parts.push_back(fmt::format("{} {}", ids.size(), check::Tag(status)));
  return fmt::format("{}", fmt::join(parts, ", "));
}

util::Error CheckStats(io::API& io, const driver::CheckStatus& stats) {
  auto unavailable = stats.find(check::Status::Unavailable);
  if (unavailable != stats.end() && !unavailable->second.empty()) {
    if (util::Error err = io.Println(fmt::format(
            "\nThe below items could not be checked as the report was collected with arguments that explicitly omit "
            "these checks, or the data required for these checks could not be collected on your system: {}\n",
            fmt::join(unavailable->second, ", ")))) {
      return err;
    }
  }
  auto has = [&](check::Status s) {
    auto it = stats.find(s);
    return it != stats.end() && !it->second.empty();
  };
  if (!has(check::Status::Failure) && !has(check::Status::Error)) return {};
  return util::MakeError("some checks failed: " + FormatStatsMap(stats));
}

traskel::cmd::Command Check(traskel::config::Env& env) {
  auto long_help = [] {
    return "Checks the provided report for issues.\n\nAvailable Checkers:\n\n" +
      textwrap::Dedent(driver::CheckerRegistry()->Help()) + "\n\nExamples:\n\n" +
      Examples({{"Run a single checker", "plenk-report check --only orchestratorProcesses"},
                {"Run pre-Quarnel DB install environment checks only. Use this command with plenk-report collect "
                 "--validate-env",
                 "plenk-report check --validate-env"},
                {"Exclude specific checkers", "plenk-report check --exclude minFreeKbytes --exclude maxOpenFiles"}});
  };
  return traskel::cmd::MakeCommand<CheckCmdOptions>(
      "check", "Checks the provided report for issues", long_help,
      [](CLI::App& app, CheckCmdOptions& o) {
        o.Registry->AddFlags(app);
        app.add_flag("--show-skips", o.ShowSkips, kShowSkipsHelp);
        traskel::cmd::RequiredFlag(util::AddFlag(
            app, "-i,--report-path", o.ReportPath,
            "Read the report from the specified tarball or directory. If you do not already have a report, run "
            "'plenk-report collect' to generate one"));
      },
      [&env](CheckCmdOptions& o) -> util::Error {
        if (util::Error err = o.Registry->ValidateFlags(*env.Io)) return err;
        auto info = env.Fs->Stat(o.ReportPath.Path());
        if (info.ok()) {
          if (o.Registry->Selected().Size() == 0) return util::MakeError("no checkers selected");
          return {};
        }
        if (info.error().Is(util::fs::ErrNotExist) || info.error().Message().find("no such file") != std::string::npos) {
          return util::MakeError("--report-path must exist");
        }
        return util::Errorf("error accessing report path: {}", info.error().Message());
      },
      [&env](CheckCmdOptions& o) -> util::Error {
        driver::CheckOptions options;
        options.Registry = o.Registry.get();
        options.ReportPath = o.ReportPath.Path();
        options.ShowSkips = o.ShowSkips;
        auto results = driver::Check(env, options);
        if (!results.ok()) return results.error();
        auto stats = driver::PrintCheckResults(std::move(*results), driver::DriverEnvFromTool(env, env.Io.get()),
                                               o.ShowSkips, check::Status::Unknown);
        if (!stats.ok()) return stats.error();
        return CheckStats(*env.Io, *stats);
      });
}

traskel::cmd::Command CollectAndCheck(traskel::config::Env& env, const std::string& executable_path) {
  auto long_help = [] {
    return "Build a diagnostics report for the cluster and check it for issues\n\nAvailable collectors (some collectors "
      "are excluded by default):\n\n" +
      textwrap::Dedent(collectors::Registry()->Help()) + "\n\nExamples:\n\n" +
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
  return traskel::cmd::MakeCommand<CollectAndCheckCmdOptions>(
      "collect-and-check", "Build a diagnostics report for the cluster and check it for issues", long_help,
      [](CLI::App& app, CollectAndCheckCmdOptions& o) {
        o.Registry->AddFlags(app);
        util::AddFlag(app, "--host", *o.HostFlag,
                      "Specify host(s) to collect from (collects from all hosts by default)");
        app.add_flag("--show-skips", o.ShowSkips, kShowSkipsHelp);
        util::AddFlag(app, "--temp-dir", o.TempDir, kCheckTempDirHelp);
        AddDeprecatedFlag(util::AddFlag(app, "--remote-temp-dir", o.RemoteTempDir, kCheckTempDirHelp),
                          "use the --temp-dir flag instead. It sets the local temp directory additionally");
      },
      [&env](CollectAndCheckCmdOptions& o) -> util::Error {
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
      [&env, executable_path](CollectAndCheckCmdOptions& o) -> util::Error {
        if (util::Error err = env.Io->Println(driver::CollectorsUserPrompt(*o.Registry))) return err;
        driver::CollectAndCheckOptions options;
        options.Hosts = o.Hosts;
        options.TempDir = o.TempDir.Path();
        options.RemoteTempDir = o.RemoteTempDir.Path();
        options.ShowSkips = o.ShowSkips;
        options.CollectorsRegistry = o.Registry.get();
        auto stats = driver::CollectAndCheckAndPrintResults(env, options, executable_path);
        if (!stats.ok()) return stats.error();
        return CheckStats(*env.Io, *stats);
      });
}

}  // namespace report::cmd
