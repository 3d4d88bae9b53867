// Database snapshots over the tool environment.
#include "host_connector/connectors.h"
#include "io/manager.h"
#include "snapshot/snapshot.h"
#include "traskel/config/env/env.h"

namespace snapshot {

// Fills a ClusterAccess from the tool environment and leaves the work to the overload that takes
// one.
void TakeSnapshots(const util::ContextPtr& ctx, traskel::config::Env& env,
                   util::WarningTracker& tracker, std::string_view action, bool all,
                   const std::vector<std::string>& databases) {
  queries::ClusterAccess cluster;
  cluster.Snapshot = env.Snapshot.get();
  // Holds env by reference, so it may be called only while env lives. The level must be the number
  // of a Privilege, as the cast checks nothing.
  cluster.NewMasterConnector = [&env](const util::ContextPtr& c, int level) {
    return host_connector::NewMasterConnector(c, env,
                                              static_cast<traskel::config::privilege::Privilege>(level));
  };
  TakeSnapshots(ctx, *env.Io, cluster, tracker, action, all, databases);
}

}  // namespace snapshot
