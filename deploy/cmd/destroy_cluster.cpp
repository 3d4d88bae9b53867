/*
 * Tears down a cluster by joining up to three plans into one question and one run: delete the
 * nodes, uninstall the server packages, unregister the hosts. Each step is set to cover
 * everything, not a selection. Unregistering is last in the list because the steps before it work
 * on registered hosts.
 */
#include "admin/lowlevel/delete_node.h"
#include "deploy/cmd/commands.h"
#include "io/manager.h"
#include "traskel-config/lowlevel/commands.h"
#include "traskel/outputv1/common.h"

namespace deploy::cmd {

util::Error RunDestroyCluster(Env& env, lowlevel::Commands& commands, DestroyClusterOptions& o) {
  // The registration operations; lives as long as the program.
  static traskel_config::lowlevel::Commands registration;

  admin::lowlevel::DeleteNodeOptions delete_nodes;
  delete_nodes.All = true;
  delete_nodes.Stop = true;
  delete_nodes.SkipRemove = false;
  std::vector<util::ActionWithPlan> steps = {
      admin::lowlevel::DeleteNodeActionWithPlan(env, delete_nodes)};
  // With SkipUninstall the packages stay on the hosts and the combined action has two steps
  // instead of three.
  if (!o.SkipUninstall) {
    UninstallOptions uninstall;
    uninstall.AllVersions = true;
    uninstall.ForcePackageFormat = o.ForcePackageFormat;
    uninstall.All = true;
    // The nodes go only once the plans are confirmed.
    uninstall.IgnoreNodesExistError = true;
    steps.push_back(UninstallActionWithPlan(env, commands, uninstall));
  }
  traskel_config::lowlevel::UnregisterHostOptions unregister;
  unregister.All = true;
  unregister.HideUndoActionHelp = true;
  steps.push_back(traskel_config::lowlevel::UnregisterHostActionWithPlan(env, registration, unregister));

  // One confirmation covers all the steps. When there is nothing to plan, the text about no
  // available cluster is the output instead of success.
  return util::MakeCombinedActionWithPlan(steps)
      .WithMessage("Traskel is about to destroy the cluster:")
      .WithWarning("This action is irreversible.")
      .WithQuestion("Would you like to continue?")
      .WithIOManager(*env.Io)
      .WithOutputOnSuccess(traskel::outputv1::Success{})
      .WithOutputOnNoPlan(traskel::outputv1::Text("No cluster available"))
      .CommitAndExecute();
}

}  // namespace deploy::cmd
