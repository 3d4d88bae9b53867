// create-node: a new node on one registered host, optionally given a role
// afterwards; a failed role assignment deletes the node again.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>

#include "base/core/errors.h"
#include "base/core/interrupt.h"
#include "base/flags/paths.h"
#include "base/flags/value.h"
#include "base/io/action_with_plan.h"
#include "base/io/exit.h"
#include "base/io/password.h"
#include "base/proc/signals.h"
#include "db/dravikctl/client/client.h"
#include "fleet/dryrun/dryrun.h"
#include "model/host_selection/connectors.h"
#include "model/iohelper/iohelper.h"
#include "model/outputv1/nodes.h"
#include "ops/set_role/set_role.h"
#include "programs/admin/nodes/node_lifecycle.h"
#include "programs/admin/selection.h"

namespace traskel::programs::admin::nodes {
namespace {

using model::env::Env;
namespace privilege = host::privilege;

constexpr const char* kCreateNodeLongHelp = R"(Create a Quarnel DB node on a registered host: its configuration file and
data directories, and, by default, start it.

When node state is managed by systemd (through plenk-systemd-client), create the
node with --no-start and start it with 'plenk-admin start-node' or
'plenk-admin restart-node'.

--password may also come from the environment variable DRAVIK_PASSWORD. It must
be given when the node will be started and may be the empty string (no
password). It must not be given with --no-start: set the root password later
with 'plenk-admin change-root-password'.

The port defaults to 3306. By default the node's directories lie in a base
install directory named by a generated UUID inside the host's default install
directory (shown by 'dravikctl env' on that host; the packages set it to
/var/lib/dravik). --base-install-dir moves the whole layout (a dravik.cnf file
beside the data, auditlogs, plancache and tracelogs directories); a single
directory flag such as --datadir moves only that directory.

--role assigns the role 'leaf', 'aggregator' or 'master' after creation, e.g.:

  plenk-admin create-node --host h1 --password secret --role aggregator)";

// Rejects bad paths and flag combinations first and looks for a password last, so a faulty command
// line never leads to a prompt. On success, either --no-start was given or o.Password is set,
// which the later steps build on.
base::core::Error CheckCreateNodeFlags(Env& env, CreateNodeOptions& o) {
  auto incompatible = [](const char* a, const char* b) {
    return base::core::Make<base::core::IncompatibleFlagsError>("create-node", a, b, "");
  };
  const db::dravik::Role role = o.Role.Role;
  // Only the first entry spells out std::pair; the element type deduced from it lets the others
  // use bare braces. All six paths are checked whether or not they were given, so a new directory
  // flag needs an entry here too.
  for (const auto& [flag, value] :
       {std::pair{"--base-install-dir", &o.BaseInstallDir}, {"--dravik-config", &o.ConfigPath},
        {"--auditlogsdir", &o.AuditlogsDir}, {"--datadir", &o.DataDir},
        {"--plancachedir", &o.PlancacheDir}, {"--tracelogsdir", &o.TracelogsDir}}) {
    if (base::core::Error err = base::flags::CheckRemotePath(flag, value->Value())) return err;
  }
  if (o.Password.IsSet() && o.NoStart) return incompatible("--password", "--no-start");
  if (o.NoStart && o.DisableAutoRestart) return incompatible("--disable-auto-restart", "--no-start");
  // A role can only be assigned to a node that runs. Refusing this pair also means that AssignRole
  // can count on a root password being present.
  if (o.NoStart && o.Role.IsSet()) return incompatible("--role", "--no-start");
  // This runs without --role as well, so the default role has to be a value other than Unknown.
  if (role == db::dravik::Role::Unknown) return base::core::MakeError("--role unknown is not a valid role");
  // Only the leaf and aggregator branches of AssignRole hand on a user and password; the master
  // branch has no use for them.
  if (o.User.IsSet() && role != db::dravik::Role::Leaf && role != db::dravik::Role::Aggregator) {
    return base::core::MakeError("--user can only be set with --role LEAF or --role AGGREGATOR");
  }
  // The user and its password must come together. AssignRole takes both from these flags or, with
  // no --user, neither of them.
  if (o.User.IsSet() && !o.UserPassword.IsSet()) {
    return base::core::MakeError("--user-password must be set with --user");
  }
  if (o.UserPassword.IsSet() && !o.User.IsSet()) {
    return base::core::MakeError("--user-password must only be set with --user");
  }
  if (o.AvailabilityGroup.IsSet() && role != db::dravik::Role::Leaf) {
    return base::core::MakeError("--availability-group can only be set with --role LEAF");
  }
  if (o.ForceMaster && role != db::dravik::Role::Master) {
    return base::core::MakeError("--force-master can only be used with --role MASTER");
  }
  if (o.Password.IsSet() || o.NoStart) return {};
  base::io::PasswordLookup found = base::io::GetPassword(*env.Io, "DRAVIK_PASSWORD");
  // Only a failed lookup is an error. An empty password that was found is accepted and means no
  // password.
  if (!found.found) {
    return base::core::MakeError(
        "--password must be set if --no-start is not set. See 'plenk-admin create-node --help' "
        "for details");
  }
  return o.Password.Set(found.password);
}

// Copies the flags into the arguments of one dravikctl call. The plan and the call are both made
// from this result, so a flag left out here would be neither shown nor applied.
db::dravikctl::client::CreateNodeArgs CreateArgs(const CreateNodeOptions& o) {
  db::dravikctl::client::CreateNodeArgs args;
  args.AuditlogsDir = o.AuditlogsDir.Value();
  args.BaseInstallDir = o.BaseInstallDir.Value();
  args.ConfigPath = o.ConfigPath.Value();
  args.DataDir = o.DataDir.Value();
  args.NoStart = o.NoStart;
  args.DisableAutoRestart = o.DisableAutoRestart;
  // Copied only when given, which keeps a node created with --no-start, without any password,
  // distinct from one given an empty password.
  if (o.Password.IsSet()) args.Password = o.Password.Value();
  args.PlancacheDir = o.PlancacheDir.Value();
  args.Port = o.Port.Int();
  args.TracelogsDir = o.TracelogsDir.Value();
  args.BindAddress = o.BindAddress.Value();
  args.SslFipsMode = o.SslFipsMode;
  return args;
}

// The plan shows every flag of the call but the FIPS mode.
std::string CreateNodeCommitMessage(const std::string& hostname, db::dravikctl::client::CreateNodeArgs args) {
  // The arguments were passed by value, so clearing the mode here changes the plan alone; the real
  // call still carries it.
  args.SslFipsMode.clear();
  return base::io::DryRunMessage("Traskel is about to perform the following actions on host " + hostname + ":",
                                 fleet::dryrun::CreateNodeMessage(args));
}

// Gives the new node its role by running the matching set-role operation. It is called only when
// --role was given, after the node has been created, and any error it returns makes RunCreateNode
// delete the node.
base::core::Error AssignRole(Env& env, const std::string& id, const CreateNodeOptions& o) {
  base::flags::PflagDravikID dravik_id;
  if (base::core::Error err = dravik_id.Set(id)) return err;
  base::flags::PflagRequiredString password = o.UserPassword;
  std::string user = o.User.Value();
  // Without --user, the operation uses root and the password the node was just created with. For
  // example, --password secret --role leaf gives root with "secret", while adding --user app
  // --user-password pw gives app with "pw".
  if (!o.User.IsSet()) {
    user = "root";
    password = o.Password;
  }
  switch (o.Role.Role) {
    case db::dravik::Role::Master: {
      ops::set_role::BootstrapAggregatorOptions options;
      options.DravikID = dravik_id;
      options.Force = o.ForceMaster;
      return ops::set_role::RunBootstrapAggregator(env, std::move(options));
    }
    case db::dravik::Role::Aggregator: {
      ops::set_role::AddAggregatorOptions options;
      options.DravikID = dravik_id;
      options.User = user;
      options.Password = password;
      return ops::set_role::RunAddAggregator(env, std::move(options));
    }
    // Leaf is handled here, along with any role not named above. The flag check has already turned
    // Unknown away; a newly added role would need its own case to avoid being treated as a leaf.
    default: {
      ops::set_role::AddLeafOptions options;
      options.DravikID = dravik_id;
      options.User = user;
      options.Password = password;
      options.AvailabilityGroup = o.AvailabilityGroup.Value();
      return ops::set_role::RunAddLeaf(env, std::move(options));
    }
  }
}

// What a create-node interrupted while the host made the node left: the
// host may have made it all the same. A node on the port asked for is named
// with the command that removes it; when the host cannot say, the note says
// that one may be there. Nothing there: the bare interrupt.
base::core::Error InterruptedCreation(const base::core::ContextPtr& ctx, db::dravikctl::client::Client& client,
                                      const base::core::Error& interrupted, const std::string& hostname, int64_t port) {
  // The context must be a fresh one, not the interrupted one that ended the creation. If the host
  // cannot be asked, nothing is known about the node, so the message can only say that one may
  // exist.
  auto nodes = client.ListNodes(ctx);
  if (!nodes.ok()) {
    return base::core::Make<base::core::InterruptedLeaving>(fmt::format(
        "Interrupted: a node may have been created on host {} (port {}): 'plenk-admin list-nodes' shows it, and "
        "'plenk-admin delete-node --stop --dravik-id <its ID>' removes it",
        hostname, port));
  }
  for (const auto& node : *nodes) {
    // The interrupted call returned no ID, so the requested port is what identifies the node.
    if (node.Port != port) continue;
    const bool runs = node.ProcessState == db::dravik::ProcessState::Running;
    return base::core::Make<base::core::InterruptedLeaving>(
        fmt::format("Interrupted: node {} was created on host {} (port {}){}. To remove it, run 'plenk-admin "
                    "delete-node --stop --dravik-id {}'",
                    node.DravikID, hostname, port, runs ? " and runs" : "", node.DravikID));
  }
  return interrupted;
}

// Creates the node, then assigns the role if one was asked for, and undoes the creation if that
// fails. Host lookup, connection and confirmation all come before the first change, so an error in
// any of them leaves the host as it was.
base::core::Error RunCreateNode(Env& env, const CreateNodeOptions& o) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  // Without --host, the choice is left to SelectHost.
  base::core::Result<HostPtr> host =
      o.Host.empty() ? model::iohelper::SelectHost(env) : env.Snapshot->LookupHost(o.Host);
  if (!host.ok()) return host.error();
  auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, *host, privilege::UserDravik);
  if (!client.ok()) return client.error();

  db::dravikctl::client::CreateNodeArgs args = CreateArgs(o);
  if (base::core::Error err = env.Io->CommitChanges(CreateNodeCommitMessage((*host)->Hostname(), args))) {
    return err;
  }
  // Heard from the start: the look at the host after an interrupt is ended
  // by the next one.
  base::proc::UndoContext after_interrupt;
  auto id = (*client)->CreateNode(ctx, args);
  if (!id.ok()) {
    // Ordinary failures are returned as they are. Only an interruption leaves open whether the
    // host finished the work, and so calls for a second look.
    if (!base::io::EndsAsInterrupted(id.error())) return id.error();
    return InterruptedCreation(after_interrupt.Begin(std::chrono::seconds(60)), **client, id.error(),
                               (*host)->Hostname(), args.Port);
  }
  // The snapshot was taken before this node existed. The role assignment and the rollback name the
  // node by its ID alone, so it has to be registered with its host first.
  env.Snapshot->AddNode(*id, (*host)->Hostname());
  model::outputv1::CreateNode record;
  record.DravikID = *id;
  record.Host = (*host)->Hostname();
  // The ID is printed before the role is assigned, so the record appears even if the node is then
  // rolled back. A failure to print it ends the command here, with the node in place and no role
  // assigned.
  if (base::core::Error err = env.Io->Output(record)) return err;
  if (!o.Role.IsSet()) return {};

  base::core::Error role_err = AssignRole(env, *id, o);
  if (!role_err) return {};

  // A node that could not join is deleted again rather than left behind.
  env.Io->Spin("Performing rollback").Ignore();
  ops::node_admin::DeleteNodeOptions rollback;
  if (base::core::Error err = rollback.DravikID.Set(*id)) return err;
  // A role excludes --no-start, so the node was created to run and has to be stopped before it can
  // be deleted.
  rollback.Stop = true;
  base::core::Error rollback_err = RunDeleteNode(env, std::move(rollback));
  // The spinner has to end before the result lines are printed.
  env.Io->StopSpin();
  // Only one error can be returned. If the deletion fails too, the role error is printed and the
  // rollback error returned, since a node is still there. If it succeeds, the role error is
  // returned, so the command fails even though the cleanup worked.
  if (rollback_err) {
    env.Io->Fail(role_err.Message()).Ignore();
    env.Io->Fail("Rollback failed").Ignore();
    return rollback_err;
  }
  env.Io->Succeed("Rollback succeeded").Ignore();
  return role_err;
}

}  // namespace

// Binds the flags to one options object that passes through the check and then the run; the check
// may fill in the password that the run sends. Both lambdas refer to env, which must outlive the
// command.
Command CreateNode(Env& env) {
  return cli::MakeCommand<CreateNodeOptions>(
      "create-node", "Create a Quarnel DB node on a specific host", kCreateNodeLongHelp,
      [](CLI::App& cmd, CreateNodeOptions& o) {
        cmd.add_option("--host", o.Host, "Where to create the node");
        cmd.add_flag("--no-start", o.NoStart, "Do not start the node");
        cmd.add_flag("--disable-auto-restart", o.DisableAutoRestart,
                     "Disable automatic restarting of dravikd on error");
        base::flags::AddFlag(cmd, "-p,--password", o.Password, "The password");
        base::flags::AddFlag(cmd, "-P,--port", o.Port, "The port");
        base::flags::AddFlag(cmd, "--bind-address", o.BindAddress, "The bind address");
        base::flags::AddFlag(cmd, "--base-install-dir", o.BaseInstallDir,
                             "Absolute path to the base install directory on the target host");
        base::flags::AddFlag(cmd, "--dravik-config", o.ConfigPath,
                             "Absolute path to the node config file path on the target host");
        base::flags::AddFlag(cmd, "--auditlogsdir", o.AuditlogsDir,
                             "Absolute path to the auditlogs dir on the target host");
        base::flags::AddFlag(cmd, "--datadir", o.DataDir, "Absolute path to the data dir on the target host");
        base::flags::AddFlag(cmd, "--plancachedir", o.PlancacheDir,
                             "Absolute path to the plancache dir on the target host");
        base::flags::AddFlag(cmd, "--tracelogsdir", o.TracelogsDir,
                             "Absolute path to the tracelogs dir on the target host");
        cmd.add_option("--ssl-fips-mode", o.SslFipsMode,
                       "Whether the node operates in OpenSSL/FIPS mode");
        // Parsing goes through the Flag member, while the check and AssignRole read the result
        // from the Role member beside it.
        base::flags::AddFlag(cmd, "--role", o.Role.Flag,
                             "Role that a node will be assigned when created. Possible roles are LEAF, "
                             "AGGREGATOR, and MASTER");
        base::flags::AddFlag(cmd, "--user", o.User, "SQL user for setting a role");
        base::flags::AddFlag(cmd, "--user-password", o.UserPassword, "Password for SQL user");
        base::flags::AddFlag(cmd, "--availability-group", o.AvailabilityGroup,
                             "Availability group to assign to the leaf node");
        cmd.add_flag("--force-master", o.ForceMaster,
                     "Force-assigns the role of master, even if a master exists");
      },
      [&env](CreateNodeOptions& o) { return CheckCreateNodeFlags(env, o); },
      [&env](CreateNodeOptions& o) { return RunCreateNode(env, o); });
}

}  // namespace traskel::programs::admin::nodes
