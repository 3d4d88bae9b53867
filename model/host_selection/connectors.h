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

namespace traskel::host_selection {

// A client on `host` at `level`; sudo passwords are asked with the I/O
// manager's password prompt. Only explicit paths and a tar install
// directory's package list decide the paths (else the plain `dravikctl` and
// no configuration flag). A resolution failure reads "could not resolve
// dravikctl paths: <cause>"; connection and escalation errors come back as
// they are.
util::Result<std::shared_ptr<dravikctl::client::Client>> ConnectPrivilegeClient(
    const util::ContextPtr& ctx, traskel::config::Env& env, const traskel::system::HostPtr& host,
    traskel::config::privilege::Privilege level);

// The node's host at level 1 (the dravikctl group). "failed to connect to
// host <hostname>: <cause>".
util::Result<dravikctl::client::NodeConnector> NewNodeConnector(const util::ContextPtr& ctx, traskel::config::Env& env,
                                                                const traskel::cluster::Node& node);

// The master aggregator's host at `level`. Fails with "failed to find host
// with master: <cause>", "no master aggregator found in this cluster", "found
// several master aggregators in this cluster" or "failed to connect to host
// <hostname>: <cause>". Uses the cluster snapshot, which has no lock: make
// master connectors from one thread at a time.
util::Result<dravikctl::client::NodeConnector> NewMasterConnector(const util::ContextPtr& ctx,
                                                                  traskel::config::Env& env,
                                                                  traskel::config::privilege::Privilege level);

// The environment's cluster as the statement library and the database
// snapshots reach it: its snapshot, master and node connectors as above.
// `env` must outlive the result.
queries::ClusterAccess ClusterAccessOf(traskel::config::Env& env);

}  // namespace traskel::host_selection
