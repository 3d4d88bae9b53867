// Removing hosts from the registered-host list, as an action with a plan:
// the plan finds the hosts and shows each with the number of nodes on it,
// the action removes exactly those hosts from the host state file and (unless
// asked not to) prints the command lines that register them again. Nothing on
// the hosts changes; only the node count may list the nodes of a host.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/io/action_with_plan.h"
#include "fleet/system/host.h"

namespace traskel::base::io {
class API;
}
namespace traskel::model::cluster {
class Snapshot;
}
namespace traskel::model::config {
class HostState;
}

namespace traskel::ops::host_registration {

struct UnregisterHostOptions {
  // The hostname of the one host to remove; empty: every registered host.
  std::string Host;
  // Set together with an empty Host; the plan goes by Host alone.
  bool All = false;
  // No re-register lines after the removal.
  bool HideUndoActionHelp = false;
};

// What the removal needs of the tool environment: the I/O manager, the
// cluster snapshot (host lookup, node counts), the registered hosts, the
// context of the node listings, and the removal itself.
struct HostRemoval {
  base::io::API* Io = nullptr;
  model::cluster::Snapshot* Snapshot = nullptr;
  model::config::HostState* State = nullptr;
  base::core::ContextPtr Ctx;
  std::function<base::core::Error(const std::vector<fleet::system::HostPtr>& hosts)> Unregister;
};

// The plan and action over `parts`; nothing runs until the plan does. The
// plan fails with the snapshot's lookup error for an unknown or ambiguous
// Host, and is absent when no host is registered.
base::io::ActionWithPlan UnregisterHostActionWithPlan(HostRemoval parts, UnregisterHostOptions options);

// "plenk-traskel-config register-host" and the shell-quoted arguments that
// register `host` again.
std::string RegisterHostCommandLine(const fleet::system::Host& host);

}  // namespace traskel::ops::host_registration
