#include "ops/cluster_checks/cluster_env.h"

#include "host/privilege/privilege.h"
#include "model/env/env.h"
#include "model/host_selection/connectors.h"

namespace traskel::cluster_checks {

ClusterEnv ClusterEnvOf(config::Env& env) {
  ClusterEnv cluster;
  cluster.Hosts = env.State->Read();
  cluster.Snapshot = env.Snapshot.get();
  cluster.ConnectPrivilegeClient = [&env](const util::ContextPtr& ctx, const system::HostPtr& host,
                                          config::privilege::Privilege level) {
    return traskel::host_selection::ConnectPrivilegeClient(ctx, env, host, level);
  };
  return cluster;
}

}  // namespace traskel::cluster_checks
