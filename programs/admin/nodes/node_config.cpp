/*
 * Groups node IDs by host with a linear search on the host's ID, so two objects for one host share
 * a single entry.
 */
#include "programs/admin/nodes/node_config.h"

#include <utility>

namespace traskel::programs::admin::nodes {

void AddNodeToUpdate(NodesToUpdate& nodes, const fleet::system::HostPtr& host, std::string dravik_id) {
  for (HostNodeIDs& entry : nodes) {
    if (entry.Host->ID() == host->ID()) {
      entry.DravikIDs.push_back(std::move(dravik_id));
      return;
    }
  }
  nodes.push_back(HostNodeIDs{host, {std::move(dravik_id)}});
}

}  // namespace traskel::programs::admin::nodes
