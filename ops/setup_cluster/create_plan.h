// Turning a checked request into an action plan: hosts to register with the
// host-key uniqueness check, connections to new hosts, the server package and
// the hosts that need it, and the node actions. Nothing on a host changes.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/proc/host_probes.h"
#include "ops/setup_cluster/plan.h"

namespace traskel::ops::setup_cluster {

// `cleanup` is set as soon as a package is downloaded: it removes the file.
base::core::Result<ActionPlan> CreateActionPlan(const base::core::ContextPtr& ctx, Env& env, Commander& commander,
                                                const ClusterConfig& requested, const ClusterConfig& existing,
                                                std::function<void()>* cleanup,
                                                base::proc::Resolver& resolver = base::proc::DefaultResolver());

base::core::Result<std::vector<cluster_config::Host>> getHostsToRegister(
    const base::core::ContextPtr& ctx, Env& env, const std::vector<cluster_config::Host>& existing,
    const std::vector<cluster_config::Host>& requested, bool allow_duplicate_fingerprints,
    base::proc::Resolver& resolver);

// Host name to SSH host-key fingerprint; a host that cannot be scanned is
// left out with a printed line.
base::core::Result<std::map<std::string, std::string>> GetHostsFingerprints(
    const base::core::ContextPtr& ctx, Env& env, const std::vector<cluster_config::Host>& hosts);

base::core::Error CheckFingerprints(const base::core::ContextPtr& ctx, Env& env,
                                    const std::vector<cluster_config::Host>& existing,
                                    const std::vector<cluster_config::Host>& requested);

// Two tar installs in different directories with different node-control
// paths may share a machine.
bool isTarAndConfiguredSeparately(const cluster_config::Host& a, const cluster_config::Host& b);

// The directory "dravik" under the connecting user's home on `host`, when
// the host has no tar install directory.
base::core::Error setTarInstallDir(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host);
using TarDirSetter = std::function<base::core::Error(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host)>;
// `set` for each host on the worker pool, under a context of its own that
// the first failure cancels (work under way too); the last failure received
// is the result.
base::core::Error parallelSetTarInstallDir(Env& env, const std::vector<HostPtr>& hosts,
                                           const TarDirSetter& set = setTarInstallDir);

bool needsRestart(const std::vector<HostPtr>& hosts_with_new_server, const ClusterConfig& existing);

}  // namespace traskel::ops::setup_cluster
