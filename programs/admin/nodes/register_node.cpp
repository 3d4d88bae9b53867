// register-node and update-node-basedir: one dravikctl operation on one
// host after a plan and a confirmation.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/core/interrupt.h"
#include "base/flags/value.h"
#include "base/io/action_with_plan.h"
#include "base/io/exit.h"
#include "base/io/password.h"
#include "base/proc/signals.h"
#include "db/dravik/enum_names.h"
#include "db/dravikctl/client/client.h"
#include "fleet/dryrun/dryrun.h"
#include "model/host_selection/connectors.h"
#include "model/outputv1/common.h"
#include "model/outputv1/nodes.h"
#include "programs/admin/nodes/node_lifecycle.h"

namespace traskel::programs::admin::nodes {
namespace {

using model::env::Env;
namespace privilege = host::privilege;

// The heading shared by the plans of both commands, each of which works on a single host.
std::string OnHost(const fleet::system::HostPtr& host) {
  return "Traskel is about to perform the following actions on host " + host->Hostname() + ":";
}

// Registers through dravikctl on the host, then records the node locally and prints it. The
// password, the host and the connection are settled before the plan is shown, so a wrong host name
// fails before the user is asked to confirm.
base::core::Error RunRegisterNode(Env& env, RegisterNodeOptions& o) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  // A password given on the command line wins; the lookup under DRAVIK_PASSWORD happens only
  // without one.
  if (!o.Password.IsSet()) {
    // Without any password the node is registered without one.
    base::io::PasswordLookup found = base::io::GetPassword(*env.Io, "DRAVIK_PASSWORD");
    if (found.found) o.Password.Set(found.password).Ignore();
  }
  auto host = env.Snapshot->LookupHost(o.Host);
  if (!host.ok()) return host.error();
  // The client runs on the host as the dravik user and not as root.
  auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, *host, privilege::UserDravik);
  if (!client.ok()) return client.error();

  // The options are handed on as they are. Directories, port and pid file may be left out when the
  // node's own config file names them.
  db::dravikctl::client::RegisterNodeArgs args;
  args.ConfigPath = o.ConfigPath;
  args.AuditlogsDir = o.AuditlogsDir;
  args.DataDir = o.DataDir;
  args.PlancacheDir = o.PlancacheDir;
  args.TracelogsDir = o.TracelogsDir;
  args.Port = o.Port.Int();
  args.PidFile = o.PidFile;
  args.SslFipsMode = o.SslFipsMode;
  args.Password = o.Password.Value();
  args.Force = o.Force;
  args.ReadOnlyCnf = o.ReadOnlyCnf;
  // The plan is rendered from the same `args` that are sent afterwards, so what the user confirms
  // is what is run. A field set after this point would escape the plan.
  if (base::core::Error err =
          env.Io->CommitChanges(base::io::DryRunMessage(OnHost(*host), fleet::dryrun::RegisterNodeMessage(args)))) {
    return err;
  }
  // On success this yields the ID of the node, which the steps below need; on failure the snapshot
  // stays untouched.
  auto id = (*client)->RegisterNode(ctx, args);
  if (!id.ok()) return id.error();
  // Has to wait for the registration, or the snapshot would list a node that the host does not
  // know.
  env.Snapshot->AddNode(*id, (*host)->Hostname());
  model::outputv1::RegisterNode record;
  record.DravikID = *id;
  record.Host = (*host)->Hostname();
  // The record is the command's result, so an error while printing it becomes the command's error,
  // although the node is registered by then.
  return env.Io->Output(record);
}

// An interrupted move of a node's base directory: the node-control program
// on the host moves it with the node stopped, and the interrupt may have
// come at any point of that. What the host says of the node afterwards
// (shortly, on the undo's context) is what is left.
base::core::Error InterruptedBasedirMove(const std::shared_ptr<db::dravikctl::client::Client>& client,
                                         const std::string& id, const std::string& host,
                                         base::proc::UndoContext& undo) {
  // The look gets at most 60 seconds, so a host that no longer answers can't hold up the end of an
  // interrupted command.
  base::core::ContextPtr look = undo.Begin(std::chrono::seconds(60));
  // The wording used when the host can't be asked; it is replaced only after a successful answer.
  std::string state = "its state could not be read";
  std::string config;
  db::dravikctl::client::DescribeNodeArgs describe;
  describe.DravikID = id;
  base::core::Result<db::dravikctl::outputv1::DescribeNode> node = client->DescribeNode(look, describe);
  // Starts as false, so a node whose state could not be read also gets the advice to start it.
  bool running = false;
  if (node.ok()) {
    running = node->ProcessState == db::dravik::ProcessState::Running;
    state = "it is " +
            db::dravik::EnumString(db::dravik::Names(node->ProcessState), static_cast<int64_t>(node->ProcessState));
    config = node->DravikConfig;
  }
  // The configuration is mentioned only if one was read. Without an answer from the host the line
  // reads "the move may be half-way: its state could not be read", followed by the command that
  // shows where the node is.
  std::string note = fmt::format(
      "Interrupted while the base directory of node {} on {} was being moved. What is left, and the commands "
      "that undo it:\n  · the move may be half-way: {}{}: plenk-admin describe-node --dravik-id {} shows where "
      "the node is",
      id, host, state, config.empty() ? "" : ", its configuration is " + config, id);
  // Left out for a running node, which needs no start.
  if (!running) note += fmt::format("\n  · node {} is not running: plenk-admin start-node --dravik-id {}", id, id);
  // The note travels as an error of its own type, so the interrupted command still ends as failed
  // and the user sees what is left behind.
  return base::core::Make<base::core::InterruptedLeaving>(note);
}

// Moves the base directory through dravikctl on the host that has the node. The user names no
// host; it is found from the node ID.
base::core::Error RunUpdateNodeBasedir(Env& env, const UpdateNodeBasedirOptions& o) {
  // Heard from the start: an interrupt while an interrupted move is looked
  // at ends that look.
  base::proc::UndoContext undo;
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  // Fails for an ID that can't be matched to a host, before any connection is made.
  auto host = env.Snapshot->LookupHostByNode(ctx, o.DravikID.ID());
  if (!host.ok()) return host.error();
  auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, *host, privilege::UserDravik);
  if (!client.ok()) return client.error();
  db::dravikctl::client::UpdateNodeBasedirArgs args;
  args.DravikID = o.DravikID.ID();
  args.RenameTo = o.RenameTo;
  args.TargetPath = o.TargetPath;
  args.DisableAutoRestart = o.DisableAutoRestart;
  args.Force = o.Force;
  // As with registering, plan and call share one `args`, and an error here means that nothing was
  // moved.
  if (base::core::Error err = env.Io->CommitChanges(
          base::io::DryRunMessage(OnHost(*host), fleet::dryrun::UpdateNodeBasedirCommitMessage(args)))) {
    return err;
  }
  // Errors are sorted from the special to the general: an interrupt first, then a dravikctl that
  // is too old, and then anything else unchanged.
  if (base::core::Error err = (*client)->UpdateNodeBasedir(ctx, args)) {
    // Must be asked before the other cases, since an interrupted move may have left the directory
    // half-way and a plain error would not tell the user so.
    if (base::io::EndsAsInterrupted(err))
      return InterruptedBasedirMove(*client, args.DravikID, (*host)->Hostname(), undo);
    // The raw error says nothing of the host or the command. Wrapping adds both and keeps the
    // original error inside.
    if (err.Is(db::dravikctl::client::ErrDravikctlAPIVersionNotSupported)) {
      return base::core::Wrapf(err, "current version of dravikctl on host {} does not support update-node-basedir",
                               (*host)->Hostname());
    }
    return err;
  }
  return env.Io->Output(model::outputv1::Success());
}

// A raw string, so line breaks and indentation appear in the help exactly as typed here. Indenting
// the text to fit the code would shift the help as well.
constexpr const char* kUpdateBasedirLongHelp =
    R"(Move the base directory of the node and update the corresponding engine variables.

The command also starts the node by default. When node state is managed by
systemd, restart the node after the command has finished.

Examples, for the node 0123ABCDEF:

  # rename the base directory to master-3306
  plenk-admin update-node-basedir --dravik-id 0123ABCDEF --rename-to master-3306

  # move the base directory to /example/path
  plenk-admin update-node-basedir --dravik-id 0123ABCDEF --target-path /example/path

  # both at once: the directory's contents end up in /example/path/master-3306
  plenk-admin update-node-basedir --dravik-id 0123ABCDEF --target-path /example/path --rename-to master-3306)";

}  // namespace

// Only the host and the config path are required, because the remaining values can come from the
// node's config file. No check callback is given, and the run callback holds `env` by reference,
// so `env` must outlive the command.
Command RegisterNode(Env& env) {
  return cli::MakeCommand<RegisterNodeOptions>(
      "register-node",
      "Register an existing Quarnel DB node on a specific host so it can be managed by "
      "`plenk-admin` and `dravikctl`",
      "",
      [](CLI::App& cmd, RegisterNodeOptions& o) {
        cli::RequiredFlag(cmd.add_option("--host", o.Host, "Host of the Quarnel DB node to be registered"));
        cli::RequiredFlag(
            cmd.add_option("--dravik-config", o.ConfigPath, "Path to the node config file path of the node"));
        cmd.add_option("--auditlogsdir", o.AuditlogsDir,
                       "Path to the auditlogsdir of the node, if not already specified in the node "
                       "config file)");
        cmd.add_option("--datadir", o.DataDir,
                       "Path to the datadir of the node, if not already specified in the node "
                       "config file");
        cmd.add_option("--plancachedir", o.PlancacheDir,
                       "Path to the plancachedir of the node, if not already specified in the node "
                       "config file");
        cmd.add_option("--tracelogsdir", o.TracelogsDir,
                       "Path to the tracelogsdir of the node, if not already specified in the node "
                       "config file");
        base::flags::AddFlag(cmd, "-P,--port", o.Port,
                             "The node's current port, if not already specified in the node config file");
        cmd.add_option("--pid-file", o.PidFile,
                       "Path to the current pid file of the node, if not already specified in the "
                       "node config file");
        cmd.add_option("--ssl-fips-mode", o.SslFipsMode, "Whether the node operates in OpenSSL/FIPS mode");
        base::flags::AddFlag(cmd, "-p,--password", o.Password, "The current Quarnel DB root password for the node");
        // Needed for a node that is offline, as the checks that talk to it can't pass then.
        cmd.add_flag("--force", o.Force,
                     "Skip safety checks that require the node be online (e.g., if the password is "
                     "correct). Use this flag to register an offline node");
        // The empty group name makes CLI11 leave the flag out of the help while still accepting
        // it.
        cmd.add_flag("--read-only-cnf", o.ReadOnlyCnf,
                     "Use the dravik.cnf file as read-only to prevent it from being updated. "
                     "(ADVANCED)")
            ->group("");
      },
      nullptr, [&env](RegisterNodeOptions& o) { return RunRegisterNode(env, o); });
}

// Neither --target-path nor --rename-to is marked as required, because each may stand alone; the
// check callback enforces that at least one is there.
Command UpdateNodeBasedir(Env& env) {
  return cli::MakeCommand<UpdateNodeBasedirOptions>(
      "update-node-basedir", "Move the base directory of the node and update the corresponding engine variables",
      kUpdateBasedirLongHelp,
      [](CLI::App& cmd, UpdateNodeBasedirOptions& o) {
        cli::RequiredFlag(
            base::flags::AddFlag(cmd, "--dravik-id", o.DravikID, "The ID of the node to update the base directory"));
        cmd.add_option("--target-path", o.TargetPath,
                       "Specify the absolute path to place the node base directory. Do not include "
                       "the 'basedir' name at the end of the path");
        cmd.add_option("--rename-to", o.RenameTo, "The name for the base directory for the selected node");
        cmd.add_flag("--disable-auto-restart", o.DisableAutoRestart,
                     "Disable automatic restart of dravikd on error during node startup");
        cmd.add_flag("--force", o.Force, "Overwrite the folder contents if the target base directory exists");
      },
      [](UpdateNodeBasedirOptions& o) -> base::core::Error {
        // Only both being empty is refused. With --rename-to alone the directory gets a new name,
        // with --target-path alone a new place, and with both it gets the two at once.
        if (o.TargetPath.empty() && o.RenameTo.empty()) {
          return base::core::MakeError("one of --rename-to or --target-path is required");
        }
        return {};
      },
      [&env](UpdateNodeBasedirOptions& o) { return RunUpdateNodeBasedir(env, o); });
}

}  // namespace traskel::programs::admin::nodes
