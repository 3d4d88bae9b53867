/*
 * Builds clients for `dravikctl` on cluster hosts and pairs them with the ID of the node to
 * address. Both connectors go through the same path of escalating, fetching the connection and
 * resolving the program's paths; they differ in how the node is found. A node connector is given
 * its node, while the master connector searches the cluster snapshot and insists on exactly one
 * master. The last function wraps both as callbacks for code that should not handle the
 * environment itself.
 */
#include "model/host_selection/connectors.h"

#include "base/io/api.h"
#include "db/dravik/node_enums.h"
#include "fleet/connection_manager/at_privilege.h"
#include "fleet/system/dravikctl_config.h"

namespace traskel::model::host_selection {

namespace cm = fleet::connection_manager;

base::core::Result<std::shared_ptr<db::dravikctl::client::Client>> ConnectPrivilegeClient(
    const base::core::ContextPtr& ctx, env::Env& env, const fleet::system::HostPtr& host,
    host::privilege::Privilege level) {
  cm::ConnectionManager& manager = *env.ConnectionManager;
  // Has to come first: it brings the host to the wanted privilege, and the manager is asked for
  // the connection only afterwards.
  if (base::core::Error err = cm::ConnectAtPrivilege(ctx, manager, *env.Io, host, {level})) return err;
  base::io::API* io = env.Io.get();
  base::core::Result<host::connection::ConnectionPtr> conn = manager.Connection(host);
  if (!conn.ok()) return conn.error();

  base::core::Result<db::dravikctl::client::Config> config =
      fleet::system::DravikctlConfig(ctx, **conn, host, io, /*resolve_non_tar=*/false);
  // Only path resolution gets a prefix here. Callers add the host's name around whatever comes
  // back, so a tar host without a package list reads "failed to connect to host h1: could not
  // resolve dravikctl paths: ...".
  if (!config.ok()) return base::core::Wrap(config.error(), "could not resolve dravikctl paths");
  return std::make_shared<db::dravikctl::client::Client>(db::dravikctl::client::New(**conn, *config));
}

base::core::Result<db::dravikctl::client::NodeConnector> NewNodeConnector(const base::core::ContextPtr& ctx,
                                                                          env::Env& env, const cluster::Node& node) {
  auto client = ConnectPrivilegeClient(ctx, env, node.Host, host::privilege::GroupDravik);
  if (!client.ok()) {
    return base::core::Wrapf(client.error(), "failed to connect to host {}", node.Host->Hostname());
  }
  return db::dravikctl::client::NodeConnector{node.DravikID, *client};
}

base::core::Result<db::dravikctl::client::NodeConnector> NewMasterConnector(const base::core::ContextPtr& ctx,
                                                                            env::Env& env,
                                                                            host::privilege::Privilege level) {
  base::core::Result<fleet::system::HostPtr> host = env.Snapshot->LookupHostByMaster(ctx);
  if (!host.ok()) return base::core::Wrap(host.error(), "failed to find host with master");

  // The connection needs the master's host alone: a host that cannot be
  // listed (one that stopped answering, say) keeps no statement from the
  // master, and its nodes are left out of the check for a second master.
  std::vector<cluster::Node> nodes;
  if (base::core::Error err = env.Snapshot->ListNodesAllHosts(ctx, &nodes)) {
    // Some host failed to list. If the master's own host lists, the failure lies elsewhere and the
    // nodes gathered so far are used; if not, the first error is returned, since it covers the
    // whole listing.
    if (!env.Snapshot->ListNodesOnHost(ctx, *host).ok()) return err;
    env.Io->Logf("Connecting to the master aggregator on host {} without the hosts that could not be listed: {}",
                 (*host)->Hostname(), err.Message());
  }
  // Points into `nodes`, which must not change from here on.
  const cluster::Node* master = nullptr;
  for (const cluster::Node& node : nodes) {
    if (node.Role != db::dravik::Role::Master) continue;
    // Going on past the first match is what reveals a second master; picking either one could send
    // statements to the wrong node.
    if (master != nullptr) return base::core::MakeError("found several master aggregators in this cluster");
    master = &node;
  }
  if (master == nullptr) return base::core::MakeError("no master aggregator found in this cluster");

  // The host is escalated only once a single master is known, so a failed search does not get as
  // far as a password prompt for `level`.
  auto client = ConnectPrivilegeClient(ctx, env, *host, level);
  if (!client.ok()) {
    return base::core::Wrapf(client.error(), "failed to connect to host {}", (*host)->Hostname());
  }
  return db::dravikctl::client::NodeConnector{master->DravikID, *client};
}

// The snapshot pointer is taken now, while the callbacks read `env` at each call. Replacing the
// environment's snapshot afterwards would leave the two looking at different ones, so a new access
// has to be made then.
queries::ClusterAccess ClusterAccessOf(env::Env& env) {
  queries::ClusterAccess access;
  access.Snapshot = env.Snapshot.get();
  // Nothing is kept between calls: each one looks up the master again through the snapshot and
  // builds a new client.
  access.NewMasterConnector = [&env](const base::core::ContextPtr& ctx, host::privilege::Privilege level) {
    return NewMasterConnector(ctx, env, level);
  };
  access.NewNodeConnector = [&env](const base::core::ContextPtr& ctx, const cluster::Node& node) {
    return NewNodeConnector(ctx, env, node);
  };
  return access;
}

}  // namespace traskel::model::host_selection
