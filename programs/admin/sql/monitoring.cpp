#include "programs/admin/sql/monitoring.h"

#include <algorithm>
#include <functional>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/core/errors.h"
#include "base/core/interrupt.h"
#include "base/core/textcompat.h"
#include "base/flags/numbers.h"
#include "base/flags/value.h"
#include "base/io/action_with_plan.h"
#include "base/io/password.h"
#include "base/resources_packer/resources_packer.h"
#include "base/text/semver.h"
#include "base/text/shellquote.h"
#include "cli/shape.h"
#include "db/dravik/minimum_version_error.h"
#include "db/dravik/server_version.h"
#include "db/sql/user_statements.h"
#include "host/privilege/privilege.h"
#include "model/host_selection/connectors.h"
#include "model/host_selection/queriers.h"
#include "model/outputv1/common.h"
#include "model/queries/cluster.h"
#include "model/queries/send.h"
#include "ops/node_admin/monitoring.h"

namespace admin::cmd {
namespace {

using traskel::config::Env;
namespace privilege = traskel::config::privilege;

constexpr int64_t kMinBatchInterval = 15000;
constexpr int64_t kRecommendedHighCardinalityBatchInterval = 60000;

void SetDefault(util::FlagValue& flag, const char* value) { (void)flag.Set(value); }

util::Error RequiredFlags(std::initializer_list<std::pair<const char*, bool>> flags) {
  std::vector<std::string> missing;
  for (const auto& [name, given] : flags) {
    if (!given) missing.emplace_back(name);
  }
  if (missing.empty()) return {};
  std::sort(missing.begin(), missing.end());
  return traskel::cmd::RequiredFlagsError(missing);
}

bool Interrupted(const util::ContextPtr& ctx) { return ctx->Done() && ctx->Err().Is(util::ErrInterrupted); }

// ---------------------------------------------------------------- configure-monitoring

// One exporter variable the command sets, and how its new value is shown
// (the password never is).
struct ExporterVariable {
  std::string name;
  std::string shown;
  std::function<util::Error(const util::ContextPtr&)> set;
  const char* failure;  // what a failure is wrapped in, if anything
};

// Sets the variables in order. An interrupt ends the run before the next
// one and says which are set, which was being set and which are not: the
// values are the operator's new ones, so the same command run again
// finishes them (the previous password cannot be put back).
util::Error SetExporterVariables(const util::ContextPtr& ctx, const std::vector<ExporterVariable>& variables,
                                 const std::string& again) {
  auto left = [&](size_t at, bool under_way) -> util::Error {
    if (at == 0 && !under_way) return ctx->Err();
    std::vector<std::string> parts;
    for (size_t j = 0; j < variables.size(); ++j) {
      const ExporterVariable& v = variables[j];
      if (j < at) {
        parts.push_back(fmt::format("{} is set to {}", v.name, v.shown));
      } else if (j == at && under_way) {
        parts.push_back(fmt::format("{} may be set to {} (its change was under way)", v.name, v.shown));
      } else {
        parts.push_back(fmt::format("{} is not set", v.name));
      }
    }
    return util::Make<util::InterruptedLeaving>(fmt::format(
        "Interrupted while configuring monitoring. What is left, and the commands that finish or undo it:\n"
        "  · {}: {}",
        fmt::join(parts, ", "), again));
  };
  for (size_t i = 0; i < variables.size(); ++i) {
    if (Interrupted(ctx)) return left(i, false);
    util::Error err = variables[i].set(ctx);
    if (!err) continue;
    if (Interrupted(ctx)) return left(i, true);
    return variables[i].failure ? util::Wrap(err, variables[i].failure) : err;
  }
  return {};
}

struct ConfigureMonitoringOptions {
  std::string User = "root";
  std::string Password;
  util::PflagPort Port;
  bool StopExporter = false;
  CLI::Option* user_flag = nullptr;
  CLI::Option* password_flag = nullptr;
  CLI::Option* port_flag = nullptr;
};

util::Error PreRunConfigureMonitoring(Env& env, ConfigureMonitoringOptions& o) {
  const bool userGiven = o.user_flag->count() > 0, passwordGiven = o.password_flag->count() > 0,
             portGiven = o.port_flag->count() > 0;
  if (o.StopExporter) {
    if (userGiven || passwordGiven || portGiven) return util::MakeError("--stop-exporter is incompatible with other flags");
    return {};
  }
  if (!passwordGiven) {
    io::PasswordLookup found = io::GetPassword(*env.Io, "EXPORTER_PASSWORD");
    if (!found.found) {
      return util::MakeError("neither required flag \"exporter-password\" nor env variable EXPORTER_PASSWORD is set");
    }
    o.Password = found.password;
  }
  // The password travels in a SET GLOBAL statement: it never shows in the
  // output, the logs or an error.
  env.Io->HideSecret(o.Password);
  return {};
}

util::Error RunConfigureMonitoring(Env& env, ConfigureMonitoringOptions& o) {
  const util::ContextPtr& ctx = env.BackgroundCtx;
  auto master = traskel::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
  if (!master.ok()) return master.error();
  auto older = queries::IsCurrentVersionLessThan(ctx, *master, MinVersionForMonitoring());
  if (!older.ok()) return older.error();
  if (*older) {
    return util::Make<dravik::LessThanMinimumVersionError>("plenk-admin configure-monitoring",
                                                           MinVersionForMonitoring());
  }
  if (o.StopExporter) {
    if (util::Error err = env.Io->CommitChanges(io::DryRunMessage("Traskel is about to perform the following actions:",
                                                                  outline::Outline({"Stop monitoring"})))) {
      return err;
    }
    const queries::NodeConnector& conn = *master;
    if (util::Error err = SetExporterVariables(
            ctx,
            {{"exporter_port", "0", [&conn](const util::ContextPtr& c) {
                return queries::SetGlobalVariableInt(c, conn, "exporter_port", 0);
              }, nullptr}},
            "plenk-admin configure-monitoring --stop-exporter run again stops the exporter")) {
      return err;
    }
    return env.Io->Output(traskel::outputv1::Success());
  }
  if (util::Error err = env.Io->CommitChanges(
          io::DryRunMessage("Traskel is about to set the following monitoring parameters:",
                            outline::Outline({fmt::format("Exporter port: {}", o.Port.Int()),
                                              fmt::format("Exporter user: {}", util::Quote(o.User)),
                                              "Exporter password: \u25cf\u25cf\u25cf\u25cf\u25cf\u25cf"})))) {
    return err;
  }
  auto allowed = queries::CheckPrivilege(ctx, *master, o.User, "SHOW METADATA");
  if (!allowed.ok()) return util::Wrap(allowed.error(), "error checking exporter user permissions");
  if (!*allowed) {
    return util::Errorf("provided user should have SHOW METADATA permissions ({} has no such permissions)",
                        util::Quote(o.User));
  }
  const queries::NodeConnector& conn = *master;
  const int64_t port = o.Port.Int();
  std::vector<ExporterVariable> variables = {
      {"exporter_user", util::Quote(o.User),
       [&](const util::ContextPtr& c) { return queries::SetGlobalVariableStr(c, conn, "exporter_user", o.User); },
       "error setting exporter user"},
      {"exporter_password", "the new password",
       [&](const util::ContextPtr& c) {
         return queries::SetGlobalVariableStr(c, conn, "exporter_password", o.Password);
       },
       "error setting exporter password"},
      {"exporter_port", std::to_string(port),
       [&](const util::ContextPtr& c) { return queries::SetGlobalVariableInt(c, conn, "exporter_port", port); },
       "error setting exporter port"},
  };
  if (util::Error err = SetExporterVariables(ctx, variables,
                                             "the same plenk-admin configure-monitoring run again sets all three and "
                                             "restarts the exporter; plenk-admin configure-monitoring --stop-exporter "
                                             "stops it")) {
    return err;
  }
  return env.Io->Output(traskel::outputv1::Success());
}

// ---------------------------------------------------------------- start- and stop-monitoring

struct StartMonitoringOptions {
  std::string SQLUser = "root";
  std::string SQLPassword;
  std::string DatabaseName = "metrics";
  std::string ExporterHost;
  util::PflagPort ExporterPort;
  util::PflagDays RetentionPeriod;
  util::PflagMinutes PurgeFrequency;
  int64_t PurgeLimit = 10000;
  util::PflagDays PurgeLogRetentionPeriod;
  util::PflagMilliseconds BatchInterval;
  bool HighCardinalityMetrics = false;
  bool DisableSampleQueries = false;
  bool SampleQueries = false;
  std::string MonitoringVersion;
  CLI::Option* password_flag = nullptr;
  CLI::Option* host_flag = nullptr;
};

struct StopMonitoringOptions {
  std::string SQLUser = "root";
  std::string SQLPassword;
  std::string DatabaseName = "metrics";
  std::string ExporterHost;
  util::PflagPort ExporterPort;
  CLI::Option* password_flag = nullptr;
  CLI::Option* host_flag = nullptr;
};

lowlevel::StartMonitoringConfig StartConfigOf(const StartMonitoringOptions& o) {
  lowlevel::StartMonitoringConfig c;
  c.DatabaseName = o.DatabaseName;
  c.ExporterHost = o.ExporterHost;
  c.ExporterPort = o.ExporterPort.Int();
  c.RetentionPeriod = o.RetentionPeriod.Value();
  c.PurgeFrequency = o.PurgeFrequency.Value();
  c.PurgeLimit = o.PurgeLimit;
  c.PurgeLogRetentionPeriod = o.PurgeLogRetentionPeriod.Value();
  c.HighCardinalityMetrics = o.HighCardinalityMetrics;
  c.SampleQueries = !o.DisableSampleQueries;
  c.BatchInterval = o.BatchInterval.Value();
  return c;
}

// The master's server version (dravikctl version), refused below the
// monitoring minimum.
util::Result<util::SemVer> MasterVersion(Env& env, const queries::NodeConnector& master, const char* command) {
  auto version = master.Ctl->Version(env.BackgroundCtx);
  if (!version.ok()) return version.error();
  auto parsed = util::ParseSemVer(version->Version);
  if (!parsed.ok()) return parsed.error();
  if (util::CompareSemVer(*parsed, MinVersionForMonitoring()) < 0) {
    return util::Make<dravik::LessThanMinimumVersionError>(command, MinVersionForMonitoring());
  }
  return *parsed;
}

// What an interrupted start leaves, from the statements sent: `at` is the
// first that did not end (under way, or never sent). Its statements can all
// run again, so the same start finishes the set-up; stop-monitoring stops
// the pipelines it made.
util::Error InterruptedStart(const lowlevel::StartMonitoringConfig& config, const std::vector<std::string>& statements,
                             size_t set_up, size_t at, bool under_way) {
  const size_t sent = at + (under_way ? 1 : 0);
  if (sent == 0) return util::ErrInterrupted;
  std::vector<std::string> lines;
  const std::string again = "the same plenk-admin start-monitoring run again finishes it";
  if (at < set_up) {
    lines.push_back(fmt::format("  · the monitoring database {} is set up in part (statement {} of {} {}): {}",
                                traskel::sql::QuoteIdentifier(config.DatabaseName), at + 1, set_up,
                                under_way ? "was under way" : "was not sent", again));
  }
  const std::string db = traskel::sql::QuoteIdentifier(config.DatabaseName) + ".";
  std::vector<std::string> pipelines;
  for (const std::string& name : {lowlevel::GetMetricsPipelineName(config.ExporterHost, config.ExporterPort),
                                  lowlevel::GetBlobsPipelineName(config.ExporterHost, config.ExporterPort)}) {
    std::string state;
    for (size_t i = set_up; i < sent; ++i) {
      const std::string& sql = statements[i];
      if (sql.find(db + name) == std::string::npos) continue;
      const bool ended = i < at;
      if (sql.starts_with("CREATE")) state = ended ? "made" : "its creation was under way";
      if (sql.starts_with("START")) state = ended ? "made and started" : "made, its start was under way";
    }
    if (!state.empty()) pipelines.push_back(fmt::format("{}{} ({})", db, name, state));
  }
  if (!pipelines.empty()) {
    lines.push_back(fmt::format(
        "  · pipelines {}: plenk-admin stop-monitoring --exporter-host {} --exporter-port {} --database-name {} "
        "stops them (with --user and --password as for this run); {}",
        fmt::join(pipelines, ", "), util::Shellquote(config.ExporterHost), config.ExporterPort,
        util::Shellquote(config.DatabaseName), again));
  }
  if (lines.empty()) {
    lines.push_back(fmt::format("  · the monitoring database {} is set up, its pipelines are not made: {}",
                                traskel::sql::QuoteIdentifier(config.DatabaseName), again));
  }
  return util::Make<util::InterruptedLeaving>(
      "Interrupted while starting monitoring. What is left, and the commands that finish or undo it:\n" +
      fmt::format("{}", fmt::join(lines, "\n")));
}

util::Error PreRunStartMonitoring(Env& env, StartMonitoringOptions& o) {
  if (util::Error err = RequiredFlags({{"password", o.password_flag->count() > 0},
                                       {"exporter-host", o.host_flag->count() > 0}})) {
    return err;
  }
  env.Io->HideSecret(o.SQLPassword);
  const int64_t batch = o.BatchInterval.Value();
  if (batch < kMinBatchInterval) {
    return util::Errorf("value {} for --batch-interval is lesser than the minimum required value {}", batch,
                        kMinBatchInterval);
  }
  if (o.HighCardinalityMetrics && batch < kRecommendedHighCardinalityBatchInterval) {
    (void)env.Io->Warn(fmt::format("Value {} is lesser than the recommended value {} for batch_interval when using "
                                   "--high-cardinality-metrics. Consider setting it to a higher value with "
                                   "--batch-interval flag",
                                   batch, kRecommendedHighCardinalityBatchInterval));
  }
  return {};
}

util::Error RunStartMonitoring(Env& env, util::Resolver& resolver, StartMonitoringOptions& o) {
  lowlevel::StartMonitoringConfig config = StartConfigOf(o);
  const util::ContextPtr& ctx = env.BackgroundCtx;
  std::vector<traskel::system::HostPtr> hosts = env.State->Read();
  if (!hosts.empty()) {
    auto loopback = util::IsLocalhost(ctx, config.ExporterHost, resolver);
    if (!loopback.ok()) return loopback.error();
    if (*loopback && !(hosts.size() == 1 && hosts[0]->IsLocal())) {
      return util::Errorf("{} is not accessible by all the hosts (please, indicate the --exporter-host which is "
                          "accessible from all the hosts)",
                          config.ExporterHost);
    }
  }
  if (util::Error err = env.Io->CommitChanges(lowlevel::GetStartMonitoringDryRun(config))) return err;
  auto master = traskel::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
  if (!master.ok()) return master.error();
  util::SemVer version;
  if (!o.MonitoringVersion.empty()) {
    auto parsed = util::ParseSemVer(o.MonitoringVersion);
    if (!parsed.ok()) {
      return util::Wrap(parsed.error(), fmt::format("unable to parse specified version {}", util::Quote(o.MonitoringVersion)));
    }
    if (util::CompareSemVer(*parsed, MinVersionForMonitoring()) < 0) {
      return util::Errorf("plenk-admin start-monitoring is not supported by the version of the `quarneldb-server` "
                          "specified by --monitoring-version (minimum required version is {})",
                          MinVersionForMonitoring().String());
    }
    version = *parsed;
  } else {
    auto got = MasterVersion(env, *master, "plenk-admin start-monitoring");
    if (!got.ok()) return got.error();
    version = *got;
  }
  config.MonitoringVersion = version.String();
  const resources_packer::Box& box = resources_packer::Resources();
  auto db = lowlevel::GetMonitoringDBDefinition(config, box);
  if (!db.ok()) return db.error();
  auto pipelines = lowlevel::GetStartMonitoringPipelinesDefinition(config, box);
  if (!pipelines.ok()) return pipelines.error();
  std::vector<std::string> statements = *db;
  statements.push_back(lowlevel::GetMonitoringUpdateConfigDefinition(config));
  statements.insert(statements.end(), pipelines->begin(), pipelines->end());
  traskel::sql::Querier q = traskel::sql::NewQuerier(env, *master, o.SQLUser, o.SQLPassword);
  // The statements run in order; an interrupt ends the run before the next.
  const size_t set_up = db->size() + 1;  // the database's statements and its config row
  for (size_t i = 0; i < statements.size(); ++i) {
    if (Interrupted(ctx)) return InterruptedStart(config, statements, set_up, i, false);
    auto done = q.ExecuteOne(statements[i]);
    if (done.ok()) continue;
    if (Interrupted(ctx)) return InterruptedStart(config, statements, set_up, i, true);
    return done.error();
  }
  return env.Io->Output(traskel::outputv1::Success());
}

util::Error RunStopMonitoring(Env& env, StopMonitoringOptions& o) {
  lowlevel::StopMonitoringConfig config{o.DatabaseName, o.ExporterHost, o.ExporterPort.Int()};
  const resources_packer::Box& box = resources_packer::Resources();
  auto plan = lowlevel::GetStopMonitoringDryRun(config, box);
  if (!plan.ok()) return plan.error();
  if (util::Error err = env.Io->CommitChanges(*plan)) return err;
  auto master = traskel::host_selection::NewMasterConnector(env.BackgroundCtx, env, privilege::GroupDravik);
  if (!master.ok()) return master.error();
  auto version = MasterVersion(env, *master, "plenk-admin stop-monitoring");
  if (!version.ok()) return version.error();
  auto statements = lowlevel::GetStopMonitoringPipelinesDefinition(config, box);
  if (!statements.ok()) return statements.error();
  traskel::sql::Querier q = traskel::sql::NewQuerier(env, *master, o.SQLUser, o.SQLPassword);
  if (util::Error err = q.Execute(*statements)) return err;
  return env.Io->Output(traskel::outputv1::Success());
}

const std::string& MinVersionText() {
  static const std::string text = MinVersionForMonitoring().String();
  return text;
}

}  // namespace

Command ConfigureMonitoring(Env& env) {
  return MakeCommand<ConfigureMonitoringOptions>(
      "configure-monitoring", "Configure monitoring",
      fmt::format("Updates the monitoring configuration for the cluster.\n\nThis will restart the dravik_exporter "
                  "process or stop it if --stop-exporter is specified.\n\nThis command should be run on the cluster "
                  "you are monitoring (Source cluster).\n\nQuarnel DB {} is the minimum version required to run "
                  "'configure-monitoring'.",
                  MinVersionText()),
      [](CLI::App& cmd, ConfigureMonitoringOptions& o) {
        SetDefault(o.Port, "9104");
        o.user_flag = cmd.add_option("-u,--exporter-user", o.User,
                                     "The database user on the Source cluster that will start the dravik_exporter "
                                     "(should have at least SHOW METADATA permission)");
        o.password_flag = cmd.add_option(
            "-p,--exporter-password", o.Password,
            "The password for the user that will start the dravik_exporter on the Source cluster");
        o.port_flag = util::AddFlag(cmd, "-P,--exporter-port", o.Port,
                                    "Port where dravik_exporter is run (on the Source cluster)");
        cmd.add_flag("--stop-exporter", o.StopExporter, "Stop the dravik_exporter process");
      },
      [&env](ConfigureMonitoringOptions& o) { return PreRunConfigureMonitoring(env, o); },
      [&env](ConfigureMonitoringOptions& o) { return RunConfigureMonitoring(env, o); });
}

Command StartMonitoring(Env& env, util::Resolver& resolver) {
  const std::string& v = MinVersionText();
  return MakeCommand<StartMonitoringOptions>(
      "start-monitoring", "Start monitoring",
      fmt::format("The 'start-monitoring' command creates a database where cluster information is stored and "
                  "establishes pipelines for streaming data into it.\n\nThe 'plenk-admin start-monitoring' command "
                  "must be run on the Master Aggregator of the cluster you want to store monitoring data in (the "
                  "Metrics cluster).\n\nThe Metrics cluster may be the same as the Source cluster.\n\nThe "
                  "'plenk-admin configure-monitoring' command must be run on the Master Aggregator of the Source "
                  "(monitored) cluster before running the current command.\n\nRunning the 'plenk-admin "
                  "configure-monitoring' command in succession will recreate pipelines each time.\n\nQuarnel DB {} "
                  "is the minimum version required to run 'start-monitoring'.",
                  v),
      [&env](CLI::App& cmd, StartMonitoringOptions& o) {
        SetDefault(o.ExporterPort, "9104");
        SetDefault(o.RetentionPeriod, "7");
        SetDefault(o.PurgeFrequency, "60");
        SetDefault(o.PurgeLogRetentionPeriod, "365");
        SetDefault(o.BatchInterval, "15000");
        cmd.add_option("--user", o.SQLUser, "SQL user for connecting to Quarnel DB (on the Metrics cluster)");
        o.password_flag = cmd.add_option("--password", o.SQLPassword,
                                         "SQL password for connecting to Quarnel DB (on the Metrics cluster)");
        cmd.add_option("--database-name", o.DatabaseName, "Monitoring database name");
        o.host_flag = cmd.add_option("--exporter-host", o.ExporterHost,
                                     "Host where dravik_exporter is run (on the Source cluster)");
        util::AddFlag(cmd, "--exporter-port", o.ExporterPort, "Port where dravik_exporter is run (on the Source cluster)");
        util::AddFlag(cmd, "--retention-period", o.RetentionPeriod,
                      "Period of time to retain monitoring data for a specific Source cluster");
        util::AddFlag(cmd, "--purge-frequency", o.PurgeFrequency,
                      "Time between purges of expired monitoring data for a specific Source cluster");
        cmd.add_option("--purge-limit", o.PurgeLimit,
                       "Maximum number of entries deleted during a monitoring data purge for a specific Source cluster "
                       "(ADVANCED)");
        util::AddFlag(cmd, "--purge-log-retention-period", o.PurgeLogRetentionPeriod,
                      "Period of time to retain purge log entries (ADVANCED)");
        cmd.add_flag("--high-cardinality-metrics", o.HighCardinalityMetrics,
                     "Collect high cardinality metrics. It is recommended to set --batch-interval to at least 60000 "
                     "if high-cardinality-metrics is enabled");
        cmd.add_flag("--sample-queries", o.SampleQueries, "Sample queries")
            ->each([&env](const std::string&) {
              (void)env.Io->Println(
                  "Flag --sample-queries has been deprecated, queries sampling now enabled by default. Use "
                  "--disable-sample-queries to disable queries sampling instead");
            });
        cmd.add_flag("--disable-sample-queries", o.DisableSampleQueries, "Disables queries sampling");
        cmd.add_option("--monitoring-version", o.MonitoringVersion, "Version of the cluster running monitoring");
        util::AddFlag(cmd, "--batch-interval", o.BatchInterval, "Time interval between data collections in milliseconds");
      },
      [&env](StartMonitoringOptions& o) { return PreRunStartMonitoring(env, o); },
      [&env, &resolver](StartMonitoringOptions& o) { return RunStartMonitoring(env, resolver, o); });
}

Command StopMonitoring(Env& env) {
  return MakeCommand<StopMonitoringOptions>(
      "stop-monitoring", "The 'stop-monitoring' command stops a pipeline if one exists",
      fmt::format("The 'stop-monitoring' command stops a pipeline if one exists\n\nQuarnel DB {} is the minimum "
                  "version required to run 'stop-monitoring'.",
                  MinVersionText()),
      [](CLI::App& cmd, StopMonitoringOptions& o) {
        SetDefault(o.ExporterPort, "9104");
        cmd.add_option("--user", o.SQLUser, "SQL user for connecting to Quarnel DB (on the Metric cluster)");
        o.password_flag =
            cmd.add_option("--password", o.SQLPassword, "SQL password for connecting to Quarnel DB (on the Metric cluster)");
        cmd.add_option("--database-name", o.DatabaseName, "Monitoring database name");
        o.host_flag = cmd.add_option("--exporter-host", o.ExporterHost,
                                     "Host where dravik_exporter is run (on the Source cluster)");
        util::AddFlag(cmd, "--exporter-port", o.ExporterPort, "Port where dravik_exporter is run (on the Source cluster)");
      },
      [&env](StopMonitoringOptions& o) -> util::Error {
        if (util::Error err = RequiredFlags({{"password", o.password_flag->count() > 0},
                                             {"exporter-host", o.host_flag->count() > 0}})) {
          return err;
        }
        env.Io->HideSecret(o.SQLPassword);
        return {};
      },
      [&env](StopMonitoringOptions& o) { return RunStopMonitoring(env, o); });
}

}  // namespace admin::cmd
