// The commands that change the cluster's topology: add-aggregator and
// add-leaf (an existing node joins through the master aggregator),
// bootstrap-aggregator (a node becomes the master of a new cluster), and
// remove-aggregator and remove-leaf (a node leaves; it is neither stopped nor
// deleted).
#pragma once

#include <string>

#include "base/flags/numbers.h"
#include "base/flags/text.h"
#include "cli/root.h"
#include "model/env/env.h"
#include "programs/admin/shape.h"

namespace traskel::programs::admin::topology {

struct RemoveAggregatorOptions {
  // Host whose `dravikctl` removes the node; empty: the master aggregator's.
  std::string CtlHost;
  // When set, the node's host and port are looked up from its ID.
  base::flags::PflagDravikID DravikID;
  // Cluster-addressable hostname and port of the node; port 0 = not given.
  std::string AggregatorHost;
  base::flags::PflagPort Port;
};

struct RemoveLeafOptions {
  std::string CtlHost;
  base::flags::PflagDravikID DravikID;
  std::string LeafHost;
  base::flags::PflagPort Port;
  // Passed on to dravikctl: no automatic rebalance of the leaf's partitions.
  bool Force = false;
};

Command AddAggregator(model::env::Env& env);
Command AddLeaf(model::env::Env& env);
Command BootstrapAggregator(model::env::Env& env);
Command RemoveAggregator(model::env::Env& env);
Command RemoveLeaf(model::env::Env& env);

}  // namespace traskel::programs::admin::topology
