// What happens to every requested node: nothing, a registration of an
// existing node directory, a creation, a role for an existing node, or the
// master aggregator's creation or bootstrap.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ops/setup_cluster/plan.h"

namespace traskel::ops::setup_cluster {

using HostnameToHost = std::map<std::string, HostPtr>;

// A later host of the same name replaces an earlier one.
HostnameToHost getHostnameToHostMap(const std::vector<HostPtr>& hosts);
HostPortNode getHostPortNodeMap(const std::vector<cluster_config::Host>& hosts);

// The node work of a request against the existing cluster; `io` asks before
// a pairing that cannot be optimal (default yes).
base::core::Result<NodeActions> GetNodeActions(base::io::API& io, const HostnameToHost& hosts,
                                               const ClusterConfig& existing, const ClusterConfig& requested);

// The create action of one requested node.
CreateNodeActionPtr makeCreateNodeAction(const cluster_config::Node& node,
                                         const std::optional<std::string>& root_password);

}  // namespace traskel::ops::setup_cluster
