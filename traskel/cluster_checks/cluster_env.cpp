/*
 * Collects from the tool environment what the cluster checks work with, including a function that
 * connects on demand.
 */
#include "traskel/cluster_checks/cluster_env.h"

#include "host_connector/connectors.h"
#include "traskel/config/env/env.h"
#include "traskel/config/privilege/privilege.h"

namespace traskel::cluster_checks {

ClusterEnv ClusterEnvOf(config::Env& env) {
  ClusterEnv cluster;
  cluster.Hosts = env.State->Read();
  // Borrowed from `env`, which must outlive the result; the closure below refers to it as well.
  cluster.Snapshot = env.Snapshot.get();
  cluster.ConnectPrivilegeClient = [&env](const util::ContextPtr& ctx, const system::HostPtr& host, int level) {
    return host_connector::ConnectPrivilegeClient(ctx, env, host, static_cast<config::privilege::Privilege>(level));
  };
  return cluster;
}

}  // namespace traskel::cluster_checks
