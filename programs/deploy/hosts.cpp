#include "programs/deploy/hosts.h"

#include <fmt/format.h>

#include <set>

#include "base/concurrency/worker_pool.h"
#include "base/io/manager.h"
#include "fleet/connection_manager/at_privilege.h"
#include "model/cluster/snapshot.h"
#include "model/iohelper/iohelper.h"
#include "ops/packages/commands.h"

namespace traskel::programs::deploy {

namespace privilege = host::privilege;
namespace cm = fleet::connection_manager;

base::core::Result<std::vector<HostPtr>> ChooseHosts(Env& env, const std::vector<std::string>& names, bool all) {
  std::vector<std::string> split;
  for (const auto& value : names) {
    size_t start = 0;
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      if (comma == std::string::npos) comma = value.size();
      if (comma > start) split.push_back(value.substr(start, comma - start));
      start = comma + 1;
    }
  }
  if (!split.empty()) {
    std::vector<HostPtr> hosts;
    std::set<fleet::system::HostID> seen;
    for (const auto& name : split) {
      auto host = env.Snapshot->LookupHost(name);
      if (!host.ok()) return host.error();
      // Two package runs must never meet on one host.
      if (seen.insert((*host)->ID()).second) hosts.push_back(*host);
    }
    return hosts;
  }
  if (all) return env.State->Read();
  return model::iohelper::SelectHosts(env);
}

// Each host's login and sudo take a round trip or more; one host after
// another they add up: env.Parallelism hosts go at a time.
base::core::Error ConnectHosts(const base::core::ContextPtr& ctx, Env& env, const std::vector<HostPtr>& hosts) {
  return cm::EachHostAtPrivilege(ctx, *env.ConnectionManager, *env.Io, hosts, {privilege::Unprivileged},
                                 {.Parallelism = env.Parallelism});
}

base::core::Error RaiseForPackageManager(const base::core::ContextPtr& ctx, Env& env, const std::vector<HostPtr>& hosts,
                                         fleet::pkg::Type type) {
  if (!type.NeedsRoot()) return {};
  return cm::EachHostAtPrivilege(ctx, *env.ConnectionManager, *env.Io, hosts,
                                 {privilege::Root, host::privilege_reason::kExecutePackageManager},
                                 {.Parallelism = env.Parallelism, .Connect = false});
}

std::vector<std::string> PackagesLeft(const base::core::ContextPtr& ctx, Env& env, const std::vector<HostPtr>& hosts,
                                      fleet::pkg::Type type, std::vector<std::string>* holding,
                                      const std::string& version) {
  std::vector<std::string> lines;
  for (const auto& host : hosts) {
    if (ctx->Done()) {
      lines.push_back(fmt::format("{}: not read again (the look was abandoned)", host->Hostname()));
      holding->push_back(host->Hostname());
      continue;
    }
    auto conn = env.ConnectionManager->Connection(host);
    base::core::Result<std::vector<fleet::pkg::PackageInfo>> packages =
        conn.ok() ? type.Manager(host, *conn, env.Io.get())->InstalledPackages(ctx)
                  : base::core::Result<std::vector<fleet::pkg::PackageInfo>>(conn.error());
    if (!packages.ok()) {
      lines.push_back(ctx->Done() ? fmt::format("{}: not read again (the look was abandoned)", host->Hostname())
                                  : fmt::format("{}: could not be read ({})", host->Hostname(),
                                                packages.error().Message()));
      holding->push_back(host->Hostname());
      continue;
    }
    if (!version.empty()) {
      // The packages that a removal of this version would remove.
      base::core::Result<std::string> named = ops::packages::resolvePackageByVersion(*packages, version);
      std::erase_if(*packages, [&](const fleet::pkg::PackageInfo& p) { return !named.ok() || p.Name != *named; });
    }
    if (packages->empty()) continue;
    std::vector<std::string> names;
    for (const auto& p : *packages) names.push_back(p.Name + " " + p.Version);
    lines.push_back(fmt::format("{}: {}", host->Hostname(), fmt::join(names, ", ")));
    holding->push_back(host->Hostname());
  }
  return lines;
}

std::string HostFlags(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "--host " : " --host ") + name;
  return out;
}

}  // namespace traskel::programs::deploy
