/*
 * Both changes compute the next list from the one the transaction hands to the callback, so a list
 * read earlier by the caller is never written back.
 */
#include "ops/host_registration/registered_hosts.h"

#include <unordered_set>

#include "model/config/state.h"

namespace traskel::ops::host_registration {

using fleet::system::HostPtr;

base::core::Error AppendRegisteredHost(model::config::HostState& state, HostPtr host) {
  return state.Transaction([&host](const std::vector<HostPtr>& hosts) -> base::core::Result<std::vector<HostPtr>> {
    std::vector<HostPtr> next = hosts;
    next.push_back(host);
    return next;
  });
}

base::core::Error RemoveRegisteredHosts(model::config::HostState& state, const std::vector<HostPtr>& hosts) {
  // Identities that match no registered host are ignored without an error, and duplicates in hosts
  // collapse in the set.
  std::unordered_set<fleet::system::HostID> ids;
  for (const HostPtr& host : hosts) ids.insert(host->ID());
  return state.Transaction([&ids](const std::vector<HostPtr>& current) -> base::core::Result<std::vector<HostPtr>> {
    std::vector<HostPtr> kept;
    for (const HostPtr& host : current) {
      // Each registered host with a listed identity goes, wherever it stands.
      if (!ids.contains(host->ID())) kept.push_back(host);
    }
    return kept;
  });
}

}  // namespace traskel::ops::host_registration
