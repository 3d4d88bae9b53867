/*
 * Fills a ClusterAccess from a live environment: the snapshot is a borrowed pointer and both
 * connector factories capture `env` by reference, so `env` must outlive the returned value and its
 * copies.
 */
#include "traskel/queries/cluster_access.h"

#include "host_connector/connectors.h"

namespace queries {

ClusterAccess EnvClusterAccess(traskel::config::Env& env) {
  ClusterAccess access;
  access.Snapshot = env.Snapshot.get();
  access.NewMasterConnector = [&env](const util::ContextPtr& ctx, traskel::config::privilege::Privilege level) {
    return host_connector::NewMasterConnector(ctx, env, level);
  };
  access.NewNodeConnector = [&env](const util::ContextPtr& ctx, const traskel::cluster::Node& node) {
    return host_connector::NewNodeConnector(ctx, env, node);
  };
  return access;
}

}  // namespace queries
