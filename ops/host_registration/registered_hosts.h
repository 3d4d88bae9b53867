// The two changes of the registered-host list, each one state transaction.
#pragma once

#include <vector>

#include "base/core/error.h"
#include "fleet/system/host.h"

namespace traskel::config {
class HostState;
}

namespace traskel_config::lowlevel {

// Appends `host` at the end of the registered hosts.
util::Error AppendRegisteredHost(traskel::config::HostState& state, traskel::system::HostPtr host);

// Keeps, in their order, the registered hosts whose identity is none of the
// identities of `hosts`: a host of the same name on another port, registered
// since `hosts` were chosen, stays.
util::Error RemoveRegisteredHosts(traskel::config::HostState& state,
                                  const std::vector<traskel::system::HostPtr>& hosts);

}  // namespace traskel_config::lowlevel
