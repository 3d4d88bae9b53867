// update-config: one engine variable in the configuration files of the
// nodes (and, with --set-global, in the running engines) through dravikctl
// on each host concerned. A sync variable, one that the master aggregator's
// dravikctl lists as such, belongs to the master alone and is always set in
// the running engine too.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/core/errors.h"
#include "base/core/interrupt.h"
#include "base/core/textcompat.h"
#include "base/flags/value.h"
#include "base/io/action_with_plan.h"
#include "base/io/api.h"
#include "base/io/exit.h"
#include "base/io/host_by_host.h"
#include "cli/shape.h"
#include "db/dravik/cnf/cnf.h"
#include "db/dravikctl/client/client.h"
#include "db/dravikctl/outputv1/env.h"
#include "db/dravikctl/outputv1/update_config.h"
#include "model/host_selection/connectors.h"
#include "programs/admin/nodes/node_config.h"

namespace traskel::programs::admin::nodes {
namespace {

using fleet::system::HostPtr;
using model::env::Env;
namespace privilege = host::privilege;
namespace ctl = db::dravikctl::client;
namespace ctl_output = db::dravikctl::outputv1;

constexpr const char* kUpdateConfigCommand = "update-config";

// Callers pass the flag names with their dashes, as the user types them, and the command name is
// filled in here.
base::core::Error IncompatibleUpdateConfigFlags(const char* a, const char* b) {
  return base::core::Make<base::core::IncompatibleFlagsError>(kUpdateConfigCommand, a, b, "");
}

// Whether the master aggregator's dravikctl names `key` (exactly, case
// included) among its sync variables.
base::core::Result<bool> IsSyncVar(const base::core::ContextPtr& ctx, Env& env, const std::string& key) {
  // The list of sync variables is read on the master's host. Each failure on the way comes back as
  // an error and not as false, so that RunUpdateConfig can tell "not a sync variable" from "could
  // not find out".
  base::core::Result<HostPtr> host = env.Snapshot->LookupHostByMaster(ctx);
  if (!host.ok()) return host.error();
  auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, *host, privilege::GroupDravik);
  if (!client.ok()) return client.error();
  base::core::Result<std::vector<std::string>> names = (*client)->PrintSyncVars(ctx);
  if (!names.ok()) return names.error();
  // A key that differs only in case gives false and is then handled as an ordinary variable, which
  // needs --dravik-id or --all.
  return std::find(names->begin(), names->end(), key) != names->end();
}

// The sync variable's one target: the master aggregator, on the named host
// or the master's.
base::core::Error SyncVarTarget(const base::core::ContextPtr& ctx, Env& env, const UpdateConfigOptions& o,
                                NodesToUpdate& nodes) {
  base::core::Result<model::cluster::Node> master = env.Snapshot->LookupNodeByMaster(ctx);
  if (!master.ok()) return master.error();
  // rfind with position 0 matches only at the start, so a typed prefix of the master's ID is
  // enough. With the master "ABC123", "ABC" is found at 0 and passes, while "BC" gives npos and is
  // refused.
  if (o.DravikID.IsSet() && master->DravikID.rfind(o.DravikID.ID(), 0) != 0) {
    return base::core::Errorf("'{}' is a sync variable so {} must be the id of the Master Aggregator", o.Key,
                              o.DravikID.ID());
  }
  base::core::Result<HostPtr> host =
      o.CtlHost.empty() ? env.Snapshot->LookupHostByMaster(ctx) : env.Snapshot->LookupHost(o.CtlHost);
  if (!host.ok()) return host.error();
  // The master's full ID is passed on, not the prefix that was typed.
  AddNodeToUpdate(nodes, *host, master->DravikID);
  return {};
}

// Every node of the cluster, or the one node as typed (dravikctl resolves
// the prefix itself).
base::core::Error NodeTargets(const base::core::ContextPtr& ctx, Env& env, const UpdateConfigOptions& o,
                              NodesToUpdate& nodes) {
  if (o.All) {
    // A host that could not be listed would silently keep the old value.
    std::vector<model::cluster::Node> all;
    if (base::core::Error err = env.Snapshot->ListNodesAllHosts(ctx, &all)) return err;
    for (const model::cluster::Node& node : all) AddNodeToUpdate(nodes, node.Host, node.DravikID);
    return {};
  }
  // This can't be checked with the other flags in CheckUpdateConfigFlags: a sync variable needs
  // neither flag, and whether the key is one is known only after the master has been asked.
  if (!o.DravikID.IsSet()) {
    return base::core::MakeError("one of --dravik-id or --all is required in order to update non-sync variables");
  }
  // With --ctl-host the named host is taken as it is, with no check here that the node lives
  // there. Without it, the host is looked up from the node ID.
  base::core::Result<HostPtr> host =
      o.CtlHost.empty() ? env.Snapshot->LookupHostByNode(ctx, o.DravikID.ID()) : env.Snapshot->LookupHost(o.CtlHost);
  if (!host.ok()) return host.error();
  AddNodeToUpdate(nodes, *host, o.DravikID.ID());
  return {};
}

std::string FailureText(const HostPtr& host) {
  return "Failed to update configuration on host " + host->Hostname();
}

// For host h1 and cause "timeout" this gives "Failed to update configuration on host h1. Error
// occurred: timeout".
std::string ErrorOccurred(const HostPtr& host, const std::string& cause) {
  return fmt::format("{}. Error occurred: {}", FailureText(host), cause);
}

// Settles the targets first, shows the plan, then updates host after host and stops at the first
// call that fails. Hosts already done keep the new value, as nothing is rolled back.
base::core::Error RunUpdateConfig(Env& env, UpdateConfigOptions& o) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  base::core::Result<bool> sync = IsSyncVar(ctx, env, o.Key);
  // True only when the key and value need every node to agree and --all was given. It changes both
  // the plan's text and the arguments sent, so the two must use the same flag.
  const bool require_all = db::dravik::cnf::DoesRequireAll(o.Key, o.Value) && o.All;
  // A failed check doesn't end the run: the key is then treated as an ordinary variable. A
  // dravikctl too old to list sync variables is an expected case and passes without a message.
  if (!sync.ok() && !sync.error().Is(ctl::ErrDravikctlAPIVersionNotSupported)) {
    env.Io
        ->Println(fmt::format("Failed to check if '{}' is a sync var.  Will attempt to update-config "
                              "assuming that it is not.  Error is {}",
                              o.Key, sync.error().Message()))
        .Ignore();
  }

  NodesToUpdate nodes;
  if (sync.ok() && *sync) {
    // Set before the plan is built, so that the command shown there carries --set-global even if
    // the user didn't give it.
    o.Global = true;
    if (base::core::Error err = SyncVarTarget(ctx, env, o, nodes)) return err;
  } else if (base::core::Error err = NodeTargets(ctx, env, o, nodes)) {
    return err;
  }
  // No update has been sent up to here. An error from this call ends the run with every
  // configuration unchanged.
  if (base::core::Error err = env.Io->CommitChanges(UpdateConfigCommitMessage(nodes, o, require_all))) return err;

  // Gathers the node entries of all hosts that answer in detail, to be printed as one result after
  // the loop.
  ctl_output::UpdateConfig detailed;
  // The hosts one by one: an interrupt says which took the value, and which
  // may have (its update under way), since the others keep theirs.
  base::io::HostByHost progress({"'" + o.Key + "'", "was updated", "was being updated", "it may be updated there",
                                 "The other hosts keep their value. Run the same plenk-admin update-config again to "
                                 "update every node."});
  // The second argument is the host whose update may have been applied. It stays empty for errors
  // that come before an update is sent, so that the message doesn't cast doubt on a host that
  // wasn't touched.
  auto interrupted = [&progress](const base::core::Error& err, const std::string& under_way) {
    return progress.Interrupted(err, under_way);
  };
  for (const HostNodeIDs& target : nodes) {
    const HostPtr& host = target.Host;
    auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, host, privilege::UserDravik);
    if (!client.ok()) return interrupted(client.error(), "");
    ctl::UpdateConfigArgs args;
    args.Key = o.Key;
    args.Value = o.Value;
    args.Global = o.Global;
    args.Reset = o.Reset;
    // Either All or the list of IDs is filled in, never both. With All, dravikctl chooses the
    // nodes on its host itself.
    if (require_all) {
      args.All = true;
    } else {
      args.DravikIDs = target.DravikIDs;
    }
    env.Io->Spin("Updating configuration on host " + host->Hostname()).Ignore();
    // API level and version are asked of each host anew, since the hosts need not run the same
    // dravikctl.
    const uint64_t api = (*client)->APIVersion(ctx);
    base::core::Result<ctl_output::Version> version = (*client)->Version(ctx);
    if (!version.ok()) {
      env.Io->Fail(FailureText(host)).Ignore();
      return interrupted(version.error(), "");
    }
    if (UsesDetailedUpdateConfig(api, version->Version)) {
      base::core::Result<std::vector<ctl_output::NodeConfig>> entries = (*client)->UpdateConfigVerbose(ctx, args);
      if (!entries.ok()) {
        // An interrupt during the call leaves it open whether the value was written, so it is
        // reported with this host as under way. Other errors become a failure record below.
        if (base::io::EndsAsInterrupted(entries.error())) return interrupted(entries.error(), host->Hostname());
        ctl_output::UpdateConfig failed;
        // The call failed as a whole and returned no node entries, so one record is made up for
        // the host, with its first field left empty.
        failed.Nodes.push_back({"", ErrorOccurred(host, entries.error().Message()),
                                ctl_output::ResultStatus::Failed});
        if (base::core::Error err = env.Io->Output(failed)) return err;
        // The record shows the failure; the exit status must too, since
        // this host and the ones after it were not updated.
        return base::core::Wrap(entries.error(), FailureText(host));
      }
      // The message is rewritten to name the host, which matters once entries from several hosts
      // stand in one output. Only a failed entry keeps dravikctl's own text, as the cause.
      for (ctl_output::NodeConfig& entry : *entries) {
        entry.Msg = entry.Result == ctl_output::ResultStatus::Failed
                        ? ErrorOccurred(host, entry.Msg)
                        : "Updated configuration on host " + host->Hostname();
        detailed.Nodes.push_back(std::move(entry));
      }
    }
    if (base::core::Error err = (*client)->UpdateConfig(ctx, args)) {
      env.Io->Fail(FailureText(host)).Ignore();
      return interrupted(err, host->Hostname());
    }
    progress.Done(host->Hostname());
    env.Io->Succeed("Updated configuration on host " + host->Hostname()).Ignore();
  }
  // Stays empty when no host returned detailed entries; a plain success is printed then.
  if (!detailed.Nodes.empty()) return env.Io->Output(detailed);
  return env.Io->Output(ctl_output::Success());
}

}  // namespace

// Checks what can be judged from the flags alone, without contacting a host, and returns the first
// violation. The order decides which message a user with several mistakes sees.
base::core::Error CheckUpdateConfigFlags(base::io::API& io, const UpdateConfigOptions& o) {
  // A line feed would give the node's .cnf a line of the caller's choosing;
  // no control character belongs in a setting.
  auto has_control = [](std::string_view s) {
    // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61, below 0x20, and
    // text outside ASCII would be refused. Tabs are refused too.
    return std::any_of(s.begin(), s.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
  };
  if (has_control(o.Key)) {
    return base::core::Errorf("update-config: --key {} holds a control character", base::core::Quote(o.Key));
  }
  if (has_control(o.Value)) {
    return base::core::Errorf("update-config: --value {} holds a control character", base::core::Quote(o.Value));
  }
  if (o.DravikID.IsSet() && o.All) return IncompatibleUpdateConfigFlags("--dravik-id", "--all");
  if (!o.CtlHost.empty() && o.All) return IncompatibleUpdateConfigFlags("--ctl-host", "--all");
  // Refused here, before any plan is shown for an empty key.
  if (o.Key.empty()) return cli::RequiredFlagsError({"key"});
  // An empty value counts as not given, so --value "" without --reset is refused here.
  if (!o.Reset && o.Value.empty()) return base::core::MakeError("update-config: one of --value or --reset is required");
  if (o.Reset && !o.Value.empty()) return IncompatibleUpdateConfigFlags("--reset", "--value");
  // Only a warning: the run goes on for the single node. With --all the same key and value make
  // RunUpdateConfig set All in the arguments.
  if (db::dravik::cnf::DoesRequireAll(o.Key, o.Value) && !o.All) {
    io.Warn(fmt::format("the value {} for the key {} will be ignored unless all nodes in the cluster have {} "
                        "set to {}",
                        base::core::Quote(o.Value), base::core::Quote(o.Key), base::core::Quote(o.Key),
                        base::core::Quote(o.Value)))
        .Ignore();
  }
  if (!db::dravik::cnf::CanBeSetOnStartup(o.Key)) {
    return base::core::Errorf("the {} key cannot be set in a configuration file", o.Key);
  }
  return {};
}

// The command is text for the plan only; the hosts are driven by UpdateConfigArgs, so a change to
// either must be carried over to the other. Key k, value v and Global give "dravikctl
// update-config --key k --value v --set-global".
std::string UpdateConfigCommitMessage(const NodesToUpdate& nodes, const UpdateConfigOptions& o,
                                      bool all_on_host) {
  std::string command = "dravikctl update-config --key " + o.Key;
  command += o.Reset ? " --reset" : " --value " + o.Value;
  if (o.Global) command += " --set-global";
  if (all_on_host) command += " --all";
  base::text::outline::Tree items;
  // With --all in the command no node IDs are passed, so the plan lists hosts alone.
  if (all_on_host) {
    for (const HostNodeIDs& target : nodes) items.Add(target.Host->Hostname());
    return base::io::DryRunMessage("Traskel is about to run '" + command + "' on the following hosts:", items);
  }
  for (const HostNodeIDs& target : nodes) {
    items.Add("On host " + target.Host->Hostname() + ":").Add(target.DravikIDs);
  }
  return base::io::DryRunMessage("Traskel is about to run '" + command + "' on the following nodes:", items);
}

// Both conditions must hold: API 17 with version "7.6.4" gives false, and so does API 16 with any
// version. The versions are compared as prefixes, so a suffix after the number doesn't matter.
bool UsesDetailedUpdateConfig(uint64_t api_version, std::string_view dravikctl_version) {
  constexpr uint64_t kDetailedOutputAPI = 17;
  return api_version >= kDetailedOutputAPI && !dravikctl_version.starts_with("7.5.13") &&
         !dravikctl_version.starts_with("7.6.4");
}

// Both callbacks hold env by reference, so it must live as long as the command. RunUpdateConfig
// relies on the checks having passed, for instance on --value and --reset not being given
// together.
Command UpdateConfig(Env& env) {
  return cli::MakeCommand<UpdateConfigOptions>(
      "update-config", "Update configuration for one or all Quarnel DB nodes in the cluster", "",
      [](CLI::App& cmd, UpdateConfigOptions& o) {
        AddCtlHostFlag(cmd, o.CtlHost);
        base::flags::AddFlag(cmd, "--dravik-id", o.DravikID,
                             "The node ID of the node on which to update the configuration");
        AddAllFlag(cmd, o.All, "Update all nodes in the cluster");
        // An empty key is refused by CheckUpdateConfigFlags.
        cli::CompletionRequiredFlag(cmd.add_option("--key", o.Key, "The configuration key to update"));
        cmd.add_option("--value", o.Value, "The value to set for the key");
        // RunUpdateConfig also turns this on by itself for a sync variable.
        cmd.add_flag("--set-global", o.Global, "Execute the associated SET GLOBAL statement");
        cmd.add_flag("--reset", o.Reset, "Reset the key to the default value (formerly --delete)");
      },
      [&env](UpdateConfigOptions& o) { return CheckUpdateConfigFlags(*env.Io, o); },
      [&env](UpdateConfigOptions& o) { return RunUpdateConfig(env, o); });
}

}  // namespace traskel::programs::admin::nodes
