/*
 * Carries out the four host commands on the tool environment. Registering goes from the conflict
 * check through confirmation, connection and configuration to storing, and an early return at any
 * step leaves the state as it was. Unregistering hands its options to an action that plans, asks
 * and executes. Listing reads the stored state, while describing also connects to the host to
 * learn the paths in use. Listing, describing and registering share OutputCredentials to turn a
 * host's credentials into output form.
 */
#include "programs/traskel-config/runs.h"

#include <fmt/core.h>

#include <optional>
#include <string>

#include "base/core/errors.h"
#include "base/io/exit.h"
#include "cli/shape.h"
#include "db/dravikctl/client/client.h"
#include "fleet/connection_manager/connection_manager.h"
#include "fleet/os_config/managed_host.h"
#include "fleet/system/conflicts.h"
#include "fleet/system/dravikctl_config.h"
#include "host/ssh/control_master.h"
#include "model/env/env.h"
#include "model/host_selection/connectors.h"
#include "model/outputv1/common.h"
#include "model/outputv1/hosts.h"

namespace traskel::programs::traskel_config {
namespace {

using fleet::system::HostPtr;
using model::env::Env;
namespace privilege = host::privilege;

// Ends in a line feed, and the caller adds another, which leaves a blank line after the text.
constexpr const char* kConnectErrorText =
    "Error connecting to host.\n"
    "Please use --host if this is a remote host or --localhost if this is the local host.\n"
    "SSH error output is below:\n";

// Wraps both failures of the check, getting a client and running it, so the user sees the same
// advice for either.
constexpr const char* kValidateDravikctlPaths =
    "unable to validate dravikctl paths (double-check the values for --dravikctl-path and "
    "--dravikctl-config-path, to skip this check re-run the command with --skip-validation)";

// A host without credentials, such as a local one, gives nullopt, which keeps "none" distinct from
// credentials with empty fields.
std::optional<model::outputv1::Credentials> OutputCredentials(const fleet::system::Credentials* creds) {
  if (creds == nullptr) return std::nullopt;
  return model::outputv1::Credentials{creds->Port, creds->Username, creds->Host, creds->IdentityFile};
}

// Runs `dravikctl version` with the registered paths as any user.
base::core::Error ValidateDravikctlPaths(Env& env, const base::core::ContextPtr& ctx, const HostPtr& host) {
  // Asks for no privilege, so the check itself doesn't call for sudo.
  auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, host, privilege::Unprivileged);
  if (!client.ok()) return base::core::Wrap(client.error(), kValidateDravikctlPaths);
  auto version = (*client)->Version(ctx);
  if (!version.ok()) return base::core::Wrap(version.error(), kValidateDravikctlPaths);
  return {};
}

}  // namespace

// The order matters: nothing touches the host's settings before the user agrees to the plan, and
// storing comes last, so a failed connection or path check registers nothing.
base::core::Error RunRegisterHost(Env& env, ops::host_registration::RegisterHostCommands& commands,
                                  const RegisterHostOptions& options) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  base::io::Manager& io = *env.Io;
  HostPtr host = HostFromOptions(options);

  // Compares the new host with those already in the state. It runs before the question, so the
  // user isn't asked to confirm a host that would be refused.
  if (base::core::Error err = fleet::system::CheckHostForConflicts(
          ctx, io, env.Exec, env.Parallelism, options.AllowDuplicateHostFingerprints, *host, env.State->Read())) {
    return base::core::Wrap(err, "failed to register host: host already exists");
  }
  // Declining comes back as an error and is returned unwrapped, since it carries its own
  // rendering.
  if (base::core::Error err = io.CommitChanges(RegisterHostPlan(*host))) return err;

  if (base::core::Error err = env.ConnectionManager->Connect(ctx, host)) {
    // What ssh said is part of the error, printed once at the end.
    io.Output(model::outputv1::Text(std::string(kConnectErrorText) + "\n")).Ignore();
    return err;
  }
  // Only --dravikctl-path triggers the check. A --dravikctl-config-path given alone is stored
  // without being tried.
  if (!options.SkipValidation && !options.DravikctlPath.empty()) {
    if (base::core::Error err = ValidateDravikctlPaths(env, ctx, host)) return err;
  }
  if (!options.SkipAutoConfig) {
    // Apart from an interrupt and a sudo password that was not given, a failure here only warns,
    // and the host is still registered. Declining the configuration's own plan counts as such a
    // failure.
    if (base::core::Error err = fleet::os_config::ConfigureOs(ctx, io, *env.ConnectionManager, host)) {
      // Tested first, so an interrupt is not reported as a configuration problem.
      if (ctx->Done()) return err;
      // The configuration the user confirmed never ran: nobody gave the
      // password it needed in time. A host registered now would pass for
      // configured.
      if (err.As<fleet::connection_manager::SudoPasswordNotGiven>()) {
        return base::core::Wrap(err, fmt::format("failed to register host {}: the system settings were not "
                                                 "configured (re-run the command and give the password, "
                                                 "or use --skip-auto-config)",
                                                 host->Hostname()));
      }
      io.Warn(fmt::format("Failed to configure some system settings. Please use the following "
                          "instructions in the documentation to manually configure the host: {}",
                          fleet::os_config::kDocsURL))
          .Ignore();
      // Why, which may name a repair simpler than the manual one (a sudo
      // password that --yes cannot type).
      std::string cause = err.Message();
      while (!cause.empty() && (cause.back() == '.' || cause.back() == '\n')) cause.pop_back();
      // The loop above cut full stops and line feeds from the end of `cause`, because the format
      // adds its own stop: "denied.\n" becomes "denied" and prints as "denied.".
      io.Warn(fmt::format("Host {} is registered without its system settings: {}.", host->Hostname(), cause)).Ignore();
      // Under --json or --quiet the status lines above are only logged: a
      // host left unconfigured must not pass unnoticed.
      base::io::ReportFailureOnStderr(
          *env.Io, "WARNING: Failed to configure some system settings",
          base::core::Errorf("{}. Please use the following instructions in the documentation to manually "
                             "configure the host: {}",
                             cause, fleet::os_config::kDocsURL));
    }
  }

  // Nothing is registered once the command has been interrupted.
  if (ctx->Done()) return ctx->Err();
  // The status begun here is closed by Fail or Succeed below, on both ways out.
  io.Spin(fmt::format("Registering host {}", host->Hostname())).Ignore();
  auto stored = commands.RegisterHost(env, host);
  if (!stored.ok()) {
    io.Fail(fmt::format("Failed to register host: {}", stored.error().Message())).Ignore();
    return stored.error();
  }
  io.Succeed(fmt::format("Successfully registered host {}", host->Hostname())).Ignore();

  model::outputv1::ListHosts record;
  // Uses the list-hosts record with a single entry, so --json output has the same shape for both
  // commands.
  record.Hosts.push_back(
      model::outputv1::Host{(*stored)->Hostname(), (*stored)->IsLocal(), OutputCredentials(host->Credentials())});
  return io.Output(record);
}

// Exactly one of the two must be given: an empty Host counts as not given, so `--host ""` alone is
// refused as well.
base::core::Error ValidateUnregisterHostOptions(const UnregisterHostCmdOptions& options) {
  if (options.Host.empty() && !options.All) return base::core::MakeError("one of --host or --all is required");
  if (!options.Host.empty() && options.All) {
    return base::core::Make<base::core::IncompatibleFlagsError>("unregister-host", "--host", "--all");
  }
  return {};
}

base::core::Error RunUnregisterHost(Env& env, ops::host_registration::UnregisterHostCommands& commands,
                                    const UnregisterHostCmdOptions& options) {
  ops::host_registration::UnregisterHostOptions removal;
  removal.Host = options.Host;
  removal.All = options.All;
  // The chain describes the action, and CommitAndExecute at its end runs it. With no hosts to
  // remove, the no-plan text is printed in place of the success record.
  return ops::host_registration::UnregisterHostActionWithPlan(env, commands, removal)
      .WithQuestion("Are you sure you want to unregister these hosts?")
      .WithIOManager(*env.Io)
      .WithOutputOnSuccess(model::outputv1::Success())
      .WithOutputOnNoPlan(model::outputv1::Text("There are no hosts to delete"))
      .CommitAndExecute();
}

base::core::Error RunListHosts(Env& env, const ListHostOptions& options) {
  model::outputv1::ListHosts record;
  // Quiet travels with the record, which is filled in full either way; what to leave out is
  // settled when it is printed.
  record.Quiet = options.Quiet;
  for (const HostPtr& host : env.State->Read()) {
    record.Hosts.push_back(
        model::outputv1::Host{host->Hostname(), host->IsLocal(), OutputCredentials(host->Credentials())});
  }
  env.Io->Output(record).Ignore();
  return {};
}

base::core::Error RunDescribeHost(Env& env, const DescribeHostOptions& options) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  base::io::Manager& io = *env.Io;
  // An unknown name is a real error and fails the command, unlike a known host that can't be
  // reached.
  auto found = env.Snapshot->LookupHost(options.Host);
  if (!found.ok()) return found.error();
  const HostPtr& host = *found;

  model::outputv1::DescribeHost record;
  record.Hostname = host->Hostname();
  record.Localhost = host->IsLocal();
  record.Credentials = OutputCredentials(host->Credentials());
  record.DravikctlPath = host->DravikctlPath();
  record.DravikctlConfigPath = host->DravikctlConfigPath();
  record.TarInstallDir = host->TarInstallDir();
  record.TarInstallState = host->TarInstallState();

  // Prints the failure line and returns an empty Error, so the command still ends with status 0.
  // The record filled so far is not printed.
  auto cannot_connect = [&](const base::core::Error& err) {
    io.Fail(fmt::format("Could not connect to host {}: {}", host->Hostname(), err.Message())).Ignore();
    return base::core::Error();
  };
  if (base::core::Error err = env.ConnectionManager->Connect(ctx, host)) return cannot_connect(err);
  // Connect has to succeed first; this fetches the connection it made.
  auto conn = env.ConnectionManager->Connection(host);
  if (!conn.ok()) return cannot_connect(conn.error());
  auto config = fleet::system::DravikctlConfig(ctx, **conn, host, &io, true);
  if (!config.ok()) {
    io.Fail(fmt::format("Could not resolve dravikctl paths: {}", config.error().Message())).Ignore();
    return {};
  }
  // Replaces the registered paths set above, which may be empty, with those resolved on the host.
  record.DravikctlPath = config->BinaryPath;
  record.DravikctlConfigPath = config->ConfigPath;
  return io.Output(record);
}

}  // namespace traskel::programs::traskel_config
