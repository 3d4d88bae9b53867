#include "ops/host_registration/registered_hosts.h"

#include <unordered_set>

#include "model/config/state.h"

namespace traskel_config::lowlevel {

using traskel::system::HostPtr;

util::Error AppendRegisteredHost(traskel::config::HostState& state, HostPtr host) {
  return state.Transaction(
      [&host](const std::vector<HostPtr>& hosts) -> util::Result<std::vector<HostPtr>> {
        std::vector<HostPtr> next = hosts;
        next.push_back(host);
        return next;
      });
}

util::Error RemoveRegisteredHosts(traskel::config::HostState& state,
                                  const std::vector<HostPtr>& hosts) {
  std::unordered_set<traskel::system::HostID> ids;
  for (const HostPtr& host : hosts) ids.insert(host->ID());
  return state.Transaction(
      [&ids](const std::vector<HostPtr>& current) -> util::Result<std::vector<HostPtr>> {
        std::vector<HostPtr> kept;
        for (const HostPtr& host : current) {
          if (!ids.contains(host->ID())) kept.push_back(host);
        }
        return kept;
      });
}

}  // namespace traskel_config::lowlevel
