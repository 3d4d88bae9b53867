#include <fmt/format.h>

#include "base/io/manager.h"
#include "model/outputv1/hosts.h"
#include "programs/deploy/commands.h"
#include "programs/deploy/hosts.h"

namespace traskel::programs::deploy {

base::core::Error RunListVersions(Env& env, ops::packages::Commands& commands, ListVersionsOptions& o) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  std::vector<HostPtr> hosts = env.State->Read();
  if (auto err = ConnectHosts(ctx, env, hosts)) return err;
  ops::package_utils::CollectedPackages collected;
  if (!hosts.empty()) {
    auto type = o.ForcePackageFormat.PackageManager();
    if (!type) {
      auto detected = commands.DetectPackageManager(ctx, env, hosts);
      if (!detected.ok()) return detected.error();
      type = *detected;
    }
    collected = commands.GetInstalledPackages(ctx, env, hosts, *type);
    // A host whose listing failed was logged and gives no rows.
    if (auto err = collected.Err()) return err;
  }
  model::outputv1::ListVersions record;
  for (const auto& host : hosts) {
    auto it = collected.packages.find(host->ID());
    if (it == collected.packages.end()) continue;
    for (const auto& p : it->second) {
      record.Packages.push_back({host->Hostname(), p.Name, p.Version, p.Active});
    }
  }
  return env.Io->Output(record);
}

}  // namespace traskel::programs::deploy
