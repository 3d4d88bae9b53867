// The two changes of the registered-host list, each one state transaction.
#pragma once

#include <vector>

#include "base/core/error.h"
#include "fleet/system/host.h"

namespace traskel::model::config {
class HostState;
}

namespace traskel::ops::host_registration {

// Appends `host` at the end of the registered hosts.
base::core::Error AppendRegisteredHost(model::config::HostState& state, fleet::system::HostPtr host);

// Keeps, in their order, the registered hosts whose identity is none of the
// identities of `hosts`: a host of the same name on another port, registered
// since `hosts` were chosen, stays.
base::core::Error RemoveRegisteredHosts(model::config::HostState& state,
                                        const std::vector<fleet::system::HostPtr>& hosts);

}  // namespace traskel::ops::host_registration
