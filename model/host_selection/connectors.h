// The road from a command to `dravikctl` on a host: connect the host (its SSH
// master for a remote host), escalate it to the privilege a step needs, take
// its connection, resolve where `dravikctl` and its configuration file are,
// and build the node-control client. Node and master connectors add the node
// that their statements address.
#pragma once

#include <memory>

#include "base/core/context.h"
#include "base/core/result.h"
#include "db/dravikctl/client/client.h"
#include "db/dravikctl/client/node_connector.h"
#include "fleet/system/host.h"
#include "host/privilege/privilege.h"
#include "model/cluster/snapshot.h"
#include "model/env/env.h"
#include "model/queries/cluster_access.h"

namespace traskel::model::host_selection {

// A client on `host` at `level`; sudo passwords are asked with the I/O
// manager's password prompt. Only explicit paths and a tar install
// directory's package list decide the paths (else the plain `dravikctl` and
// no configuration flag). A resolution failure reads "could not resolve
// dravikctl paths: <cause>"; connection and escalation errors come back as
// they are.
base::core::Result<std::shared_ptr<db::dravikctl::client::Client>> ConnectPrivilegeClient(
    const base::core::ContextPtr& ctx, env::Env& env, const fleet::system::HostPtr& host,
    host::privilege::Privilege level);

// The node's host at level 1 (the dravikctl group). "failed to connect to
// host <hostname>: <cause>".
base::core::Result<db::dravikctl::client::NodeConnector> NewNodeConnector(const base::core::ContextPtr& ctx,
                                                                          env::Env& env, const cluster::Node& node);

// The master aggregator's host at `level`. Fails with "failed to find host
// with master: <cause>", "no master aggregator found in this cluster", "found
// several master aggregators in this cluster" or "failed to connect to host
// <hostname>: <cause>". Uses the cluster snapshot, which has no lock: make
// master connectors from one thread at a time.
base::core::Result<db::dravikctl::client::NodeConnector> NewMasterConnector(const base::core::ContextPtr& ctx,
                                                                            env::Env& env,
                                                                            host::privilege::Privilege level);

// The environment's cluster as the statement library and the database
// snapshots reach it: its snapshot, master and node connectors as above.
// `env` must outlive the result.
queries::ClusterAccess ClusterAccessOf(env::Env& env);

}  // namespace traskel::model::host_selection
