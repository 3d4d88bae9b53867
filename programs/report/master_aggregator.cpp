/*
 * Looks up hosts and opens connections to them, for callers that need the master or another
 * registered host. The master path runs lookup, connection and connector in that order and stops
 * at the first failure, so a caller gets a complete MasterAggregator or an error. Both ways of
 * reaching a host go through ConnectionTo.
 */
#include "programs/report/master_aggregator.h"

#include "base/core/error.h"
#include "base/io/api.h"
#include "host/privilege/privilege.h"
#include "model/host_selection/connectors.h"

namespace traskel::programs::report {

base::core::Result<MasterAggregator> ReachMasterAggregator(model::env::Env& env, std::string_view no_connection) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  base::io::API& io = *env.Io;
  // Each path below ends this spinner with Fail or Succeed. Terminal errors are ignored, so they
  // cannot change the result.
  io.Spin("Connecting to the Master Aggregator").Ignore();
  base::core::Result<fleet::system::HostPtr> host = env.Snapshot->LookupHostByMaster(ctx);
  if (!host.ok()) {
    io.Fail("Cannot find a Master Aggregator").Ignore();
    return host.error();
  }
  base::core::Result<host::connection::ConnectionPtr> connection = ConnectionTo(ctx, env, *host);
  if (!connection.ok()) {
    io.Fail(std::string(no_connection)).Ignore();
    return connection.error();
  }
  // Built from the environment, not from the connection obtained above.
  base::core::Result<db::dravikctl::client::NodeConnector> connector =
      model::host_selection::NewMasterConnector(ctx, env, host::privilege::GroupDravik);
  if (!connector.ok()) {
    io.Fail("Cannot connect to the Master Aggregator").Ignore();
    return connector.error();
  }
  io.Succeed("Connected to the Master Aggregator").Ignore();
  return MasterAggregator{*host, *connection, *connector};
}

base::core::Result<host::connection::ConnectionPtr> ConnectionTo(const base::core::ContextPtr& ctx,
                                                                 model::env::Env& env,
                                                                 const fleet::system::HostPtr& host) {
  // Connection() is asked just after Connect succeeds; a connect error is returned as it is.
  if (base::core::Error err = env.ConnectionManager->Connect(ctx, host)) return err;
  return env.ConnectionManager->Connection(host);
}

base::core::Result<host::connection::ConnectionPtr> ConnectionToRegistered(const base::core::ContextPtr& ctx,
                                                                           model::env::Env& env,
                                                                           const std::string& name) {
  for (const fleet::system::HostPtr& h : env.State->Read()) {
    // Takes the first exact match, so "db1" does not find a host registered as "db1.local".
    if (h->Hostname() == name) return ConnectionTo(ctx, env, h);
  }
  return base::core::Errorf("host {} is not registered", name);
}

}  // namespace traskel::programs::report
