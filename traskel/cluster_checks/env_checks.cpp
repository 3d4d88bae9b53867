// The checks over the tool environment.
#include "host_connector/connectors.h"
#include "traskel/cluster_checks/cluster_checks.h"
#include "traskel/config/env/env.h"

namespace traskel::cluster_checks {

ClusterEnv ClusterEnvOf(config::Env& env) {
  ClusterEnv cluster;
  // Without a state, `Hosts` keeps its default value.
  if (env.State) cluster.Hosts = env.State->Read();
  cluster.Snapshot = env.Snapshot.get();
  cluster.ConnectPrivilegeClient = [&env](const util::ContextPtr& ctx, const system::HostPtr& host,
                                          int level) {
    // The level arrives as a plain int and is cast without a range check, so callers must pass a
    // value of the Privilege enumeration.
    return host_connector::ConnectPrivilegeClient(ctx, env, host,
                                                  static_cast<config::privilege::Privilege>(level));
  };
  return cluster;
}

util::Error CheckMAClusterView(const util::ContextPtr& ctx, config::Env& env) {
  // The argument type selects the ClusterEnv overload, so this does not call itself. The temporary
  // lives until that call returns.
  return CheckMAClusterView(ctx, ClusterEnvOf(env));
}

util::Error RequireMinDravikctlAPIVersion(const util::ContextPtr& ctx, config::Env& env, uint64_t min) {
  // The hosts are read from the state again on each call, so the check sees the list as it is now.
  return RequireMinDravikctlAPIVersion(ctx, ClusterEnvOf(env), min);
}

util::Result<bool> RequireMinNodeDravikVersion(const util::ContextPtr& ctx, config::Env& env,
                                               const util::SemVer& min) {
  // `min` is passed on untouched; only the environment is converted.
  return RequireMinNodeDravikVersion(ctx, ClusterEnvOf(env), min);
}

}  // namespace traskel::cluster_checks
