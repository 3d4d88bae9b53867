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

namespace deploy::setup_cluster {

namespace privilege = traskel::config::privilege;

config::Host getHostConfig(const traskel::system::Host& host) {
  config::Host out;
  out.Hostname = host.Hostname();
  out.Localhost = host.IsLocal();
  out.DravikctlPath = host.DravikctlPath();
  out.DravikctlConfigPath = host.DravikctlConfigPath();
  out.TarInstallDir = host.TarInstallDir();
  out.TarInstallState = host.TarInstallState();
  if (const auto* c = host.Credentials()) out.SSH = {c->Username, c->Host, c->Port, c->IdentityFile};
  return out;
}

util::Result<ClusterConfig> GetClusterConfig(const util::ContextPtr& ctx, Env& env, bool quiet) {
  auto per_host = GetNodesPerHost(ctx, env);
  ClusterConfig out;
  for (const auto& host : env.State->Read()) {
    config::Host h = getHostConfig(*host);
    auto nodes = per_host.find(host);
    auto client = traskel::host_selection::ConnectPrivilegeClient(ctx, env, host, privilege::GroupDravik);
    if (!client.ok()) {
      const util::Error& err = client.error();
      bool quiet_cause = err.As<traskel::system::ErrDravikctlNotInstalled>() != nullptr ||
                         err.Is(traskel::system::pkg::tar::ErrNoCurrentPackage);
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
        ctl::DescribeNodeArgs args;
        args.DravikID = n.DravikID;
        auto d = (*client)->DescribeNode(ctx, args);
        if (!d.ok()) return d.error();
        config::Node node;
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
        node.Config.DisableAutoRestart = d->AutoRestartEnabled.has_value() && !*d->AutoRestartEnabled;
        h.Nodes.push_back(std::move(node));
      }
    }
    out.Hosts.push_back(std::move(h));
  }
  auto ha = CheckHighAvailability(ctx, env, per_host);
  if (ha.ok()) {
    out.HighAvailability = *ha;
  } else if (!quiet) {
    env.Io->Fail(ha.error().Message()).Ignore();
  }
  out.DravikServerVersion = GetDravikServerVersion(ctx, env);
  return out;
}

std::string GetDravikServerVersion(const util::ContextPtr& ctx, Env& env) {
  for (const auto& host : env.State->Read()) {
    auto client = traskel::host_selection::ConnectPrivilegeClient(ctx, env, host, privilege::GroupDravik);
    if (!client.ok()) continue;
    auto v = (*client)->Version(ctx);
    if (v.ok()) return v->Version;
  }
  return "";
}

util::Result<bool> CheckHighAvailability(
    const util::ContextPtr& ctx, Env& env,
    const std::map<HostPtr, std::vector<traskel::cluster::Node>>& nodes_per_host) {
  HostPtr host;
  std::string id;
  for (const auto& [h, nodes] : nodes_per_host) {
    for (const auto& n : nodes) {
      if (n.Role == dravik::Role::Master) {
        host = h;
        id = n.DravikID;
      }
    }
  }
  if (!host) return util::MakeError("cannot get High Availability status: No MA found in the cluster");
  constexpr std::string_view kWrap = "unable to determine if High Availability is enabled from pre-existing setup";
  auto client = traskel::host_selection::ConnectPrivilegeClient(ctx, env, host, privilege::GroupDravik);
  if (!client.ok()) return util::Wrap(client.error(), kWrap);
  ctl::QueryArgs q;
  q.DravikID = id;
  q.SQL = fmt::format("SHOW VARIABLES LIKE '{}'", "redundancy_level");
  auto rows = (*client)->Query(ctx, q);
  if (!rows.ok()) return util::Wrap(rows.error(), kWrap);
  if (rows->Rows.empty()) return false;
  auto it = rows->Rows[0].find("Value");
  return it != rows->Rows[0].end() && it->second == "2";
}

}  // namespace deploy::setup_cluster
