/*
 * Builds the three monitoring commands. configure-monitoring sets the exporter's global variables
 * on the monitored cluster; start-monitoring creates a database and pipelines on the cluster that
 * stores the metrics; stop-monitoring stops those pipelines. Each checks its flags first, then
 * shows its plan through CommitChanges before it changes anything, and refuses servers below the
 * monitoring minimum. The first two send their statements one by one and watch for an interrupt
 * between them, so that they can report exactly how far they came and which command finishes or
 * undoes the work. Passwords are registered with HideSecret before the run begins.
 */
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

namespace traskel::programs::admin::sql {
namespace {

using model::env::Env;
namespace privilege = host::privilege;

// Both are milliseconds, as --batch-interval is. The first is a hard floor: PreRunStartMonitoring
// refuses 14999 and accepts 15000. The second only leads to a warning, and only with
// --high-cardinality-metrics.
constexpr int64_t kMinBatchInterval = 15000;
constexpr int64_t kRecommendedHighCardinalityBatchInterval = 60000;

// Gives a flag its default through the same Set that reads text from the command line, so the
// default is written in the flag's own unit. The result is dropped, so a default that Set rejects
// would go unnoticed: check the literal when you change it.
void SetDefault(base::flags::FlagValue& flag, const char* value) { (void)flag.Set(value); }

// Takes pairs of flag name and whether it was given, and reports all missing ones in one error
// rather than the first only. The names are sorted, so the message does not depend on the order of
// the pairs: with neither given, {password, exporter-host} is reported as exporter-host, password.
base::core::Error RequiredFlags(std::initializer_list<std::pair<const char*, bool>> flags) {
  std::vector<std::string> missing;
  for (const auto& [name, given] : flags) {
    if (!given) missing.emplace_back(name);
  }
  if (missing.empty()) return {};
  std::sort(missing.begin(), missing.end());
  return cli::RequiredFlagsError(missing);
}

// True only when the context has ended and the reason is an interrupt. A context that ended for
// another reason gives false, so its error takes the ordinary path and is not reported as an
// interrupt.
bool Interrupted(const base::core::ContextPtr& ctx) { return ctx->Done() && ctx->Err().Is(base::core::ErrInterrupted); }

// ---------------------------------------------------------------- configure-monitoring

// One exporter variable the command sets, and how its new value is shown
// (the password never is).
struct ExporterVariable {
  std::string name;
  // Text for messages only. For the password it holds a fixed phrase, so the value itself must not
  // be put here.
  std::string shown;
  // Sends the change. The setters built below capture locals of the calling function by reference,
  // so they must not be kept after it returns.
  std::function<base::core::Error(const base::core::ContextPtr&)> set;
  const char* failure;  // what a failure is wrapped in, if anything
};

// Sets the variables in order. An interrupt ends the run before the next
// one and says which are set, which was being set and which are not: the
// values are the operator's new ones, so the same command run again
// finishes them (the previous password cannot be put back).
base::core::Error SetExporterVariables(const base::core::ContextPtr& ctx,
                                       const std::vector<ExporterVariable>& variables, const std::string& again) {
  // Describes the state at the moment of the interrupt. Variables before `at` are done, those
  // after it are untouched, and `at` itself is uncertain if its statement was under way. With
  // user, password and port, an interrupt during the second gives: exporter_user is set,
  // exporter_password may be set, exporter_port is not set.
  auto left = [&](size_t at, bool under_way) -> base::core::Error {
    // Nothing was sent yet, so there is nothing left behind to describe and the plain interrupt
    // error is enough.
    if (at == 0 && !under_way) return ctx->Err();
    std::vector<std::string> parts;
    for (size_t j = 0; j < variables.size(); ++j) {
      const ExporterVariable& v = variables[j];
      if (j < at) {
        parts.push_back(fmt::format("{} is set to {}", v.name, v.shown));
      } else if (j == at && under_way) {
        // The statement was sent but its outcome is unknown: the server may have applied it before
        // the connection was cut. The text therefore claims neither result.
        parts.push_back(fmt::format("{} may be set to {} (its change was under way)", v.name, v.shown));
      } else {
        parts.push_back(fmt::format("{} is not set", v.name));
      }
    }
    return base::core::Make<base::core::InterruptedLeaving>(
        fmt::format("Interrupted while configuring monitoring. What is left, and the commands that finish or undo it:\n"
                    "  · {}: {}",
                    fmt::join(parts, ", "), again));
  };
  for (size_t i = 0; i < variables.size(); ++i) {
    // Checked before each variable, so an interrupt that arrives between two statements stops the
    // run without sending the next one.
    if (Interrupted(ctx)) return left(i, false);
    base::core::Error err = variables[i].set(ctx);
    if (!err) continue;
    // A setter that fails while the context is interrupted most likely failed because of it, so
    // the report of what is left replaces the setter's own error. A setter that succeeds goes on
    // to the next round, where the check at the top counts it as done.
    if (Interrupted(ctx)) return left(i, true);
    return variables[i].failure ? base::core::Wrap(err, variables[i].failure) : err;
  }
  return {};
}

// The option pointers are filled in when the flags are registered, and PreRunConfigureMonitoring
// reads their counts. The values alone cannot tell a flag that was given from a default: User is
// "root" in both cases if the user typed --exporter-user root.
struct ConfigureMonitoringOptions {
  std::string User = "root";
  std::string Password;
  base::flags::PflagPort Port;
  bool StopExporter = false;
  CLI::Option* user_flag = nullptr;
  CLI::Option* password_flag = nullptr;
  CLI::Option* port_flag = nullptr;
};

// Settles the two modes of the command. Stopping needs no password and tolerates none of the
// exporter flags; configuring needs a password, from the flag or else from the environment. It
// relies on the option pointers, so the flags must have been registered and parsed before.
base::core::Error PreRunConfigureMonitoring(Env& env, ConfigureMonitoringOptions& o) {
  const bool userGiven = o.user_flag->count() > 0, passwordGiven = o.password_flag->count() > 0,
             portGiven = o.port_flag->count() > 0;
  if (o.StopExporter) {
    // Even a flag that repeats its default is refused, because the test is on presence and not on
    // value.
    if (userGiven || passwordGiven || portGiven)
      return base::core::MakeError("--stop-exporter is incompatible with other flags");
    return {};
  }
  if (!passwordGiven) {
    base::io::PasswordLookup found = base::io::GetPassword(*env.Io, "EXPORTER_PASSWORD");
    // `found` says whether the variable exists at all, so this error means absent; the password
    // text itself is not tested here.
    if (!found.found) {
      return base::core::MakeError(
          "neither required flag \"exporter-password\" nor env variable EXPORTER_PASSWORD is set");
    }
    o.Password = found.password;
  }
  // The password travels in a SET GLOBAL statement: it never shows in the
  // output, the logs or an error.
  env.Io->HideSecret(o.Password);
  return {};
}

// Both modes share the connection to the master and the version check, then part. Each one shows
// its plan and waits for CommitChanges before the first SET; an error from it, such as a refusal,
// ends the run with the cluster unchanged.
base::core::Error RunConfigureMonitoring(Env& env, ConfigureMonitoringOptions& o) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  auto master = model::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
  if (!master.ok()) return master.error();
  auto older = model::queries::IsCurrentVersionLessThan(ctx, *master, MinVersionForMonitoring());
  if (!older.ok()) return older.error();
  if (*older) {
    return base::core::Make<db::dravik::LessThanMinimumVersionError>("plenk-admin configure-monitoring",
                                                                     MinVersionForMonitoring());
  }
  if (o.StopExporter) {
    if (base::core::Error err = env.Io->CommitChanges(base::io::DryRunMessage(
            "Traskel is about to perform the following actions:", base::text::outline::Outline({"Stop monitoring"})))) {
      return err;
    }
    const db::dravikctl::client::NodeConnector& conn = *master;
    // Stopping is done by setting exporter_port to 0. It goes through SetExporterVariables,
    // although there is only one variable, to get the same handling of interrupts. The failure
    // text is null, so an error comes back unwrapped.
    if (base::core::Error err =
            SetExporterVariables(ctx,
                                 {{"exporter_port", "0",
                                   [&conn](const base::core::ContextPtr& c) {
                                     return model::queries::SetGlobalVariableInt(c, conn, "exporter_port", 0);
                                   },
                                   nullptr}},
                                 "plenk-admin configure-monitoring --stop-exporter run again stops the exporter")) {
      return err;
    }
    return env.Io->Output(model::outputv1::Success());
  }
  // The password line is a fixed row of six dots, so the plan reveals neither the password nor its
  // length.
  if (base::core::Error err = env.Io->CommitChanges(base::io::DryRunMessage(
          "Traskel is about to set the following monitoring parameters:",
          base::text::outline::Outline({fmt::format("Exporter port: {}", o.Port.Int()),
                                        fmt::format("Exporter user: {}", base::core::Quote(o.User)),
                                        "Exporter password: \u25cf\u25cf\u25cf\u25cf\u25cf\u25cf"})))) {
    return err;
  }
  // Checked before the first variable is set: a user without the permission is refused while the
  // old configuration is still whole. A failed check and a missing permission are separate errors,
  // since the first says nothing about the user.
  auto allowed = model::queries::CheckPrivilege(ctx, *master, o.User, "SHOW METADATA");
  if (!allowed.ok()) return base::core::Wrap(allowed.error(), "error checking exporter user permissions");
  if (!*allowed) {
    return base::core::Errorf("provided user should have SHOW METADATA permissions ({} has no such permissions)",
                              base::core::Quote(o.User));
  }
  // The setters below hold references to `conn`, `port` and `o`. That works because
  // SetExporterVariables calls them before this function returns.
  const db::dravikctl::client::NodeConnector& conn = *master;
  const int64_t port = o.Port.Int();
  // The order is the order of sending. The user and the password come before the port, so the new
  // port is not set until both credentials are in place.
  std::vector<ExporterVariable> variables = {
      {"exporter_user", base::core::Quote(o.User),
       [&](const base::core::ContextPtr& c) {
         return model::queries::SetGlobalVariableStr(c, conn, "exporter_user", o.User);
       },
       "error setting exporter user"},
      {"exporter_password", "the new password",
       [&](const base::core::ContextPtr& c) {
         return model::queries::SetGlobalVariableStr(c, conn, "exporter_password", o.Password);
       },
       "error setting exporter password"},
      {"exporter_port", std::to_string(port),
       [&](const base::core::ContextPtr& c) {
         return model::queries::SetGlobalVariableInt(c, conn, "exporter_port", port);
       },
       "error setting exporter port"},
  };
  if (base::core::Error err =
          SetExporterVariables(ctx, variables,
                               "the same plenk-admin configure-monitoring run again sets all three and "
                               "restarts the exporter; plenk-admin configure-monitoring --stop-exporter "
                               "stops it")) {
    return err;
  }
  return env.Io->Output(model::outputv1::Success());
}

// ---------------------------------------------------------------- start- and stop-monitoring

struct StartMonitoringOptions {
  // The SQL user and password log in to the cluster that stores the metrics; the exporter host and
  // port point at the monitored one. The two may be different clusters.
  std::string SQLUser = "root";
  std::string SQLPassword;
  std::string DatabaseName = "metrics";
  std::string ExporterHost;
  base::flags::PflagPort ExporterPort;
  base::flags::PflagDays RetentionPeriod;
  base::flags::PflagMinutes PurgeFrequency;
  int64_t PurgeLimit = 10000;
  base::flags::PflagDays PurgeLogRetentionPeriod;
  base::flags::PflagMilliseconds BatchInterval;
  bool HighCardinalityMetrics = false;
  bool DisableSampleQueries = false;
  bool SampleQueries = false;
  std::string MonitoringVersion;
  // Kept so that PreRunStartMonitoring can tell whether the two required flags were given. Their
  // presence is what counts there, not their values.
  CLI::Option* password_flag = nullptr;
  CLI::Option* host_flag = nullptr;
};

// The database name and the exporter port have the same defaults as in StartMonitoringOptions.
// Keep them equal: a start and a stop that both rely on defaults must arrive at the same
// pipelines.
struct StopMonitoringOptions {
  std::string SQLUser = "root";
  std::string SQLPassword;
  std::string DatabaseName = "metrics";
  std::string ExporterHost;
  base::flags::PflagPort ExporterPort;
  CLI::Option* password_flag = nullptr;
  CLI::Option* host_flag = nullptr;
};

// Copies the options into the form the statement builders take. MonitoringVersion is not set here,
// because it may have to be asked of the master; RunStartMonitoring fills it in before it builds
// any statement.
ops::node_admin::StartMonitoringConfig StartConfigOf(const StartMonitoringOptions& o) {
  ops::node_admin::StartMonitoringConfig c;
  c.DatabaseName = o.DatabaseName;
  c.ExporterHost = o.ExporterHost;
  c.ExporterPort = o.ExporterPort.Int();
  c.RetentionPeriod = o.RetentionPeriod.Value();
  c.PurgeFrequency = o.PurgeFrequency.Value();
  c.PurgeLimit = o.PurgeLimit;
  c.PurgeLogRetentionPeriod = o.PurgeLogRetentionPeriod.Value();
  c.HighCardinalityMetrics = o.HighCardinalityMetrics;
  // Sampling is on unless --disable-sample-queries is given. The deprecated --sample-queries does
  // not enter into it.
  c.SampleQueries = !o.DisableSampleQueries;
  c.BatchInterval = o.BatchInterval.Value();
  return c;
}

// The master's server version (dravikctl version), refused below the
// monitoring minimum.
base::core::Result<base::text::SemVer> MasterVersion(Env& env, const db::dravikctl::client::NodeConnector& master,
                                                     const char* command) {
  auto version = master.Ctl->Version(env.BackgroundCtx);
  if (!version.ok()) return version.error();
  auto parsed = base::text::ParseSemVer(version->Version);
  if (!parsed.ok()) return parsed.error();
  // A version equal to the minimum passes: with 7.1.8 as the minimum, 7.1.7 is refused and 7.1.8
  // is accepted. `command` serves only to name the command in the error.
  if (base::text::CompareSemVer(*parsed, MinVersionForMonitoring()) < 0) {
    return base::core::Make<db::dravik::LessThanMinimumVersionError>(command, MinVersionForMonitoring());
  }
  return *parsed;
}

// What an interrupted start leaves, from the statements sent: `at` is the
// first that did not end (under way, or never sent). Its statements can all
// run again, so the same start finishes the set-up; stop-monitoring stops
// the pipelines it made.
base::core::Error InterruptedStart(const ops::node_admin::StartMonitoringConfig& config,
                                   const std::vector<std::string>& statements, size_t set_up, size_t at,
                                   bool under_way) {
  // How many statements may have had an effect. The one at `at` counts only if it was under way:
  // at = 3 gives 4 when it was running and 3 when it was never sent.
  const size_t sent = at + (under_way ? 1 : 0);
  // Nothing reached the server, so there is nothing to finish or undo.
  if (sent == 0) return base::core::ErrInterrupted;
  std::vector<std::string> lines;
  const std::string again = "the same plenk-admin start-monitoring run again finishes it";
  // The first `set_up` statements build the database and its config row, and the pipelines follow
  // them. The message counts from 1, the index from 0: with set_up = 5 and at = 2 it says
  // statement 3 of 5. The pipeline loop below then has nothing to look at.
  if (at < set_up) {
    lines.push_back(fmt::format("  · the monitoring database {} is set up in part (statement {} of {} {}): {}",
                                db::sql::QuoteIdentifier(config.DatabaseName), at + 1, set_up,
                                under_way ? "was under way" : "was not sent", again));
  }
  // A statement is matched to its pipeline by the text it contains: the quoted database name, a
  // dot and the pipeline name. If the statement builders change how they write that, this search
  // has to change with them, or the pipelines drop out of the report.
  const std::string db = db::sql::QuoteIdentifier(config.DatabaseName) + ".";
  std::vector<std::string> pipelines;
  for (const std::string& name : {ops::node_admin::GetMetricsPipelineName(config.ExporterHost, config.ExporterPort),
                                  ops::node_admin::GetBlobsPipelineName(config.ExporterHost, config.ExporterPort)}) {
    std::string state;
    // Goes over the pipeline statements that were sent, and the last one that matches decides the
    // state. A finished CREATE gives "made"; a later START turns it into "made and started", or
    // into "made, its start was under way" if it was cut off. Other kinds of statement leave the
    // state as it is.
    for (size_t i = set_up; i < sent; ++i) {
      const std::string& sql = statements[i];
      if (sql.find(db + name) == std::string::npos) continue;
      const bool ended = i < at;
      if (sql.starts_with("CREATE")) state = ended ? "made" : "its creation was under way";
      if (sql.starts_with("START")) state = ended ? "made and started" : "made, its start was under way";
    }
    // An empty state means that no statement for this pipeline was sent, so it is left out: the
    // stop command has nothing to do for it.
    if (!state.empty()) pipelines.push_back(fmt::format("{}{} ({})", db, name, state));
  }
  if (!pipelines.empty()) {
    // The command is meant to be pasted into a shell, so the host and the database name are quoted
    // for it. User and password are only mentioned, which keeps the password out of the message.
    lines.push_back(fmt::format(
        "  · pipelines {}: plenk-admin stop-monitoring --exporter-host {} --exporter-port {} --database-name {} "
        "stops them (with --user and --password as for this run); {}",
        fmt::join(pipelines, ", "), base::text::Shellquote(config.ExporterHost), config.ExporterPort,
        base::text::Shellquote(config.DatabaseName), again));
  }
  // The interrupt fell between the two stages: with set_up = 5, at = 5 and nothing under way, the
  // database is complete and the loop above had no statement to read.
  if (lines.empty()) {
    lines.push_back(fmt::format("  · the monitoring database {} is set up, its pipelines are not made: {}",
                                db::sql::QuoteIdentifier(config.DatabaseName), again));
  }
  return base::core::Make<base::core::InterruptedLeaving>(
      "Interrupted while starting monitoring. What is left, and the commands that finish or undo it:\n" +
      fmt::format("{}", fmt::join(lines, "\n")));
}

// Checks what can be checked from the flags alone. The password must come from its flag here;
// unlike in configure-monitoring, no environment variable is consulted.
base::core::Error PreRunStartMonitoring(Env& env, StartMonitoringOptions& o) {
  if (base::core::Error err =
          RequiredFlags({{"password", o.password_flag->count() > 0}, {"exporter-host", o.host_flag->count() > 0}})) {
    return err;
  }
  // Registered before the checks that follow, so that no later message of this command can show
  // the password.
  env.Io->HideSecret(o.SQLPassword);
  const int64_t batch = o.BatchInterval.Value();
  if (batch < kMinBatchInterval) {
    return base::core::Errorf("value {} for --batch-interval is lesser than the minimum required value {}", batch,
                              kMinBatchInterval);
  }
  // Only a warning, the run goes on. The default interval of 15000 is itself below 60000, so
  // --high-cardinality-metrics without --batch-interval also ends up here.
  if (o.HighCardinalityMetrics && batch < kRecommendedHighCardinalityBatchInterval) {
    (void)env.Io->Warn(fmt::format("Value {} is lesser than the recommended value {} for batch_interval when using "
                                   "--high-cardinality-metrics. Consider setting it to a higher value with "
                                   "--batch-interval flag",
                                   batch, kRecommendedHighCardinalityBatchInterval));
  }
  return {};
}

// Checks the exporter host against the known hosts, has the plan confirmed, connects to the master
// and settles the version. Only then does it build the statements and send them one at a time.
// Everything up to the loop leaves the database as it was, so errors before it need no report of
// what is left.
base::core::Error RunStartMonitoring(Env& env, base::proc::Resolver& resolver, StartMonitoringOptions& o) {
  ops::node_admin::StartMonitoringConfig config = StartConfigOf(o);
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  std::vector<fleet::system::HostPtr> hosts = env.State->Read();
  // With no hosts in the state there is nothing to compare with, and the exporter host is taken as
  // given.
  if (!hosts.empty()) {
    auto loopback = base::proc::IsLocalhost(ctx, config.ExporterHost, resolver);
    if (!loopback.ok()) return loopback.error();
    // A loopback address means a different machine on each host. It is accepted only when the
    // single host is the local one; with two hosts, or one remote host, some host would look for
    // the exporter on itself.
    if (*loopback && !(hosts.size() == 1 && hosts[0]->IsLocal())) {
      return base::core::Errorf(
          "{} is not accessible by all the hosts (please, indicate the --exporter-host which is "
          "accessible from all the hosts)",
          config.ExporterHost);
    }
  }
  // Asked before the connection to the master, so a declined plan ends the run without opening it.
  // The version is not yet known here, so config.MonitoringVersion is still unset in the plan's
  // input.
  if (base::core::Error err = env.Io->CommitChanges(ops::node_admin::GetStartMonitoringDryRun(config))) return err;
  auto master = model::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
  if (!master.ok()) return master.error();
  base::text::SemVer version;
  // A version given by flag replaces the question to the master, but it has to meet the same
  // minimum. The master is still needed either way, to run the statements.
  if (!o.MonitoringVersion.empty()) {
    auto parsed = base::text::ParseSemVer(o.MonitoringVersion);
    if (!parsed.ok()) {
      return base::core::Wrap(
          parsed.error(), fmt::format("unable to parse specified version {}", base::core::Quote(o.MonitoringVersion)));
    }
    if (base::text::CompareSemVer(*parsed, MinVersionForMonitoring()) < 0) {
      return base::core::Errorf(
          "plenk-admin start-monitoring is not supported by the version of the `quarneldb-server` "
          "specified by --monitoring-version (minimum required version is {})",
          MinVersionForMonitoring().String());
    }
    version = *parsed;
  } else {
    auto got = MasterVersion(env, *master, "plenk-admin start-monitoring");
    if (!got.ok()) return got.error();
    version = *got;
  }
  // Must come before the definitions are built, since they are made from `config`. Writing the
  // parsed version back gives both branches the same form of text.
  config.MonitoringVersion = version.String();
  const base::resources_packer::Box& box = base::resources_packer::Resources();
  auto db = ops::node_admin::GetMonitoringDBDefinition(config, box);
  if (!db.ok()) return db.error();
  auto pipelines = ops::node_admin::GetStartMonitoringPipelinesDefinition(config, box);
  if (!pipelines.ok()) return pipelines.error();
  // The order matters: the database first, then its config row, then the pipelines that write into
  // it. InterruptedStart relies on it too, as it takes everything from index `set_up` on for
  // pipeline statements.
  std::vector<std::string> statements = *db;
  statements.push_back(ops::node_admin::GetMonitoringUpdateConfigDefinition(config));
  statements.insert(statements.end(), pipelines->begin(), pipelines->end());
  db::sql::Querier q = model::host_selection::NewQuerier(env, *master, o.SQLUser, o.SQLPassword);
  // The statements run in order; an interrupt ends the run before the next.
  const size_t set_up = db->size() + 1;  // the database's statements and its config row
  for (size_t i = 0; i < statements.size(); ++i) {
    if (Interrupted(ctx)) return InterruptedStart(config, statements, set_up, i, false);
    auto done = q.ExecuteOne(statements[i]);
    if (done.ok()) continue;
    // An error during an interrupt leaves the outcome of this statement open, so it is reported as
    // under way and not as failed.
    if (Interrupted(ctx)) return InterruptedStart(config, statements, set_up, i, true);
    // Any other failure ends the run with its own error. The statements already sent are not
    // rolled back here.
    return done.error();
  }
  return env.Io->Output(model::outputv1::Success());
}

// The plan is built from the flags alone and confirmed before the connection to the master. The
// version check comes before the real statements are fetched and sent, so an older server is
// refused with its pipelines untouched. Database name, exporter host and port together select the
// pipelines, so they must match those of the start.
base::core::Error RunStopMonitoring(Env& env, StopMonitoringOptions& o) {
  ops::node_admin::StopMonitoringConfig config{o.DatabaseName, o.ExporterHost, o.ExporterPort.Int()};
  const base::resources_packer::Box& box = base::resources_packer::Resources();
  auto plan = ops::node_admin::GetStopMonitoringDryRun(config, box);
  if (!plan.ok()) return plan.error();
  if (base::core::Error err = env.Io->CommitChanges(*plan)) return err;
  auto master = model::host_selection::NewMasterConnector(env.BackgroundCtx, env, privilege::GroupDravik);
  if (!master.ok()) return master.error();
  auto version = MasterVersion(env, *master, "plenk-admin stop-monitoring");
  if (!version.ok()) return version.error();
  auto statements = ops::node_admin::GetStopMonitoringPipelinesDefinition(config, box);
  if (!statements.ok()) return statements.error();
  db::sql::Querier q = model::host_selection::NewQuerier(env, *master, o.SQLUser, o.SQLPassword);
  if (base::core::Error err = q.Execute(*statements)) return err;
  return env.Io->Output(model::outputv1::Success());
}

// Kept in a static so that the text is made once and the returned reference stays valid;
// StartMonitoring holds on to it in `v`.
const std::string& MinVersionText() {
  static const std::string text = MinVersionForMonitoring().String();
  return text;
}

}  // namespace

// Ties the flags, the check and the run to one options record. The callbacks keep a reference to
// `env`, so it must outlive the returned command.
Command ConfigureMonitoring(Env& env) {
  return cli::MakeCommand<ConfigureMonitoringOptions>(
      "configure-monitoring", "Configure monitoring",
      fmt::format("Updates the monitoring configuration for the cluster.\n\nThis will restart the dravik_exporter "
                  "process or stop it if --stop-exporter is specified.\n\nThis command should be run on the cluster "
                  "you are monitoring (Source cluster).\n\nQuarnel DB {} is the minimum version required to run "
                  "'configure-monitoring'.",
                  MinVersionText()),
      [](CLI::App& cmd, ConfigureMonitoringOptions& o) {
        SetDefault(o.Port, "9104");
        // The returned option is stored because the check must know whether the flag appeared. A
        // new exporter flag needs the same treatment, or --stop-exporter would accept it silently.
        o.user_flag = cmd.add_option("-u,--exporter-user", o.User,
                                     "The database user on the Source cluster that will start the dravik_exporter "
                                     "(should have at least SHOW METADATA permission)");
        o.password_flag = cmd.add_option(
            "-p,--exporter-password", o.Password,
            "The password for the user that will start the dravik_exporter on the Source cluster");
        o.port_flag = base::flags::AddFlag(cmd, "-P,--exporter-port", o.Port,
                                           "Port where dravik_exporter is run (on the Source cluster)");
        cmd.add_flag("--stop-exporter", o.StopExporter, "Stop the dravik_exporter process");
      },
      [&env](ConfigureMonitoringOptions& o) { return PreRunConfigureMonitoring(env, o); },
      [&env](ConfigureMonitoringOptions& o) { return RunConfigureMonitoring(env, o); });
}

// As in ConfigureMonitoring, the callbacks hold references, here to `resolver` as well as `env`;
// both must live as long as the command.
Command StartMonitoring(Env& env, base::proc::Resolver& resolver) {
  const std::string& v = MinVersionText();
  return cli::MakeCommand<StartMonitoringOptions>(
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
        // The defaults are plain numbers whose unit comes from the field's type: 7 and 365 are
        // days, 60 is minutes and 15000 is milliseconds. The last equals kMinBatchInterval, so
        // raising that limit without this default would make a run without --batch-interval fail
        // its check.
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
        base::flags::AddFlag(cmd, "--exporter-port", o.ExporterPort,
                             "Port where dravik_exporter is run (on the Source cluster)");
        base::flags::AddFlag(cmd, "--retention-period", o.RetentionPeriod,
                             "Period of time to retain monitoring data for a specific Source cluster");
        base::flags::AddFlag(cmd, "--purge-frequency", o.PurgeFrequency,
                             "Time between purges of expired monitoring data for a specific Source cluster");
        cmd.add_option("--purge-limit", o.PurgeLimit,
                       "Maximum number of entries deleted during a monitoring data purge for a specific Source cluster "
                       "(ADVANCED)");
        base::flags::AddFlag(cmd, "--purge-log-retention-period", o.PurgeLogRetentionPeriod,
                             "Period of time to retain purge log entries (ADVANCED)");
        cmd.add_flag("--high-cardinality-metrics", o.HighCardinalityMetrics,
                     "Collect high cardinality metrics. It is recommended to set --batch-interval to at least 60000 "
                     "if high-cardinality-metrics is enabled");
        // Still accepted so that existing scripts keep working. The callback runs during parsing,
        // and only if the flag is given; its one effect is the notice.
        cmd.add_flag("--sample-queries", o.SampleQueries, "Sample queries")
            ->each([&env](const std::string&) {
              (void)env.Io->Println(
                  "Flag --sample-queries has been deprecated, queries sampling now enabled by default. Use "
                  "--disable-sample-queries to disable queries sampling instead");
            });
        cmd.add_flag("--disable-sample-queries", o.DisableSampleQueries, "Disables queries sampling");
        cmd.add_option("--monitoring-version", o.MonitoringVersion, "Version of the cluster running monitoring");
        base::flags::AddFlag(cmd, "--batch-interval", o.BatchInterval,
                             "Time interval between data collections in milliseconds");
      },
      [&env](StartMonitoringOptions& o) { return PreRunStartMonitoring(env, o); },
      [&env, &resolver](StartMonitoringOptions& o) { return RunStartMonitoring(env, resolver, o); });
}

Command StopMonitoring(Env& env) {
  return cli::MakeCommand<StopMonitoringOptions>(
      "stop-monitoring", "The 'stop-monitoring' command stops a pipeline if one exists",
      fmt::format("The 'stop-monitoring' command stops a pipeline if one exists\n\nQuarnel DB {} is the minimum "
                  "version required to run 'stop-monitoring'.",
                  MinVersionText()),
      [](CLI::App& cmd, StopMonitoringOptions& o) {
        // The same port as the default in StartMonitoring, so that a stop without --exporter-port
        // finds what a start without it made.
        SetDefault(o.ExporterPort, "9104");
        cmd.add_option("--user", o.SQLUser, "SQL user for connecting to Quarnel DB (on the Metric cluster)");
        o.password_flag =
            cmd.add_option("--password", o.SQLPassword, "SQL password for connecting to Quarnel DB (on the Metric cluster)");
        cmd.add_option("--database-name", o.DatabaseName, "Monitoring database name");
        o.host_flag = cmd.add_option("--exporter-host", o.ExporterHost,
                                     "Host where dravik_exporter is run (on the Source cluster)");
        base::flags::AddFlag(cmd, "--exporter-port", o.ExporterPort,
                             "Port where dravik_exporter is run (on the Source cluster)");
      },
      [&env](StopMonitoringOptions& o) -> base::core::Error {
        // The same two flags as for the start are required. The exporter host has no default, and
        // it is part of what identifies the pipelines to stop.
        if (base::core::Error err = RequiredFlags(
                {{"password", o.password_flag->count() > 0}, {"exporter-host", o.host_flag->count() > 0}})) {
          return err;
        }
        env.Io->HideSecret(o.SQLPassword);
        return {};
      },
      [&env](StopMonitoringOptions& o) { return RunStopMonitoring(env, o); });
}

}  // namespace traskel::programs::admin::sql
