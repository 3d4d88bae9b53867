/*
 * Reads the running cluster through dravikctl and the host registry into a ClusterConfig that a
 * set-up request can be compared with. GetClusterConfig walks the registered hosts, copies each
 * one's settings with getHostConfig, then describes the nodes that GetNodesPerHost listed there.
 * The same node map goes on to CheckHighAvailability, which needs it to find the master.
 * GetDravikServerVersion opens connections of its own, after the nodes are described.
 */
#include "ops/setup_cluster/current_cluster.h"

#include <fmt/format.h>

#include "base/io/manager.h"
#include "db/dravikctl/client/client.h"
#include "fleet/pkg/tar/package_db.h"
#include "fleet/system/dravikctl_config.h"
#include "host/privilege/privilege.h"
#include "model/env/env.h"
#include "model/host_selection/connectors.h"
#include "ops/setup_cluster/execute.h"

namespace traskel::ops::setup_cluster {

namespace privilege = host::privilege;

cluster_config::Host getHostConfig(const fleet::system::Host& host) {
  cluster_config::Host out;
  out.Hostname = host.Hostname();
  out.Localhost = host.IsLocal();
  out.DravikctlPath = host.DravikctlPath();
  out.DravikctlConfigPath = host.DravikctlConfigPath();
  out.TarInstallDir = host.TarInstallDir();
  out.TarInstallState = host.TarInstallState();
  if (const auto* c = host.Credentials()) out.SSH = {c->Username, c->Host, c->Port, c->IdentityFile};
  return out;
}

base::core::Result<ClusterConfig> GetClusterConfig(const base::core::ContextPtr& ctx, Env& env, bool quiet) {
  auto per_host = GetNodesPerHost(ctx, env);
  ClusterConfig out;
  for (const auto& host : env.State->Read()) {
    cluster_config::Host h = getHostConfig(*host);
    // A host without nodes has no entry in the map, so this may be end(); it is looked at only
    // once the client has connected.
    auto nodes = per_host.find(host);
    auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, host, privilege::GroupDravik);
    if (!client.ok()) {
      const base::core::Error& err = client.error();
      bool quiet_cause =
          err.As<fleet::system::ErrDravikctlNotInstalled>() != nullptr || err.Is(fleet::pkg::tar::ErrNoCurrentPackage);
      if (!quiet_cause) {
        env.Io->Fail(fmt::format("Failed to connnect to host {}: {}", host->Hostname(), err.Message())).Ignore();
      }
      // The host is still described, with its registered values and no
      // nodes; its failure line says why.
      out.Hosts.push_back(std::move(h));
      continue;
    }
    if (nodes != per_host.end()) {
      for (const auto& n : nodes->second) {
        db::dravikctl::client::DescribeNodeArgs args;
        args.DravikID = n.DravikID;
        auto d = (*client)->DescribeNode(ctx, args);
        // One node that cannot be described ends the whole read with its error; the hosts gathered
        // so far are dropped.
        if (!d.ok()) return d.error();
        cluster_config::Node node;
        node.DravikID = d->DravikID;
        node.Role = d->Role;
        node.AvailabilityGroup = d->AvailabilityGroup;
        node.Config.ConfigPath = d->DravikConfig;
        node.Config.DataDir = d->Datadir;
        node.Config.PlancacheDir = d->Plancachedir;
        node.Config.TracelogsDir = d->Tracelogsdir;
        node.Config.AuditlogsDir = d->Auditlogsdir;
        node.Config.Port = d->Port;
        node.Config.BindAddress = d->BindAddress;
        if (d->Config) {
          auto it = d->Config->find("ssl_fips_mode");
          if (it != d->Config->end()) node.Config.SslFipsMode = it->second;
        }
        // True only for a reported false. A node that reports nothing counts as restarting by
        // itself: unset gives false, true gives false, false gives true.
        node.Config.DisableAutoRestart = d->AutoRestartEnabled.has_value() && !*d->AutoRestartEnabled;
        h.Nodes.push_back(std::move(node));
      }
    }
    out.Hosts.push_back(std::move(h));
  }
  // A failed check, such as one on a cluster with no master yet, does not fail the read:
  // HighAvailability keeps its default.
  auto ha = CheckHighAvailability(ctx, env, per_host);
  if (ha.ok()) {
    out.HighAvailability = *ha;
  } else if (!quiet) {
    env.Io->Fail(ha.error().Message()).Ignore();
  }
  out.DravikServerVersion = GetDravikServerVersion(ctx, env);
  return out;
}

std::string GetDravikServerVersion(const base::core::ContextPtr& ctx, Env& env) {
  for (const auto& host : env.State->Read()) {
    auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, host, privilege::GroupDravik);
    // Hosts that fail to connect or to answer are passed over. If the first is down and the second
    // reports 8.1, the result is 8.1, whatever the third runs.
    if (!client.ok()) continue;
    auto v = (*client)->Version(ctx);
    if (v.ok()) return v->Version;
  }
  return "";
}

base::core::Result<bool> CheckHighAvailability(
    const base::core::ContextPtr& ctx, Env& env,
    const std::map<HostPtr, std::vector<model::cluster::Node>>& nodes_per_host) {
  HostPtr host;
  std::string id;
  for (const auto& [h, nodes] : nodes_per_host) {
    for (const auto& n : nodes) {
      if (n.Role == db::dravik::Role::Master) {
        host = h;
        id = n.DravikID;
      }
    }
  }
  if (!host) return base::core::MakeError("cannot get High Availability status: No MA found in the cluster");
  constexpr std::string_view kWrap = "unable to determine if High Availability is enabled from pre-existing setup";
  auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, host, privilege::GroupDravik);
  if (!client.ok()) return base::core::Wrap(client.error(), kWrap);
  db::dravikctl::client::QueryArgs q;
  q.DravikID = id;
  q.SQL = fmt::format("SHOW VARIABLES LIKE '{}'", "redundancy_level");
  auto rows = (*client)->Query(ctx, q);
  if (!rows.ok()) return base::core::Wrap(rows.error(), kWrap);
  // A variable the server does not list means no high availability, not an error. The value is
  // compared as text: "2" gives true, while "1" or a row without a Value column gives false.
  if (rows->Rows.empty()) return false;
  auto it = rows->Rows[0].find("Value");
  return it != rows->Rows[0].end() && it->second == "2";
}

}  // namespace traskel::ops::setup_cluster
