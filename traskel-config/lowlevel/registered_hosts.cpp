/*
 * Changes the registered hosts by giving a state transaction a function from the current list to
 * the next one, so the result builds on the list the transaction supplies.
 */
#include "traskel-config/lowlevel/registered_hosts.h"

#include "traskel/config/state.h"
#include "util/string_set.h"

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
  util::StringSet names;
  // Hostnames decide the match, not pointers, so another object for the same host also counts. A
  // name that is not registered removes nothing.
  for (const HostPtr& host : hosts) names.Add(host->Hostname());
  return state.Transaction(
      [&names](const std::vector<HostPtr>& current) -> util::Result<std::vector<HostPtr>> {
        std::vector<HostPtr> kept;
        for (const HostPtr& host : current) {
          if (!names.Has(host->Hostname())) kept.push_back(host);
        }
        return kept;
      });
}

}  // namespace traskel_config::lowlevel
