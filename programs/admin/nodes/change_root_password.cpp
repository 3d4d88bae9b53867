// change-root-password: the database root password of one node, of the
// nodes named on one host, or of every node; or (--fix-secure-key) a new
// secure key for the dravikctl of one host. The password travels to
// dravikctl only sealed with the host's secure key.
#include <CLI/CLI.hpp>

#include <cstdlib>

#include "base/core/errors.h"
#include "base/flags/value.h"
#include "base/io/action_with_plan.h"
#include "base/io/api.h"
#include "base/io/host_by_host.h"
#include "base/io/password.h"
#include "db/dravikctl/client/client.h"
#include "db/dravikctl/client/invocation.h"
#include "fleet/dryrun/dryrun.h"
#include "model/host_selection/connectors.h"
#include "model/outputv1/common.h"
#include "programs/admin/nodes/node_config.h"

namespace traskel::programs::admin::nodes {
namespace {

using fleet::system::HostPtr;
using model::env::Env;
namespace privilege = host::privilege;
namespace ctl = db::dravikctl::client;

constexpr const char* kCommand = "change-root-password";
// Consulted when --password is not given. A variable that is set but empty still counts as a
// password.
constexpr const char* kPasswordVariable = "DRAVIK_PASSWORD";

base::core::Error Incompatible(const char* a, const char* b, const char* hint = "") {
  return base::core::Make<base::core::IncompatibleFlagsError>(kCommand, a, b, hint);
}

// Replaces the password checks altogether, so fixing a key never looks up or prompts for a
// password. It guarantees a --ctl-host without --all, which Targets and RunChangeRootPassword need
// to end up with one host.
base::core::Error CheckFixSecureKeyFlags(const ChangeRootPasswordOptions& o) {
  if (o.CtlHost.empty()) {
    return base::core::MakeError(
        "change-root-password: the --ctl-host argument is required when using --fix-secure-key");
  }
  // Tests whether the flag was given, not its value, so --password "" is refused as well.
  if (o.Password.IsSet()) {
    return base::core::MakeError(
        "change-root-password: argument --fix-secure-key may not be used while specifying a password");
  }
  if (o.DravikID.IsSet()) return Incompatible("--fix-secure-key", "--dravik-id");
  // The key is replaced on the --ctl-host host alone; with --all the plan
  // would name every host and the host fixed would be whichever came first.
  if (o.All) return Incompatible("--fix-secure-key", "--all");
  return {};
}

// Turns checked flags into hosts with their node IDs. With --all, every node the snapshot lists is
// added under its host; otherwise the result is built from one host and at most one ID. Any lookup
// error ends the command before a plan is shown.
base::core::Result<NodesToUpdate> Targets(const base::core::ContextPtr& ctx, Env& env,
                                          const ChangeRootPasswordOptions& o) {
  NodesToUpdate nodes;
  if (o.All) {
    std::vector<model::cluster::Node> all;
    if (base::core::Error err = env.Snapshot->ListNodesAllHosts(ctx, &all)) return err;
    for (const model::cluster::Node& node : all) AddNodeToUpdate(nodes, node.Host, node.DravikID);
    return nodes;
  }
  base::core::Result<HostPtr> host =
      o.CtlHost.empty() ? env.Snapshot->LookupHostByNode(ctx, o.DravikID.ID()) : env.Snapshot->LookupHost(o.CtlHost);
  if (!host.ok()) return host.error();
  // When fixing the key, this entry serves to carry the host: the plan and FixSecureKey read
  // nothing else from it.
  AddNodeToUpdate(nodes, *host, o.FixSecureKey ? "" : o.DravikID.ID());
  return nodes;
}

// Shared by the plan text and the real call, so what the user confirms is what dravikctl is asked
// to do.
ctl::ChangeRootPasswordArgs FixSecureKeyArgs() {
  ctl::ChangeRootPasswordArgs args;
  args.FixSecureKey = true;
  return args;
}

// The password is set even when it is empty, since an empty root password is a legal choice here.
// The plan's title line uses the same function with no IDs.
ctl::ChangeRootPasswordArgs ChangePasswordArgs(ctl::NodeIDs dravik_ids, const std::string& password) {
  ctl::ChangeRootPasswordArgs args;
  args.DravikIDs = std::move(dravik_ids);
  args.Password = password;
  return args;
}

// Replaces the key on one host, connected as the dravik user. The nodes there are left without a
// usable stored password, so the success text tells the user to run the command again with the
// current password for each of them.
base::core::Error FixSecureKey(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host) {
  auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, host, privilege::UserDravik);
  if (!client.ok()) return client.error();
  // Failures to print progress are dropped throughout, so a broken output stream cannot make a
  // completed change look failed.
  env.Io->Spin("Fixing secure key on host " + host->Hostname()).Ignore();
  if (base::core::Error err = (*client)->ChangeRootPassword(ctx, FixSecureKeyArgs())) {
    env.Io->Fail("Failed to fix secure key on host " + host->Hostname()).Ignore();
    return err;
  }
  env.Io
      ->Succeed("Fixed secure key on host " + host->Hostname() +
                ". To restore dravikctl's ability to connect to nodes, run 'plenk-admin change-root-password "
                "--password {CURRENT PASSWORD}' for each node on " +
                host->Hostname() + ".")
      .Ignore();
  return {};
}

// Host after host; an interrupt names the hosts whose nodes took the new
// password, since the others keep the old one.
base::core::Error ChangePasswords(const base::core::ContextPtr& ctx, Env& env, const NodesToUpdate& nodes,
                                  const std::string& password) {
  base::io::HostByHost progress({"the root password", "was changed for the nodes", "was being changed",
                                 "it may be changed there",
                                 "The nodes of the other hosts keep the old one. Run the same plenk-admin "
                                 "change-root-password again to change it on every node."});
  // Works one host at a time and stops at the first error. With h1, h2 and h3 and a failure on h2,
  // h1 already has the new password and h3 has not been contacted.
  for (const HostNodeIDs& target : nodes) {
    const HostPtr& host = target.Host;
    auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, host, privilege::UserDravik);
    // No host name is passed here, because nothing has been sent to this host yet. The failure
    // below does pass it, since the call may have taken effect before it broke off.
    if (!client.ok()) return progress.Interrupted(client.error());
    env.Io->Spin("Changing password for nodes on host " + host->Hostname()).Ignore();
    if (base::core::Error err = (*client)->ChangeRootPassword(ctx, ChangePasswordArgs(target.DravikIDs, password))) {
      env.Io->Fail("Failed to change password for nodes on host " + host->Hostname()).Ignore();
      return progress.Interrupted(err, host->Hostname());
    }
    // Recorded only once the call has succeeded, so that a later interruption can list this host
    // among the changed ones.
    progress.Done(host->Hostname());
    env.Io->Succeed("Changed password for nodes on host " + host->Hostname()).Ignore();
  }
  return {};
}

// Finds the targets, asks for confirmation, then acts. Nothing on a host may change before
// CommitChanges returns without error, and success is output only after every target is done.
base::core::Error RunChangeRootPassword(Env& env, const ChangeRootPasswordOptions& o) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  base::core::Result<NodesToUpdate> nodes = Targets(ctx, env, o);
  if (!nodes.ok()) return nodes.error();
  if (base::core::Error err = env.Io->CommitChanges(ChangeRootPasswordCommitMessage(*nodes, o))) return err;
  if (o.FixSecureKey) {
    // Taking the first entry relies on the flag check having refused --all, which leaves a single
    // host in the list.
    if (base::core::Error err = FixSecureKey(ctx, env, nodes->front().Host)) return err;
  } else if (base::core::Error err = ChangePasswords(ctx, env, *nodes, o.Password.Value())) {
    return err;
  }
  return env.Io->Output(model::outputv1::Success());
}

constexpr const char* kLongHelp =
    R"(Change the root password for a node on a host.
The root password is stored in the following places:
- In a cluster metadata, which is used by a cluster to verify incoming connections
- In the "nodeMetadataFile" on each host (run "dravikctl env" to display the path to the file) , which is used by Traskel to connect to a node

The "change-root-password" command can be used in the following cases:
- If the "nodeMetadataFile" is in sync with the cluster metadata, the command will update the password in both the cluster metadata and the "nodeMetadataFile" by calling 'SET PASSWORD FOR 'root'@<host> = PASSWORD(<new password>)'
- If the "nodeMetadataFile" is no longer in sync with the cluster and the nodes have become inaccessible (such as when the password is changed without using Traskel), the command will update the password only in "nodeMetadataFile" file and only if the provided password matches the password in the cluster metadata

Traskel encrypts passwords when sending data to a remote host. If the encryption key is broken on a remote host, it must be fixed with the following command:

plenk-admin change-root-password --fix-secure-key --ctl-host <host>

After running this command, the user must also set the root password for each node on that host as the "nodeMetadataFile" will be out of sync with the cluster metadata.)";

}  // namespace

// Settles flag conflicts before looking for a password, so a wrong command line fails without a
// prompt. When it succeeds outside --fix-secure-key, o.Password is set, and RunChangeRootPassword
// reads it without checking again.
base::core::Error CheckChangeRootPasswordFlags(base::io::API& io, ChangeRootPasswordOptions& o) {
  if (o.FixSecureKey) return CheckFixSecureKeyFlags(o);
  if (!o.DravikID.IsSet() && !o.All) {
    return base::core::MakeError("change-root-password: one of --dravik-id or --all is required");
  }
  if (o.DravikID.IsSet() && o.All) return Incompatible("--all", "--dravik-id");
  if (!o.CtlHost.empty() && o.All) return Incompatible("--all", "--ctl-host", "use --dravik-id instead");
  // A password on the command line wins over the variable and the prompt.
  if (o.Password.IsSet()) return {};
  // getenv returns null only for an unset variable. With DRAVIK_PASSWORD set to nothing, this is
  // true and the empty password is accepted; without the variable, an empty answer counts only if
  // it was typed.
  const bool from_variable = std::getenv(kPasswordVariable) != nullptr;
  base::io::PasswordLookup found = base::io::GetPassword(io, kPasswordVariable);
  // The prompt answers empty without reading when standard input is not a
  // terminal; that must not become every node's root password. An empty
  // password is given with --password "", an empty DRAVIK_PASSWORD or an
  // empty line typed at the prompt.
  if (!found.found || (!from_variable && !found.typed)) {
    return base::core::Errorf(
        "change-root-password: must be run with the --password argument or with the {} variable set. In "
        "interactive mode, you will be prompted for the password",
        kPasswordVariable);
  }
  // An empty password has no text to mask.
  if (!found.password.empty()) io.HideSecret(found.password);
  return o.Password.Set(found.password);
}

std::string ChangeRootPasswordCommitMessage(const NodesToUpdate& nodes, const ChangeRootPasswordOptions& o) {
  if (o.FixSecureKey) {
    // Calling front() on an empty list would be undefined behaviour, so an empty list gives a
    // blank host name instead.
    const std::string host = nodes.empty() ? "" : nodes.front().Host->Hostname();
    return base::io::DryRunMessage("Traskel is about to perform the following actions on host " + host + ":",
                                   fleet::dryrun::ChangeRootPasswordMessage(FixSecureKeyArgs()));
  }
  base::text::outline::Tree items;
  // Lists the IDs below their host, in the order in which ChangePasswords will visit the hosts.
  for (const HostNodeIDs& target : nodes) {
    items.Add("On host " + target.Host->Hostname() + ":").Add(target.DravikIDs);
  }
  // The node IDs differ from host to host: the title shows the call without
  // them, and the password masked whatever it is.
  const std::string call = ctl::ChangeRootPasswordLine(ChangePasswordArgs({}, "")).PlanText();
  return base::io::DryRunMessage("Traskel is about to run 'dravikctl " + call + "' on the following nodes:", items);
}

// The check step writes the password it found into the options, and the run step reads it from
// there. Both lambdas hold env by reference, so env must outlive the returned command.
Command ChangeRootPassword(Env& env) {
  return cli::MakeCommand<ChangeRootPasswordOptions>(
      "change-root-password", "Change the root password for a node on a host", kLongHelp,
      [](CLI::App& cmd, ChangeRootPasswordOptions& o) {
        AddCtlHostFlag(cmd, o.CtlHost);
        base::flags::AddFlag(cmd, "--dravik-id", o.DravikID,
                             "The node ID of the node on which to change the root password");
        AddAllFlag(cmd, o.All, "Change the database root password of all nodes in the cluster");
        base::flags::AddFlag(cmd, "--password", o.Password, "The new database root password for the node");
        cmd.add_flag("--fix-secure-key", o.FixSecureKey, "Reset the secure key");
      },
      [&env](ChangeRootPasswordOptions& o) { return CheckChangeRootPasswordFlags(*env.Io, o); },
      [&env](ChangeRootPasswordOptions& o) { return RunChangeRootPassword(env, o); });
}

}  // namespace traskel::programs::admin::nodes
