/*
 * Defines the command that collects a report, checks it and mails the outcome. Flag parsing fills
 * one options object, a check then refuses flag sets that are incomplete or overlap, and the run
 * resolves the cluster name and the email sender before handing both registries to the driver. An
 * error at any of these steps ends the command before the driver starts.
 */
#include "programs/report/send_alert.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/core/errors.h"
#include "base/flags/data.h"
#include "base/flags/value.h"
#include "base/resources_packer/resources_packer.h"
#include "host/privilege/privilege.h"
#include "model/host_selection/connectors.h"
#include "model/queries/cluster.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/driver/alerts.h"
#include "ops/report/driver/checker_registry.h"

namespace traskel::programs::report {
namespace {

// The flag setup in SendAlert links these members by address: the YAML flags get pointers into
// Config, and Config.Thresholds points into CheckersRegistry. Moving or copying the object after
// that setup would leave those pointers aimed at the old one.
struct AlertingOptions {
  std::unique_ptr<ops::report::schema::Registry> CheckersRegistry = ops::report::driver::CheckerRegistry();
  bool FailOnly = false;
  bool SummaryOnly = false;
  ops::report::alerting::Config Config;
  base::flags::PflagYAML ConfigFile;
  base::flags::PflagYAML LocationConfig;
  base::flags::PflagYAML Thresholds;
};

// A resource that cannot be read gives an empty string, so the help text loses its sample and is
// still printed.
std::string Resource(const std::string& name) {
  auto text = base::resources_packer::ReadFile(name, base::resources_packer::Resources());
  return text.ok() ? *text : "";
}

std::string SendAlertLongHelp() {
  struct Example {
    const char* comment;
    const char* line;
  };
  const Example examples[] = {
      {"Use single file for location config and threshold configurations",
       "plenk-report send-alert --config-file /path/to/config.yaml"},
      {"Receive only a summary of the results", "plenk-report send-alert --config-file /path/to/config.yaml --summary-only"},
      {"Receive alerts only when checks fail", "plenk-report send-alert --config-file /path/to/config.yaml --fail-only"},
      {"Use separate location config and threshold configurations files",
       "plenk-report send-alert --alert-location /path/to/location-config.yaml --thresholds "
       "/path/to/thresholds/config/file"},
  };
  std::string text =
      "Build a diagnostics report for the cluster, check it for issues, and send an alert if any issues are "
      "found.\n\nExamples:\n\n";
  for (size_t i = 0; i < std::size(examples); ++i) {
    // Each example already ends with a newline, so this one makes a blank line between examples
    // and none before the first.
    if (i > 0) text += "\n";
    text += fmt::format("# {}\n{}\n", examples[i].comment, examples[i].line);
  }
  return text + "\nBelow is example of config file content:\n" + Resource("alert-config.yaml");
}

}  // namespace

// One shared object for the whole process. SendAlert passes it by value to GetEmailSender at run
// time, so a test has to change it before the command runs, and the sender works on a copy.
ops::report::alerting::EmailSenderOptions& SenderOptionsForTesting() {
  static ops::report::alerting::EmailSenderOptions options;
  return options;
}

// Defaults go in before validation, so a field that has a default may be missing from the config.
// The sender is built from the filled copy, and `config` itself stays unchanged.
base::core::Result<std::unique_ptr<ops::report::alerting::EmailSender>> GetEmailSender(
    model::env::Env& env, const ops::report::alerting::EmailSenderConfig& config,
    ops::report::alerting::EmailSenderOptions options) {
  auto filled = ops::report::alerting::AddEmailDefaults(config);
  if (!filled.ok()) return filled.error();
  if (base::core::Error err = ops::report::alerting::ValidateEmailConfig(*filled)) return err;
  return ops::report::alerting::NewEmailSender(*env.Io, env.BackgroundCtx, *filled, std::move(options));
}

base::core::Result<std::string> GetClusterName(model::env::Env& env) {
  auto master = model::host_selection::NewMasterConnector(env.BackgroundCtx, env, host::privilege::GroupDravik);
  if (!master.ok()) return master.error();
  auto name = model::queries::GetClusterName(env.BackgroundCtx, *master);
  // Failures of the query get this prefix; a failure to reach the master is returned above without
  // it.
  if (!name.ok()) return base::core::Wrap(name.error(), "failed to get cluster name");
  return name;
}

// The three functions bind the flags, check their combination and do the work. `env` is captured
// by reference and must outlive the command, while the executable path is copied.
cli::Command SendAlert(model::env::Env& env, const std::string& executable_path) {
  return cli::MakeCommand<AlertingOptions>(
      "send-alert", "Build a diagnostics report for the cluster and send an alert if any issues are found",
      SendAlertLongHelp(),
      [&env](CLI::App& app, AlertingOptions& o) {
        o.CheckersRegistry->AlertingRelatedOnly = true;
        // Ties the parsed thresholds to the registry that the run later gives to the driver, so
        // this has to be in place before the flags are parsed.
        o.Config.Thresholds.Target = &o.CheckersRegistry->Thresholds;
        // The three YAML flags write to overlapping targets: this one to the whole Config, the
        // next two to its Location and Thresholds parts. That overlap is why the check below
        // refuses to combine this flag with either of the others.
        o.ConfigFile.SetFs(*env.Fs).UnmarshalTo(&o.Config);
        o.LocationConfig.SetFs(*env.Fs).UnmarshalTo(&o.Config.Location);
        o.Thresholds.SetFs(*env.Fs).UnmarshalTo(&o.Config.Thresholds);
        base::flags::AddFlag(app, "--alert-location", o.LocationConfig, "Path to the SMTP config file (ADVANCED)");
        base::flags::AddFlag(app, "--config-file", o.ConfigFile,
                             "Path to the alerting config YAML file. Specify both the thresholds and this path in the "
                             "alerting config file");
        app.add_flag("--fail-only", o.FailOnly, "Send alerts only for failed checks");
        app.add_flag("--summary-only", o.SummaryOnly, "Include only summaries in alerts");
        base::flags::AddFlag(app, "--thresholds", o.Thresholds,
                             "Alert thresholds config YAML or path to YAML (ADVANCED)");
      },
      [](AlertingOptions& o) -> base::core::Error {
        // A location must come from one of these two flags, so --thresholds on its own is refused
        // here.
        if (!o.ConfigFile.IsSet() && !o.LocationConfig.IsSet()) {
          return base::core::Make<base::core::OneOfFlagsShouldBeSetError>(
              std::vector<std::string>{"--alert-location", "--config-file"});
        }
        if (o.ConfigFile.IsSet() && o.LocationConfig.IsSet()) {
          return base::core::Make<base::core::IncompatibleFlagsError>("send-alert", "--config-file",
                                                                      "--alert-location");
        }
        // What remains valid is --config-file alone, --alert-location alone, or --alert-location
        // with --thresholds.
        if (o.ConfigFile.IsSet() && o.Thresholds.IsSet()) {
          return base::core::Make<base::core::IncompatibleFlagsError>("send-alert", "--config-file", "--thresholds");
        }
        return {};
      },
      [&env, executable_path](AlertingOptions& o) -> base::core::Error {
        // Comes first, so an unreachable master ends the run before the email settings are looked
        // at.
        auto cluster = GetClusterName(env);
        if (!cluster.ok()) return cluster.error();
        // Made anew for each run and owned here; the driver borrows it by reference until its call
        // returns.
        std::unique_ptr<ops::report::schema::Registry> collectors = ops::report::collectors::Registry();
        collectors->AlertingRelatedOnly = true;
        // Reads the email settings at run time, when parsing has already filled Config. Doing this
        // in the flag setup would see just the initial values.
        auto sender = GetEmailSender(env, o.Config.Location.Email, SenderOptionsForTesting());
        if (!sender.ok()) return sender.error();
        return ops::report::driver::SendAlert(env, *collectors, *o.CheckersRegistry, o.FailOnly, o.SummaryOnly,
                                              *cluster, **sender, executable_path);
      });
}

}  // namespace traskel::programs::report
