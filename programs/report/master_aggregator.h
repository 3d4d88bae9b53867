// How plenk-report's calibrate commands reach the cluster: the master
// aggregator's host, a connection to it and its node connector, each
// step's failure said on the terminal; and connections to the other
// registered hosts by name.
#pragma once

#include <string>
#include <string_view>

#include "base/core/context.h"
#include "base/core/result.h"
#include "db/dravikctl/client/node_connector.h"
#include "fleet/system/host.h"
#include "host/connection/connection.h"
#include "model/env/env.h"

namespace traskel::programs::report {

struct MasterAggregator {
  fleet::system::HostPtr host;
  host::connection::ConnectionPtr connection;
  db::dravikctl::client::NodeConnector connector;
};

// Spins "Connecting to the Master Aggregator", then finds the master's host
// through the cluster snapshot, connects it, and builds its node connector
// at the dravik group's privilege. A failing step prints its failure line
// and gives its error: "Cannot find a Master Aggregator", `no_connection`
// (the connection to the host), "Cannot connect to the Master Aggregator"
// (the connector). Reached, it prints "Connected to the Master Aggregator".
base::core::Result<MasterAggregator> ReachMasterAggregator(model::env::Env& env, std::string_view no_connection);

// The connection manager's connection to `host`, connected first.
base::core::Result<host::connection::ConnectionPtr> ConnectionTo(const base::core::ContextPtr& ctx,
                                                                 model::env::Env& env,
                                                                 const fleet::system::HostPtr& host);

// ConnectionTo the registered host named `name`; an error that names it
// when the state has no such host.
base::core::Result<host::connection::ConnectionPtr> ConnectionToRegistered(const base::core::ContextPtr& ctx,
                                                                           model::env::Env& env,
                                                                           const std::string& name);

}  // namespace traskel::programs::report
