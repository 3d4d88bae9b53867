// Whether the running cluster may move to a target server version and
// whether anything must be installed: the versions the nodes report, the
// node-control program on the master's host, the target, and whether the
// current and the target builds are production builds.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fleet/system/host.h"
#include "ops/upgrade/records.h"

namespace traskel::ops::upgrade {

struct ProductionCommit {
  bool IsProduction = false;
  std::string CommitHash;
};

base::core::Result<CompareVersions> CheckVersions(const base::core::ContextPtr& ctx, Env& env,
                                                  const base::text::SemVer& target, bool skipVersionCheck,
                                                  const ProductionCommit& targetCommit);
base::core::Result<ProductionCommit> isVersionProduction(const base::core::ContextPtr& ctx, Env& env,
                                                         const std::string& packageName);
// False when the user refuses to use a debug build of the tools.
bool checkToolsVSEngineVersion(Env& env);

bool IsVersionActiveOnAllHosts(const std::vector<fleet::system::HostPtr>& hosts, const InstalledPackages& installed,
                               const base::text::SemVer& version);
std::vector<std::string> GetHostsWithDifferentVersion(const std::vector<fleet::system::HostPtr>& hosts,
                                                      const InstalledPackages& installed,
                                                      const base::text::SemVer& version);
std::string getActiveVersion(const std::vector<InstalledPackage>& packages);
bool IsMainVersionSame(const base::text::SemVer& a, const base::text::SemVer& b);

// The version and commit ID of a package name ("quarneldb-server-7.3.2-0123456789").
std::pair<std::string, std::string> PackageNameVersionAndCommit(const std::string& packageName);
// A production build: a 10-character commit ID that begins the production
// commit hash (a shorter production hash never matches).
bool IsProductionCommitID(const std::string& commitID, const std::string& productionHash);

// The version the nodes run (`running`: one a node, at least one): the same
// on every node; or the older one where an upgrade stopped half-way: some
// nodes already run `target` and all the others one older version, or some
// run a version below `target` and the others, the master aggregator
// (`master`, restarted last) among them, one older version. Any other mix
// is an error.
base::core::Result<base::text::SemVer> RunningVersion(const std::vector<base::text::SemVer>& running,
                                                      const base::text::SemVer& target,
                                                      const std::optional<base::text::SemVer>& master = std::nullopt);

// Whether the installed build is the target's: the same commit, or the
// 10-character commit ID a package file's name carries begins it.
bool SameBuild(const std::string& installedCommit, const std::string& targetCommit);

// What one node runs, asked as CheckVersions asks it: its version, or why
// it did not say.
struct NodeRun {
  std::string Node;  // "'host':port"
  std::string Version;
  base::core::Error Err;
};
// Every node of the cluster, side by side, in the order they are listed.
base::core::Result<std::vector<NodeRun>> NodeVersions(const base::core::ContextPtr& ctx, Env& env);

// The nodes that run `version` now, as "'host':port"; a node that does not
// answer is an error.
base::core::Result<std::vector<std::string>> NodesRunningVersion(const base::core::ContextPtr& ctx, Env& env,
                                                                 const base::text::SemVer& version);

// The last rules of CheckVersions, once the versions are known. The printed
// line, when there is one, goes to `line`.
struct VersionDecision {
  bool NeedsUpgrade = false;
  std::string Line;
  base::core::Error Err;
};
VersionDecision DecideUpgrade(const base::text::SemVer& current, const base::text::SemVer& target,
                              bool skipVersionCheck, const std::string& installedCommit,
                              const std::string& targetCommit);

}  // namespace traskel::ops::upgrade
