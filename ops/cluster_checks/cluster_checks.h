// Checks that guard commands acting on the whole cluster: the master
// aggregator's view against the nodes found on the registered hosts, a
// minimum node-control API version on every host, and a minimum server
// version on every node.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/core/result.h"
#include "base/text/semver.h"
#include "fleet/system/host.h"
#include "host/privilege/privilege.h"
#include "model/cluster/snapshot.h"

namespace traskel::db::dravikctl::client {
class Client;
}

namespace traskel::ops::cluster_checks {

// What the checks take from the tool environment.
struct ClusterEnv {
  // The registered hosts, in the host state's order.
  std::vector<fleet::system::HostPtr> Hosts;
  // The process's cluster snapshot.
  model::cluster::Snapshot* Snapshot = nullptr;
  // A node-control client on a host raised to a privilege level (the host
  // connectors' ConnectPrivilegeClient).
  std::function<base::core::Result<std::shared_ptr<db::dravikctl::client::Client>>(
      const base::core::ContextPtr& ctx, const fleet::system::HostPtr& host, host::privilege::Privilege level)>
      ConnectPrivilegeClient;
};

// Empty when every node that the master aggregator knows (its aggregators
// and leaves) is listed on a registered host. Otherwise an error whose text
// is an outline naming the missing nodes as "<host>:<port> [<role>]", sorted.
// Needs node-control API 9 on every host first, failing with
// ErrDravikctlAPIVersionNotSupported before any listing.
base::core::Error CheckMAClusterView(const base::core::ContextPtr& ctx, const ClusterEnv& env);

// ErrDravikctlAPIVersionNotSupported at the first host (in host-state order)
// whose dravikctl reports an API version below `min`.
base::core::Error RequireMinDravikctlAPIVersion(const base::core::ContextPtr& ctx, const ClusterEnv& env, uint64_t min);

// Whether every node's server version reaches `min`. A failed listing
// answers false without an error; a version that does not parse answers
// with its error.
base::core::Result<bool> RequireMinNodeDravikVersion(const base::core::ContextPtr& ctx, const ClusterEnv& env,
                                                     const base::text::SemVer& min);

}  // namespace traskel::ops::cluster_checks
