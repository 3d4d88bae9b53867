// The two changes of the registered-host list, each one state transaction.
#pragma once

#include <vector>

#include "traskel/system/host.h"
#include "util/core/error.h"

namespace traskel::config {
class HostState;
}

namespace traskel_config::lowlevel {

// Appends `host` at the end of the registered hosts.
util::Error AppendRegisteredHost(traskel::config::HostState& state, traskel::system::HostPtr host);

// Keeps, in their order, the registered hosts whose hostname is none of the
// hostnames of `hosts`: every host with such a hostname goes, also when
// several share it.
util::Error RemoveRegisteredHosts(traskel::config::HostState& state,
                                  const std::vector<traskel::system::HostPtr>& hosts);

}  // namespace traskel_config::lowlevel
