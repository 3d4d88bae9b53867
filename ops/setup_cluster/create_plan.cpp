/*
 * Turns a requested cluster description into an action plan, with CreateActionPlan calling the
 * other functions in a fixed order. The host list is checked first, then the new hosts are
 * connected, then the server package is chosen and compared with what the hosts have installed;
 * node, variable and tuning actions come last. Package queries and node actions work on the new
 * and the registered hosts together, so they need the connected list. Host objects are shared by
 * pointer, so a tar directory set on one during package selection shows in the plan.
 */
#include "ops/setup_cluster/create_plan.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "base/concurrency/worker_pool.h"
#include "base/core/textcompat.h"
#include "base/fs/fs.h"
#include "base/io/manager.h"
#include "base/proc/host_queries.h"
#include "fleet/brisel/brisel.h"
#include "fleet/system/fingerprint.h"
#include "model/env/env.h"
#include "ops/setup_cluster/checks.h"
#include "ops/setup_cluster/node_actions.h"

namespace traskel::ops::setup_cluster {

namespace {

constexpr std::string_view kFingerprintHint =
    "To skip duplicate fingerprints check re-run with --allow-duplicate-host-fingerprints flag or set "
    "allow_duplicate_host_fingerprints to true in cluster file.";

// Two empty paths do not count as equal, so hosts that both leave a path unset are not taken to
// share it.
bool SameNonEmpty(const std::string& a, const std::string& b) { return !a.empty() && a == b; }

}  // namespace

// With directories /a and /b and no control paths set the result is true; give both hosts the same
// non-empty config path and it is false. One missing tar directory also makes it false.
bool isTarAndConfiguredSeparately(const cluster_config::Host& a, const cluster_config::Host& b) {
  return !a.TarInstallDir.empty() && !b.TarInstallDir.empty() && a.TarInstallDir != b.TarInstallDir &&
         !SameNonEmpty(a.DravikctlPath, b.DravikctlPath) &&
         !SameNonEmpty(a.DravikctlConfigPath, b.DravikctlConfigPath);
}

base::core::Result<std::map<std::string, std::string>> GetHostsFingerprints(
    const base::core::ContextPtr& ctx, Env& env, const std::vector<cluster_config::Host>& hosts) {
  // The map and its mutex are held by shared pointers that the units copy, because a cancelled
  // call returns while units may still be running and writing.
  auto out = std::make_shared<std::map<std::string, std::string>>();
  auto mu = std::make_shared<std::mutex>();
  std::vector<base::concurrency::ParallelWorkUnit> units;
  for (const auto& h : hosts) {
    units.push_back([&env, h, out, mu](const base::core::ContextPtr& ctx) {
      std::string address = h.SSH.Host.empty() ? h.Hostname : h.SSH.Host;
      auto fp = fleet::system::GetHostFingerprint(ctx, env.Exec, address, static_cast<int>(h.SSH.Port));
      // A failed scan is not an error of the whole call: the host gets no entry, and
      // CheckFingerprints passes over hosts without one.
      if (!fp.ok()) {
        env.Io->Println(fmt::format("failed to calculate unique fingerprint for host {}, skipping host-key based "
                                    "uniqueness check for this host; please ensure that all registered hosts "
                                    "are unique; error = {}",
                                    h.Hostname, fp.error().Message()))
            .Ignore();
        return;
      }
      std::lock_guard lock(*mu);
      (*out)[h.Hostname] = *fp;
    });
  }
  auto finished = base::concurrency::ParallelExecuteWithCancel(ctx, env.Parallelism, std::move(units),
                                                               base::concurrency::NewDoneChan());
  // Waits in 50 ms steps so that a cancelled context ends the call promptly instead of after the
  // slowest host.
  while (!finished.WaitFor(std::chrono::milliseconds(50))) {
    if (ctx->Done()) return ctx->Err();
  }
  std::lock_guard lock(*mu);
  return *out;
}

base::core::Error CheckFingerprints(const base::core::ContextPtr& ctx, Env& env,
                                    const std::vector<cluster_config::Host>& existing,
                                    const std::vector<cluster_config::Host>& requested) {
  // The requested hosts are compared among themselves before the existing ones are scanned, so a
  // clash inside the request costs no scan of the cluster.
  auto req = GetHostsFingerprints(ctx, env, requested);
  if (!req.ok()) return req.error();
  for (const auto& a : requested) {
    for (const auto& b : requested) {
      // Both loops run over the same list, so this keeps a host from clashing with itself.
      // Repeated names are refused earlier, in getHostsToRegister.
      if (a.Hostname == b.Hostname) continue;
      auto fa = req->find(a.Hostname), fb = req->find(b.Hostname);
      if (fa == req->end() || fb == req->end() || fa->second != fb->second) continue;
      if (isTarAndConfiguredSeparately(a, b)) continue;
      return base::core::Errorf(
          "hosts {} and {} have duplicate SSH fingerprints. Please ensure that these hosts are "
          "unique. {}",
          a.Hostname, b.Hostname, kFingerprintHint);
    }
  }
  auto old = GetHostsFingerprints(ctx, env, existing);
  if (!old.ok()) return old.error();
  for (const auto& a : requested) {
    auto fa = req->find(a.Hostname);
    if (fa == req->end()) continue;
    for (const auto& b : existing) {
      auto fb = old->find(b.Hostname);
      if (fb == old->end()) continue;
      // One machine under two names: requested h2 and existing h1 with the same key are refused,
      // unless both are tar installs that are kept apart.
      if (fa->second == fb->second && a.Hostname != b.Hostname && !isTarAndConfiguredSeparately(a, b)) {
        return base::core::Errorf(
            "requested host {} matches SSH fingerprint of already existing host {}. Please ensure "
            "that these hosts are unique. {}",
            a.Hostname, b.Hostname, kFingerprintHint);
      }
      // The reverse case, one name for two machines: h1 is known with one key and the requested h1
      // shows another. Separate tar directories do not excuse this.
      if (fa->second != fb->second && a.Hostname == b.Hostname) {
        return base::core::Errorf(
            "the host with hostname {} already exists, but its SSH fingerprint does not match the "
            "requested host's. If these hosts are different, they must have different "
            "hostnames. {}",
            a.Hostname, kFingerprintHint);
      }
    }
  }
  return {};
}

// Returns the requested hosts whose names are not yet known, in request order. A known host with
// the same configuration is dropped silently, so repeating a set-up with the same hosts gives an
// empty list.
base::core::Result<std::vector<cluster_config::Host>> getHostsToRegister(
    const base::core::ContextPtr& ctx, Env& env, const std::vector<cluster_config::Host>& existing,
    const std::vector<cluster_config::Host>& requested, bool allow_duplicate_fingerprints,
    base::proc::Resolver& resolver) {
  std::set<std::string> names;
  for (const auto& h : requested) {
    if (!names.insert(h.Hostname).second) {
      return base::core::Errorf("Duplicate host {} detected. Only unique hosts are allowed", h.Hostname);
    }
  }
  // Allowing duplicates skips the scans altogether, including the check that a known name still
  // shows the same key.
  if (!allow_duplicate_fingerprints) {
    if (auto err = CheckFingerprints(ctx, env, existing, requested)) return err;
  }
  std::vector<cluster_config::Host> out;
  for (const auto& r : requested) {
    bool known = false;
    for (const auto& e : existing) {
      if (e.Hostname != r.Hostname) continue;
      known = true;
      if (!cluster_config::Host::SameConfig(r, e)) {
        return base::core::Errorf("The host with hostname {} already exists with a different config\n {}", r.Hostname,
                                  cluster_config::Host::GetDifference(r, e));
      }
    }
    if (!known) out.push_back(r);
  }
  // Covers all requested hosts, also those already registered and therefore missing from the
  // result.
  if (auto err = checkForLoopbackAddress(ctx, requested, resolver)) return err;
  return out;
}

namespace {

HostPtr NewSystemHost(const cluster_config::Host& h) {
  if (h.Localhost) {
    return HostPtr(fleet::system::NewLocalHost(h.Hostname, h.DravikctlPath, h.DravikctlConfigPath, h.TarInstallDir,
                                               h.TarInstallState));
  }
  // The host name doubles as the SSH address when no address is given, the same fallback that
  // GetHostsFingerprints uses.
  fleet::system::Credentials creds;
  creds.Host = h.SSH.Host.empty() ? h.Hostname : h.SSH.Host;
  creds.Username = h.SSH.User;
  creds.Port = static_cast<int>(h.SSH.Port);
  creds.IdentityFile = h.SSH.PrivateKey;
  return fleet::system::NewRemoteHost(h.Hostname, h.DravikctlPath, h.DravikctlConfigPath, h.TarInstallDir,
                                      h.TarInstallState, creds);
}

// The hosts, connected. The SSH masters of the remote ones start side by
// side; their outcomes are then reported host after host, in order, and the
// first failure in that order is returned.
base::core::Result<std::vector<HostPtr>> getSystemHosts(Env& env,
                                                        const std::vector<cluster_config::Host>& descriptions) {
  std::vector<HostPtr> hosts;
  for (const auto& h : descriptions) hosts.push_back(NewSystemHost(h));
  // One slot per host, sized up front: each unit writes only its own index, so no lock is needed.
  // Local hosts get no unit and their slot stays empty.
  auto errors = std::make_shared<std::vector<base::core::Error>>(hosts.size());
  std::vector<base::concurrency::ParallelWorkUnit> units;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (hosts[i]->IsLocal()) continue;
    units.push_back([&env, host = hosts[i], errors, i](const base::core::ContextPtr&) {
      (*errors)[i] = env.ConnectionManager->Connect(env.BackgroundCtx, host);
    });
  }
  if (!units.empty()) {
    env.Io->Spin(fmt::format("Opening an SSH connection to {}", descriptions[0].Hostname)).Ignore();
    // The wait must finish before the slots are read below.
    base::concurrency::ParallelExecuteWithCancel(env.BackgroundCtx, env.Parallelism, std::move(units),
                                                 base::concurrency::NewDoneChan())
        .Wait();
  }
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (hosts[i]->IsLocal()) continue;
    env.Io->Spin(fmt::format("Opening an SSH connection to {}", descriptions[i].Hostname)).Ignore();
    // If the second of three hosts fails, success is printed for the first, the second's error is
    // returned and the third is not mentioned, even if it connected.
    if ((*errors)[i]) return (*errors)[i];
    env.Io->Println(fmt::format("Connection successful to {}", descriptions[i].Hostname)).Ignore();
  }
  return hosts;
}

}  // namespace

// Leaves a directory that is already set alone, without connecting. Otherwise it reads HOME on the
// host, so /home/u gives /home/u/dravik, and changes the shared host object in place.
base::core::Error setTarInstallDir(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host) {
  if (!host->TarInstallDir().empty()) return {};
  auto wrap = [&](const base::core::Error& err) {
    return base::core::Wrapf(err,
                             "cannot set default tar install dir for host {}, provide tar install dir with the "
                             "corresponding yaml field or flag",
                             base::core::Quote(host->Hostname()));
  };
  if (auto err = env.ConnectionManager->Connect(ctx, host)) return wrap(err);
  auto conn = env.ConnectionManager->Connection(host);
  if (!conn.ok()) return wrap(conn.error());
  auto home = base::proc::CmdPrintenv(ctx, (*conn)->Commander(), "HOME");
  if (!home.ok()) return wrap(home.error());
  host->SetTarInstallDir(base::fs::Join(*home, "dravik"));
  return {};
}

base::core::Error parallelSetTarInstallDir(Env& env, const std::vector<HostPtr>& hosts, const TarDirSetter& set) {
  // The first failure ends the others' work under way, not only the work
  // not yet begun, and is the job's result: what the hosts cut short report
  // only echoes it.
  return base::concurrency::ParallelCancelOnFirstError(
      base::core::Context::Background(), env.Parallelism, hosts.size(),
      [&](const base::core::ContextPtr& ctx, size_t i) { return set(ctx, env, hosts[i]); });
}

namespace {

bool EndsWith(const std::string& s, const std::string& suffix) {
  // The size test comes first because the subtraction would wrap around for a suffix longer than
  // the string.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Picks the package from one source, in this order: a given file, a preinstalled path, a download.
// It then sorts out which hosts still need the server. With SkipInstall the result stays empty, so
// needsRestart finds no host either.
base::core::Result<ServerInstallation> getDravikServerInstallation(const base::core::ContextPtr& ctx, Env& env,
                                                                   const ClusterConfig& r, Commander& commander,
                                                                   const std::vector<HostPtr>& all,
                                                                   std::function<void()>* cleanup) {
  ServerInstallation out;
  if (r.SkipInstall) return out;
  std::string path;
  // A placeholder only: each branch below assigns it or returns.
  base::core::Result<fleet::pkg::Metadata> meta = base::core::MakeError("no package");
  auto wrap = [](const base::core::Error& err) { return base::core::Wrap(err, "unable to get quarneldb-server file"); };
  if (!r.DravikServerFilePath.empty()) {
    path = r.DravikServerFilePath;
    meta = commander.InspectPackageFile(env, path);
  } else if (!r.DravikServerPreinstalledPath.empty()) {
    path = r.DravikServerPreinstalledPath;
    meta = commander.InspectPreinstalledPath(ctx, env, all, path);
  } else {
    std::string version = r.DravikServerVersion.empty() ? "latest" : r.DravikServerVersion;
    fleet::pkg::PflagPackageType forced;
    std::optional<fleet::pkg::Type> type;
    // Only these three names force a type; any other value, or none, leaves the type to be
    // detected from the hosts.
    if (r.ForcePackageType == "deb" || r.ForcePackageType == "rpm" || r.ForcePackageType == "tar") {
      if (!forced.Set(r.ForcePackageType)) type = forced.PackageManager();
    }
    if (!type) {
      auto detected = commander.DetectPackageManager(ctx, env, all);
      if (!detected.ok()) return wrap(detected.error());
      type = *detected;
    }
    auto service = fleet::brisel::DefaultService();
    if (!service.ok()) return wrap(service.error());
    // Resolved before the download so that a bad version is reported as a cluster file problem,
    // and the exact version is at hand if the download fails.
    auto spec = fleet::brisel::ResolveServerVersion(ctx, env.Io.get(), env.Downloader, *service, version, *type);
    if (!spec.ok()) {
      return wrap(base::core::Wrap(spec.error(),
                                   "error resolving the server version: ensure you specified correct server version in "
                                   "cluster file"));
    }
    auto downloaded =
        fleet::brisel::DownloadServer(ctx, env.Io.get(), *env.Fs, *service, version, *type, env.Downloader);
    if (!downloaded.ok()) {
      env.Io->Fail(fmt::format("Failed to download quarneldb-server {}", spec->Version)).Ignore();
      return wrap(downloaded.error());
    }
    // The cleanup is handed out before the package is inspected, so the caller can remove the file
    // even when a later step fails.
    path = downloaded->first;
    *cleanup = downloaded->second;
    meta = commander.InspectPackageFile(env, path);
  }
  if (!meta.ok()) return wrap(meta.error());
  // A tar package needs an install directory on each host, so missing ones are filled in before
  // the installed packages are queried.
  if (meta->Type.EQ(fleet::pkg::Tar)) {
    if (auto err = parallelSetTarInstallDir(env, all)) return err;
  }
  auto listed = commander.GetInstalledPackages(ctx, env, all, meta->Type);
  if (auto err = listed.Err()) {
    env.Io->Fail("Failed to check hosts for existing Quarnel DB packages").Ignore();
    return err;
  }
  // A host needs the server unless a matching package is active there. One that has it installed
  // but inactive lands in both HostsWithPackage and ServerHosts; one with an active package lands
  // only in the first.
  for (const auto& h : all) {
    bool active = false;
    auto it = listed.packages.find(h->ID());
    if (it != listed.packages.end()) {
      for (const auto& p : it->second) {
        if (!EndsWith(p.Name, meta->Name)) continue;
        out.HostsWithPackage.insert(h->Hostname());
        if (p.Active) active = true;
      }
    }
    if (!active) out.ServerHosts.push_back(h);
  }
  out.PkgMeta = *meta;
  out.PkgPath = path;
  out.PkgType = meta->Type;
  return out;
}

}  // namespace

// True when a host that already carries nodes gets the server. If h1 has nodes and h2 has none,
// installing on h2 alone gives false, on h1 true.
bool needsRestart(const std::vector<HostPtr>& hosts_with_new_server, const ClusterConfig& existing) {
  for (const auto& e : existing.Hosts) {
    if (e.Nodes.empty()) continue;
    for (const auto& h : hosts_with_new_server) {
      if (h->Hostname() == e.Hostname) return true;
    }
  }
  return false;
}

base::core::Result<ActionPlan> CreateActionPlan(const base::core::ContextPtr& ctx, Env& env, Commander& commander,
                                                const ClusterConfig& r, const ClusterConfig& existing,
                                                std::function<void()>* cleanup, base::proc::Resolver& resolver) {
  auto to_register = getHostsToRegister(ctx, env, existing.Hosts, r.Hosts, r.AllowDuplicateHostFingerprints, resolver);
  if (!to_register.ok()) return base::core::Wrap(to_register.error(), "unable to register hosts");
  ActionPlan plan;
  auto hosts = getSystemHosts(env, *to_register);
  if (!hosts.ok()) return hosts.error();
  plan.HostsToRegister = std::move(*hosts);
  std::vector<HostPtr> all = plan.HostsToRegister;
  std::vector<HostPtr> registered = env.State->Read();
  all.insert(all.end(), registered.begin(), registered.end());
  // A snapshot taken before package selection, which may fill in directories on these same host
  // objects; without it the change could not be told afterwards.
  std::vector<std::string> tar_before;
  for (const auto& h : registered) tar_before.push_back(h->TarInstallDir());

  auto installation = getDravikServerInstallation(ctx, env, r, commander, all, cleanup);
  if (!installation.ok()) return installation.error();
  plan.Installation = std::move(*installation);
  for (size_t i = 0; i < registered.size(); ++i) {
    // Only registered hosts whose directory went from empty to set are listed. New hosts carry
    // theirs in HostsToRegister.
    if (tar_before[i].empty() && !registered[i]->TarInstallDir().empty()) plan.TarDirsToSave.push_back(registered[i]);
  }
  plan.RestartCluster = needsRestart(plan.Installation.ServerHosts, existing);
  if (auto err = checkForDuplicateNodeRequests(r)) return err;
  auto sync = GetSetSyncVarsArgs(r.SyncVariables);
  if (!sync.empty()) plan.SetSyncVariables = std::move(sync);
  // The map is built from new and registered hosts, so a node may be placed on a host that this
  // same plan registers.
  auto nodes = GetNodeActions(*env.Io, getHostnameToHostMap(all), existing, r);
  if (!nodes.ok()) return nodes.error();
  plan.Nodes = std::move(*nodes);
  // Only switches high availability on; a request without it leaves an enabled cluster as it is.
  if (r.HighAvailability && !existing.HighAvailability) {
    db::dravikctl::client::EnableHighAvailabilityArgs ha;
    ha.Password = r.RootPassword.value_or("");
    plan.EnableHA = ha;
  }
  if (r.Optimize || r.OptimizeOptions) {
    db::dravikctl::client::OptimizeArgs o;
    if (r.OptimizeOptions) {
      // A percentage of 0 counts as not given and leaves the argument unset. Optimize without
      // options yields default arguments.
      if (r.OptimizeOptions->MemoryPercent != 0) o.MemoryPercentage = r.OptimizeOptions->MemoryPercent;
      o.NoNuma = r.OptimizeOptions->NoNuma;
    }
    plan.OptimizationArgs = o;
  }
  plan.AssertCleanState = r.AssertCleanState;
  plan.AssertCleanStateReason = r.AssertCleanStateReason;
  plan.SkipValidateEnv = r.SkipValidateEnv;
  plan.IsPreinstalled = !r.DravikServerPreinstalledPath.empty();
  return plan;
}

}  // namespace traskel::ops::setup_cluster
