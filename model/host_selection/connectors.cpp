#include "model/host_selection/connectors.h"

#include "base/io/api.h"
#include "db/dravik/node_enums.h"
#include "fleet/connection_manager/at_privilege.h"
#include "fleet/system/dravikctl_config.h"

namespace traskel::host_selection {

namespace cm = traskel::config::connection_manager;

util::Result<std::shared_ptr<dravikctl::client::Client>> ConnectPrivilegeClient(
    const util::ContextPtr& ctx, traskel::config::Env& env, const traskel::system::HostPtr& host,
    traskel::config::privilege::Privilege level) {
  cm::ConnectionManager& manager = *env.ConnectionManager;
  if (util::Error err = cm::ConnectAtPrivilege(ctx, manager, *env.Io, host, {level})) return err;
  io::API* io = env.Io.get();
  util::Result<traskel::system::connection::ConnectionPtr> conn = manager.Connection(host);
  if (!conn.ok()) return conn.error();

  util::Result<dravikctl::client::Config> config =
      traskel::system::DravikctlConfig(ctx, **conn, host, io, /*resolve_non_tar=*/false);
  if (!config.ok()) return util::Wrap(config.error(), "could not resolve dravikctl paths");
  return std::make_shared<dravikctl::client::Client>(dravikctl::client::New(**conn, *config));
}

util::Result<dravikctl::client::NodeConnector> NewNodeConnector(const util::ContextPtr& ctx, traskel::config::Env& env,
                                                                const traskel::cluster::Node& node) {
  auto client =
      ConnectPrivilegeClient(ctx, env, node.Host, traskel::config::privilege::GroupDravik);
  if (!client.ok()) {
    return util::Wrapf(client.error(), "failed to connect to host {}", node.Host->Hostname());
  }
  return dravikctl::client::NodeConnector{node.DravikID, *client};
}

util::Result<dravikctl::client::NodeConnector> NewMasterConnector(const util::ContextPtr& ctx,
                                                                  traskel::config::Env& env,
                                                                  traskel::config::privilege::Privilege level) {
  util::Result<traskel::system::HostPtr> host = env.Snapshot->LookupHostByMaster(ctx);
  if (!host.ok()) return util::Wrap(host.error(), "failed to find host with master");

  // The connection needs the master's host alone: a host that cannot be
  // listed (one that stopped answering, say) keeps no statement from the
  // master, and its nodes are left out of the check for a second master.
  std::vector<traskel::cluster::Node> nodes;
  if (util::Error err = env.Snapshot->ListNodesAllHosts(ctx, &nodes)) {
    if (!env.Snapshot->ListNodesOnHost(ctx, *host).ok()) return err;
    env.Io->Logf("Connecting to the master aggregator on host {} without the hosts that could not be listed: {}",
                 (*host)->Hostname(), err.Message());
  }
  const traskel::cluster::Node* master = nullptr;
  for (const traskel::cluster::Node& node : nodes) {
    if (node.Role != dravik::Role::Master) continue;
    if (master != nullptr) return util::MakeError("found several master aggregators in this cluster");
    master = &node;
  }
  if (master == nullptr) return util::MakeError("no master aggregator found in this cluster");

  auto client = ConnectPrivilegeClient(ctx, env, *host, level);
  if (!client.ok()) {
    return util::Wrapf(client.error(), "failed to connect to host {}", (*host)->Hostname());
  }
  return dravikctl::client::NodeConnector{master->DravikID, *client};
}

queries::ClusterAccess ClusterAccessOf(traskel::config::Env& env) {
  queries::ClusterAccess access;
  access.Snapshot = env.Snapshot.get();
  access.NewMasterConnector = [&env](const util::ContextPtr& ctx, traskel::config::privilege::Privilege level) {
    return NewMasterConnector(ctx, env, level);
  };
  access.NewNodeConnector = [&env](const util::ContextPtr& ctx, const traskel::cluster::Node& node) {
    return NewNodeConnector(ctx, env, node);
  };
  return access;
}

}  // namespace traskel::host_selection
