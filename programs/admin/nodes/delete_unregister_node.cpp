// delete-node and unregister-node over the planned deletion and
// unregistration.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <functional>

#include "base/core/errors.h"
#include "base/io/action_with_plan.h"
#include "model/outputv1/common.h"
#include "programs/admin/nodes/node_lifecycle.h"
#include "programs/admin/selection.h"

namespace traskel::programs::admin::nodes {
namespace {

using model::env::Env;

// Used only as the last argument of delete-node's long help; the unregister-node help does not
// carry it.
constexpr const char* kDestroyClusterAdvice =
    "To delete all data, delete all nodes, uninstall all `quarneldb-server` packages, and "
    "unregister all Quarnel DB hosts, use `plenk-deploy destroy-cluster` (e.g., to destroy the "
    "existing cluster and deploy a new one).";

// Both runners end here, so the question, the output stream and the success text are the same for
// the two commands. Only the plan and the no_plan text differ, the latter being for a run whose
// plan finds no node to work on.
base::core::Error CommitAndExecute(Env& env, const base::io::ActionWithPlan& pair, const char* no_plan) {
  return pair.WithStandardQuestion()
      .WithIOManager(*env.Io)
      .WithOutputOnSuccess(model::outputv1::Success())
      .WithOutputOnNoPlan(model::outputv1::Text(no_plan))
      .CommitAndExecute();
}

// Binds the command name once, so that each check below names just the two flags that clash. The
// lambda keeps the bare pointer, not a copy of the text, so command must outlive the returned
// function; the callers pass string literals, which do.
std::function<base::core::Error(const char*, const char*)> Incompatible(const char* command) {
  return [command](const char* a, const char* b) {
    return base::core::Make<base::core::IncompatibleFlagsError>(command, a, b, "");
  };
}

}  // namespace

// The check for another run comes before the plan is built, so a refused command neither plans nor
// asks anything. The options come by value because they are moved into the plan; the caller's
// object stays as it was parsed.
base::core::Error RunDeleteNode(Env& env, ops::node_admin::DeleteNodeOptions options) {
  if (base::core::Error err = RefuseWhileAnotherRunHolds(env)) return err;
  return CommitAndExecute(env, ops::node_admin::DeleteNodeActionWithPlan(env, std::move(options)),
                          "There are no nodes to delete");
}

base::core::Error RunUnregisterNode(Env& env, ops::node_admin::UnregisterNodeOptions options) {
  return CommitAndExecute(env, ops::node_admin::UnregisterNodeActionWithPlan(env, std::move(options)),
                          "There are no nodes to unregister");
}

Command DeleteNode(Env& env) {
  // The placeholders are filled strictly by position: five of them, five arguments, the last being
  // the destroy-cluster advice. A line added to the text with its own placeholder needs its
  // argument at the matching place.
  std::string long_help = fmt::format(
      "Delete a Quarnel DB node on a specific host.\n\n"
      "This command will perform the following actions on the Quarnel DB node(s):\n"
      "- {} from the Master Aggregator\n"
      "- delete all the node-related directories (data, auditlogs, plancache, tracelogs, etc.)\n\n"
      "It will NOT:\n"
      "- uninstall {} from the host (use {} to do so)\n"
      "- unregister the host from Traskel (use {} to do so)\n\n"
      "{}",
      "`REMOVE LEAF/AGGREGATOR`", "`quarneldb-server`", "`plenk-deploy uninstall`",
      "`plenk-traskel-config unregister-host`", kDestroyClusterAdvice);
  // Three callbacks work on the same options type: the first ties flags to fields, the second
  // rejects bad combinations, and the third hands a copy to RunDeleteNode.
  return cli::MakeCommand<ops::node_admin::DeleteNodeOptions>(
      "delete-node", "Delete a Quarnel DB node on a specific host", long_help,
      [](CLI::App& cmd, ops::node_admin::DeleteNodeOptions& o) {
        AddCtlHostFlag(cmd, o.CtlHost);
        AddDravikIDFlag(cmd, o.DravikID, "delete");
        AddAllFlag(cmd, o.All, "Delete all nodes in the cluster");
        cmd.add_flag("--stop", o.Stop, "Stop each node before deletion");
        cmd.add_flag("--skip-remove", o.SkipRemove, "Skip removing the leaves and aggregators");
      },
      [](ops::node_admin::DeleteNodeOptions& o) -> base::core::Error {
        auto incompatible = Incompatible("delete-node");
        // This check and the next leave exactly one of --dravik-id and --all set. Giving both
        // fails here, giving neither fails below.
        if (o.DravikID.IsSet() && o.All) return incompatible("--dravik-id", "--all");
        if (!o.DravikID.IsSet() && !o.All) {
          return base::core::MakeError("delete-node: one of --dravik-id or --all is required");
        }
        // Reached with one target chosen, so --ctl-host can accompany only --dravik-id. For
        // example, --all with --ctl-host h1 passes the two checks above and is rejected here.
        if (!o.CtlHost.empty() && o.All) return incompatible("--ctl-host", "--all");
        return {};
      },
      [&env](ops::node_admin::DeleteNodeOptions& o) { return RunDeleteNode(env, o); });
}

Command UnregisterNode(Env& env) {
  std::string long_help = fmt::format(
      "Unregister a Quarnel DB node on a specific host.\n\n"
      "This command will perform the following actions on the Quarnel DB node(s):\n"
      "- unregister the node(s) in Traskel and dravikctl\n\n"
      "It will NOT:\n"
      "- {} from the Master Aggregator\n"
      "- stop the node if it is running\n"
      "- delete any node-related directories (data, auditlogs, plancache, tracelogs, etc.)\n"
      "- uninstall {} from the host (use {} to do so)\n"
      "- unregister the host from Traskel (use {} to do so)\n",
      "`REMOVE <LEAF|AGGREGATOR>`", "`quarneldb-server`", "`plenk-deploy uninstall`",
      "`plenk-traskel-config unregister-host`");
  return cli::MakeCommand<ops::node_admin::UnregisterNodeOptions>(
      "unregister-node", "Unregister a Quarnel DB node on a specific host", long_help,
      [](CLI::App& cmd, ops::node_admin::UnregisterNodeOptions& o) {
        AddCtlHostFlag(cmd, o.CtlHost);
        AddDravikIDFlag(cmd, o.DravikID, "unregister");
        AddAllFlag(cmd, o.All, "Unregister all nodes in the cluster");
        // Takes a hostname as its value, unlike the --all switch. The validation reads an empty
        // string as the option not being given.
        cmd.add_option("--all-on-host", o.AllOnHost, "Unregister all nodes on a specific host");
      },
      [](ops::node_admin::UnregisterNodeOptions& o) -> base::core::Error {
        auto incompatible = Incompatible("unregister-node");
        const bool id = o.DravikID.IsSet();
        const bool on_host = !o.AllOnHost.empty();
        // The three targets exclude each other, tested pair by pair, and the first clash found is
        // the one reported: with all three given, the message names --dravik-id and --all.
        if (id && o.All) return incompatible("--dravik-id", "--all");
        if (id && on_host) return incompatible("--dravik-id", "--all-on-host");
        if (o.All && on_host) return incompatible("--all", "--all-on-host");
        if (!id && !o.All && !on_host) {
          return base::core::MakeError("one of --dravik-id or --all or --all-on-host is required");
        }
        // By now exactly one target is set, so these two checks leave --ctl-host valid only beside
        // --dravik-id.
        if (!o.CtlHost.empty() && o.All) return incompatible("--ctl-host", "--all");
        if (!o.CtlHost.empty() && on_host) return incompatible("--ctl-host", "--all-on-host");
        return {};
      },
      [&env](ops::node_admin::UnregisterNodeOptions& o) { return RunUnregisterNode(env, o); });
}

}  // namespace traskel::programs::admin::nodes
