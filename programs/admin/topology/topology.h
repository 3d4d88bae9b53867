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

namespace admin::cmd {

struct RemoveAggregatorOptions {
  // Host whose `dravikctl` removes the node; empty: the master aggregator's.
  std::string CtlHost;
  // When set, the node's host and port are looked up from its ID.
  util::PflagDravikID DravikID;
  // Cluster-addressable hostname and port of the node; port 0 = not given.
  std::string AggregatorHost;
  util::PflagPort Port;
};

struct RemoveLeafOptions {
  std::string CtlHost;
  util::PflagDravikID DravikID;
  std::string LeafHost;
  util::PflagPort Port;
  // Passed on to dravikctl: no automatic rebalance of the leaf's partitions.
  bool Force = false;
};

Command AddAggregator(traskel::config::Env& env);
Command AddLeaf(traskel::config::Env& env);
Command BootstrapAggregator(traskel::config::Env& env);
Command RemoveAggregator(traskel::config::Env& env);
Command RemoveLeaf(traskel::config::Env& env);

}  // namespace admin::cmd
