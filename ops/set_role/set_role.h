// Giving a node a role in the cluster: a child aggregator or a leaf joins
// through `dravikctl` on the master aggregator's host (`add-aggregator`,
// `add-leaf` with the node's cluster-addressable host and port); a master
// aggregator of a new cluster is bootstrapped by `dravikctl` on the node's own
// host. Each operation shows its own plan, asks its own confirmation and
// prints its own outcome; callers only pass the error on. Nothing here is
// rolled back: a caller that wants a rollback does its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/flags/numbers.h"
#include "base/flags/text.h"
#include "fleet/system/host.h"
#include "model/env/env.h"

namespace traskel::ops::set_role {

// What add-aggregator and add-leaf take alike; each adds the hostname of the
// node it adds.
struct AddNodeOptions {
  // Host whose `dravikctl` adds the node; empty: the master aggregator's.
  std::string CtlHost;
  // When set, the node's host and port are looked up from its ID.
  base::flags::PflagDravikID DravikID;
  base::flags::PflagPort Port;
  // Database user of the master's connection to the node.
  std::string User;
  base::flags::PflagRequiredString Password;
  bool SkipVersionCheck = false;
  bool SkipValidateEnv = false;
};

struct AddAggregatorOptions : AddNodeOptions {
  // Cluster-addressable hostname of the node.
  std::string AggregatorHost;
};

struct AddLeafOptions : AddNodeOptions {
  std::string LeafHost;
  int64_t AvailabilityGroup = 0;
};

struct BootstrapAggregatorOptions {
  // Host whose `dravikctl` bootstraps; empty: the node's host.
  std::string CtlHost;
  base::flags::PflagDravikID DravikID;
  // Continue although the cluster already has a master aggregator.
  bool Force = false;
};

// Options are taken by value: an operation fills in only its own copy.
base::core::Error RunAddAggregator(model::env::Env& env, AddAggregatorOptions options);
base::core::Error RunAddLeaf(model::env::Env& env, AddLeafOptions options);
base::core::Error RunBootstrapAggregator(model::env::Env& env, BootstrapAggregatorOptions options);

// The node's root password as `dravikctl` on `host` stores it, decrypted
// with the host's key.
base::core::Result<std::string> GetNodeRootPassword(const base::core::ContextPtr& ctx, model::env::Env& env,
                                                    const fleet::system::HostPtr& host, const std::string& dravik_id);

// The registered host of that name when `hostname` is given, else the host
// of the one node whose ID starts with `dravik_id`.
base::core::Result<fleet::system::HostPtr> GetHostByNameOrDravikID(model::env::Env& env, const std::string& hostname,
                                                                   const std::string& dravik_id);

}  // namespace traskel::ops::set_role
