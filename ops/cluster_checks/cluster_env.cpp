/*
 * Fills the checks' view from the environment: the hosts are read once, at the call, while each
 * privileged connection goes back to `env` through the captured reference. The snapshot stays
 * owned by `env`.
 */
#include "ops/cluster_checks/cluster_env.h"

#include "host/privilege/privilege.h"
#include "model/env/env.h"
#include "model/host_selection/connectors.h"

namespace traskel::ops::cluster_checks {

ClusterEnv ClusterEnvOf(model::env::Env& env) {
  ClusterEnv cluster;
  cluster.Hosts = env.State->Read();
  cluster.Snapshot = env.Snapshot.get();
  cluster.ConnectPrivilegeClient = [&env](const base::core::ContextPtr& ctx, const fleet::system::HostPtr& host,
                                          host::privilege::Privilege level) {
    return model::host_selection::ConnectPrivilegeClient(ctx, env, host, level);
  };
  return cluster;
}

}  // namespace traskel::ops::cluster_checks
