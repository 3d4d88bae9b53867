#include "traskel/queries/cluster_access.h"

#include "traskel/host_selection/connectors.h"

namespace queries {

ClusterAccess EnvClusterAccess(traskel::config::Env& env) {
  ClusterAccess access;
  access.Snapshot = env.Snapshot.get();
  access.NewMasterConnector = [&env](const util::ContextPtr& ctx, int level) {
    return host_connector::NewMasterConnector(ctx, env,
                                              static_cast<traskel::config::privilege::Privilege>(level));
  };
  access.NewNodeConnector = [&env](const util::ContextPtr& ctx, const traskel::cluster::Node& node) {
    return host_connector::NewNodeConnector(ctx, env, node);
  };
  return access;
}

}  // namespace queries
