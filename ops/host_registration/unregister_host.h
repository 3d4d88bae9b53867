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

namespace io {
class API;
}
namespace traskel::cluster {
class Snapshot;
}
namespace traskel::config {
class HostState;
}

namespace traskel_config::lowlevel {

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
  io::API* Io = nullptr;
  traskel::cluster::Snapshot* Snapshot = nullptr;
  traskel::config::HostState* State = nullptr;
  util::ContextPtr Ctx;
  std::function<util::Error(const std::vector<traskel::system::HostPtr>& hosts)> Unregister;
};

// The plan and action over `parts`; nothing runs until the plan does. The
// plan fails with the snapshot's lookup error for an unknown or ambiguous
// Host, and is absent when no host is registered.
io::ActionWithPlan UnregisterHostActionWithPlan(HostRemoval parts, UnregisterHostOptions options);

// "plenk-traskel-config register-host" and the shell-quoted arguments that
// register `host` again.
std::string RegisterHostCommandLine(const traskel::system::Host& host);

}  // namespace traskel_config::lowlevel
