// What the statements that reach several nodes take from the tool
// environment: the cluster snapshot and the two ways to a node connector
// (model::host_selection::ClusterAccessOf makes them from the environment).
#pragma once

#include <functional>

#include "base/core/context.h"
#include "base/core/result.h"
#include "db/dravikctl/client/node_connector.h"
#include "host/privilege/privilege.h"
#include "model/cluster/snapshot.h"

namespace traskel::model::queries {

struct ClusterAccess {
  // The process's cluster snapshot; used from the calling thread only.
  cluster::Snapshot* Snapshot = nullptr;
  // A connector to the master aggregator at a privilege level.
  std::function<base::core::Result<db::dravikctl::client::NodeConnector>(const base::core::ContextPtr& ctx,
                                                                         host::privilege::Privilege level)>
      NewMasterConnector;
  // A connector to a node, at GroupDravik on its host.
  std::function<base::core::Result<db::dravikctl::client::NodeConnector>(const base::core::ContextPtr& ctx,
                                                                         const cluster::Node& node)>
      NewNodeConnector;
};

}  // namespace traskel::model::queries
