/*
 * Finds out which version a cluster runs and decides whether, and from where, an upgrade to a
 * target may start. CheckVersions is the main path: AskNodeVersions questions every node,
 * RunningVersion reduces the answers to one starting version, the commit of the installed
 * dravikctl is compared with the production hash, and DecideUpgrade gives the verdict.
 * NodeVersions and NodesRunningVersion put the same question to the nodes but only report the
 * answers. The helpers for package names and active packages work on text and records already
 * gathered. Questions to the user go through env.Io, and a refusal ends the check.
 */
#include "ops/upgrade/version_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "base/concurrency/worker_pool.h"
#include "base/io/api.h"
#include "base/text/semver.h"
#include "db/dravik/server_version.h"
#include "db/dravikctl/client/client.h"
#include "db/dravikctl/outputv1/query.h"
#include "fleet/brisel/brisel.h"
#include "model/env/env.h"
#include "model/host_selection/connectors.h"

namespace traskel::ops::upgrade {
namespace {

namespace privilege = host::privilege;

// Equality as CompareSemVer orders versions. Two other measures are used further down:
// IsMainVersionSame looks at three numbers only, and IsVersionActiveOnAllHosts compares the text.
bool Equal(const base::text::SemVer& a, const base::text::SemVer& b) { return base::text::CompareSemVer(a, b) == 0; }

// Keeps empty pieces and returns at least one, which PackageNameVersionAndCommit relies on:
// "-7.3.5" split at '-' gives an empty piece and "7.3.5", and back() is valid even for empty text.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t next = text.find(sep, pos);
    // In the last round next is npos, and the count is then so large that substr simply runs to
    // the end of the text.
    out.push_back(text.substr(pos, next - pos));
    if (next == std::string::npos) return out;
    pos = next + 1;
  }
}

// Erases the first occurrence only and leaves the text as it is when there is none.
void RemoveFirst(std::string& text, const std::string& what) {
  if (size_t at = text.find(what); at != std::string::npos) text.erase(at, what.size());
}

// Looks up the commit hash of the production build of a version. Callers treat a failure
// differently: isVersionProduction returns it, while CheckVersions asks the user whether to go on.
base::core::Result<std::string> ProductionHash(const base::core::ContextPtr& ctx, Env& env,
                                               const std::string& version) {
  auto service = fleet::brisel::DefaultService();
  if (!service.ok()) return service.error();
  return fleet::brisel::GetProductionCommitHash(ctx, env.Io.get(), env.Downloader, *service, version);
}

// The version a node runs from its answer to the version question.
base::core::Result<base::text::SemVer> VersionOfAnswer(
    const base::core::Result<db::dravikctl::outputv1::Query>& answer) {
  const char* offline = "Could not check the versions of the nodes in the cluster, at least one node might be offline";
  if (!answer.ok()) return base::core::Wrap(answer.error(), offline);
  // An answer without a row is as good as no answer.
  if (answer->Rows.empty()) return base::core::Wrap(base::core::MakeError("the query returned no rows"), offline);
  // A row without this column hands the parser an empty text, so it is judged there and not
  // reported as an offline node.
  auto column = answer->Rows[0].find("version");
  auto version = base::text::ParseSemVer(column == answer->Rows[0].end() ? "" : column->second);
  if (!version.ok()) return base::core::Wrap(version.error(), "Could not parse the server version");
  return *version;
}

// The version each node runs, asked over its host's connection: the nodes
// of one host in one command, the hosts side by side (as many at a time as
// the workers allow). Each node gets its own answer or error; only the
// context's end fails the whole.
base::core::Result<std::vector<base::core::Result<base::text::SemVer>>> AskNodeVersions(
    const base::core::ContextPtr& ctx, Env& env, const std::vector<model::cluster::Node>& nodes) {
  std::vector<std::vector<size_t>> by_host;  // node indexes, hosts in the order of their first node
  std::map<fleet::system::HostID, size_t> group_of;
  for (size_t i = 0; i < nodes.size(); ++i) {
    // emplace inserts only for a host not seen yet, with the index its group is about to take;
    // otherwise it returns the existing entry. Nodes on hosts A, B, A give the groups {0, 2} and
    // {1}.
    auto [it, added] = group_of.emplace(nodes[i].Host->ID(), by_host.size());
    if (added) by_host.emplace_back();
    by_host[it->second].push_back(i);
  }
  // Sized before the workers start, with an error in each slot. A node index belongs to exactly
  // one group, so no two workers write the same element and no lock is needed.
  std::vector<base::core::Result<base::text::SemVer>> versions(nodes.size(), base::core::MakeError("not asked"));
  if (base::core::Error err = base::concurrency::ParallelFirstErrorInOrder(
          ctx, env.Parallelism, by_host.size(), [&](const base::core::ContextPtr& c, size_t g) -> base::core::Error {
            const std::vector<size_t>& group = by_host[g];
            // A group is created together with its first node, so front() is valid, and that
            // node's connection serves all nodes of the host.
            auto conn = model::host_selection::NewNodeConnector(c, env, nodes[group.front()]);
            if (!conn.ok()) {
              // An unreachable host fails for each of its nodes, but the worker still reports
              // success, so the other hosts are asked all the same.
              for (size_t i : group) versions[i] = conn.error();
              return {};
            }
            std::vector<db::dravikctl::client::QueryArgs> questions;
            for (size_t i : group) {
              db::dravikctl::client::QueryArgs args;
              args.DravikID = nodes[i].DravikID;
              args.SQL = "SELECT @@dravik_version as version";
              questions.push_back(std::move(args));
            }
            auto answers = conn->Ctl->QueryEach(c, questions);
            // Pairs answers with nodes by position, which holds because the questions were pushed
            // in group order.
            for (size_t k = 0; k < group.size(); ++k) versions[group[k]] = VersionOfAnswer(answers[k]);
            return {};
          })) {
    return err;
  }
  return versions;
}

}  // namespace

std::pair<std::string, std::string> PackageNameVersionAndCommit(const std::string& packageName) {
  std::string name = Split(packageName, '/').back();
  RemoveFirst(name, "dravik-server");
  RemoveFirst(name, "quarneldb-server");
  std::vector<std::string> pieces = Split(name, '-');
  switch (pieces.size()) {
    case 1:
      return {pieces[0], ""};
    case 2:
      // Two pieces are either a leading dash and a version, or a version and a commit; the empty
      // first piece tells which.
      return pieces[0].empty() ? std::pair{pieces[1], std::string()} : std::pair{pieces[0], pieces[1]};
    case 3:
      return {pieces[1], pieces[2]};
    // With four or more pieces it is not clear which is which, so both parts come back empty.
    default:
      return {"", ""};
  }
}

// Only a commit of exactly ten characters can match: "0123456789" fits a hash that begins with it,
// while a nine-character prefix or an empty commit does not. The length test on the hash keeps a
// short one from matching.
bool IsProductionCommitID(const std::string& commitID, const std::string& productionHash) {
  return commitID.size() == 10 && productionHash.size() >= 10 && productionHash.compare(0, 10, commitID) == 0;
}

// A name without a commit yields IsProduction false together with the production hash. A failed
// lookup is an error and not a "no".
base::core::Result<ProductionCommit> isVersionProduction(const base::core::ContextPtr& ctx, Env& env,
                                                         const std::string& packageName) {
  auto [version, commit] = PackageNameVersionAndCommit(packageName);
  auto hash = ProductionHash(ctx, env, version);
  if (!hash.ok()) return hash.error();
  return ProductionCommit{IsProductionCommitID(commit, *hash), *hash};
}

// True means go on. Only a version ending in "debug" leads to the question, and only in an
// interactive session; otherwise the run proceeds unasked.
bool checkToolsVSEngineVersion(Env& env) {
  const std::string& version = env.Version;
  const std::string debug = "debug";
  // The length test comes first because the subtraction would wrap around for a version shorter
  // than the suffix.
  bool is_debug = version.size() >= debug.size() && version.compare(version.size() - debug.size(), debug.size(), debug) == 0;
  if (!is_debug || !env.Io->IsInteractive()) return true;
  // CommitChanges returns an error when the user declines, so the negation turns consent into
  // true.
  return !env.Io->CommitChanges(
      "You are using debug version of traskel. Are you sure your target quarneldb-server version is debug?");
}

// The first package marked active wins, and its version is returned as recorded. A host with none
// gives an empty text.
std::string getActiveVersion(const std::vector<InstalledPackage>& packages) {
  for (const auto& p : packages) {
    if (p.Active) return p.Version;
  }
  return "";
}

// Ignores whatever follows the three numbers, so 8.6.20 and 8.6.20+b2 count as the same.
bool IsMainVersionSame(const base::text::SemVer& a, const base::text::SemVer& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch;
}

namespace {
// Returns a reference and no copy, so the result is valid only as long as the map is. The empty
// list is static so that a host without an entry also gets a reference that outlives the call.
const std::vector<InstalledPackage>& PackagesOf(const InstalledPackages& installed,
                                                const fleet::system::HostPtr& host) {
  static const std::vector<InstalledPackage> none;
  auto it = installed.find(host->ID().String());
  return it == installed.end() ? none : it->second;
}
}  // namespace

// Compares the text of the versions, so a build suffix must match too. A host without an active
// package makes the answer false, and an empty host list makes it true.
bool IsVersionActiveOnAllHosts(const std::vector<fleet::system::HostPtr>& hosts, const InstalledPackages& installed,
                               const base::text::SemVer& version) {
  for (const auto& host : hosts) {
    if (getActiveVersion(PackagesOf(installed, host)) != version.String()) return false;
  }
  return true;
}

// Looser than the check above: the three numbers have to match. A host whose active version cannot
// be parsed is listed as different, and an empty result means that no host differs.
std::vector<std::string> GetHostsWithDifferentVersion(const std::vector<fleet::system::HostPtr>& hosts,
                                                      const InstalledPackages& installed,
                                                      const base::text::SemVer& version) {
  std::vector<std::string> out;
  for (const auto& host : hosts) {
    auto active = base::text::ParseSemVer(getActiveVersion(PackagesOf(installed, host)));
    if (!active.ok() || !IsMainVersionSame(*active, version)) out.push_back(host->Hostname());
  }
  return out;
}

base::core::Result<base::text::SemVer> RunningVersion(const std::vector<base::text::SemVer>& running,
                                                      const base::text::SemVer& target,
                                                      const std::optional<base::text::SemVer>& master) {
  if (running.empty()) return base::core::MakeError("no node versions to compare");
  const base::text::SemVer* other = nullptr;  // the first that differs from the first node's
  for (const auto& v : running) {
    if (!Equal(v, running[0])) {
      other = &v;
      break;
    }
  }
  if (!other) return running[0];
  // The first node may be on either side of the split, so the pair is put in order before it is
  // compared with the target.
  const bool first_lower = base::text::CompareSemVer(running[0], *other) < 0;
  const base::text::SemVer& low = first_lower ? running[0] : *other;
  const base::text::SemVer& high = first_lower ? *other : running[0];
  // A third version anywhere fits neither half-way case and leads to the error at the end.
  const bool two_only = std::all_of(running.begin(), running.end(),
                                    [&](const base::text::SemVer& v) { return Equal(v, low) || Equal(v, high); });
  // Some nodes run the target, the others one older version: an upgrade to
  // this target stopped half-way, and this one finishes it.
  if (two_only && Equal(high, target)) return low;
  // An upgrade to a version below the target stopped half-way: it restarts
  // the master aggregator last, so the master still runs the older one.
  // This run takes every node on from there.
  if (two_only && base::text::CompareSemVer(high, target) < 0 && master && Equal(*master, low)) return low;
  // Also reached with two versions when the higher one is above the target, or when it is below
  // the target and the master does not run the lower one or is not known.
  return base::core::Errorf("There are nodes running different Quarnel DB versions: {} and {}", running[0].String(),
                            other->String());
}

// The order of the arguments matters: the target's commit may be the ten-character short form,
// while the installed one has to be the same text or the longer hash that starts with it.
bool SameBuild(const std::string& installedCommit, const std::string& targetCommit) {
  if (installedCommit == targetCommit) return true;
  // A package file names its build by the first characters of its commit.
  return targetCommit.size() == 10 && installedCommit.starts_with(targetCommit);
}

// Returns whether to upgrade, a line to print and an error, in that order. With skip set none of
// the tests applies and the upgrade goes ahead, even to a lower version.
VersionDecision DecideUpgrade(const base::text::SemVer& current, const base::text::SemVer& target, bool skip,
                              const std::string& installedCommit, const std::string& targetCommit) {
  if (!skip && Equal(target, current) && SameBuild(installedCommit, targetCommit)) {
    return {false, fmt::format("The cluster is already running version {}", target.String()), {}};
  }
  // Reached for equal versions only when the commits differ, since the same build has returned
  // above. Swapping the two tests would reinstall a build that is already running.
  if (!skip && Equal(target, current)) {
    return {true,
            fmt::format("Upgrade from commit {} to {} on version {} will be performed", installedCommit, targetCommit,
                        target.String()),
            {}};
  }
  // Without skip a lower target is an error and not a quiet "no upgrade needed": 8.6.20 to 8.6.10
  // stops here.
  if (!skip && base::text::CompareSemVer(target, current) < 0) {
    return {false, "",
            base::core::Errorf(
                "Cannot perform automatic upgrade from {} to {}. If you want to perform the operation anyway, "
                "please add --skip-version-check flag to your command",
                current.String(), target.String())};
  }
  // Left for a higher target and for any target under skip.
  return {true, "", {}};
}

// Reports on nodes one by one: one that cannot be asked gets its error in Err and the rest keep
// their versions. The call as a whole fails only when no cluster is known, the nodes cannot be
// listed or the asking itself is cut short.
base::core::Result<std::vector<NodeRun>> NodeVersions(const base::core::ContextPtr& ctx, Env& env) {
  if (!env.Snapshot) return base::core::MakeError("no cluster is known");
  std::vector<model::cluster::Node> nodes;
  if (base::core::Error err = env.Snapshot->ListNodesAllHosts(ctx, &nodes)) return err;
  std::vector<NodeRun> out(nodes.size());
  // Each node's failure is its own; only the context's end stops the rest.
  auto versions = AskNodeVersions(ctx, env, nodes);
  if (!versions.ok()) return versions.error();
  // Results stand at the index of their node, so the two vectors are read side by side.
  for (size_t i = 0; i < nodes.size(); ++i) {
    out[i].Node = fmt::format("'{}':{}", nodes[i].Host->Hostname(), nodes[i].Port);
    const base::core::Result<base::text::SemVer>& running = (*versions)[i];
    if (running.ok()) {
      out[i].Version = running->String();
    } else {
      out[i].Err = running.error();
    }
  }
  return out;
}

// Names the nodes that run the given version, in listing order; an empty list means that none
// does.
base::core::Result<std::vector<std::string>> NodesRunningVersion(const base::core::ContextPtr& ctx, Env& env,
                                                                 const base::text::SemVer& version) {
  auto runs = NodeVersions(ctx, env);
  if (!runs.ok()) return runs.error();
  std::vector<std::string> out;
  for (const NodeRun& run : *runs) {
    // Stricter than NodeVersions: a node that gave no answer might run this very version, so a
    // list without it would mislead.
    if (run.Err) return run.Err;
    auto parsed = base::text::ParseSemVer(run.Version);
    if (parsed.ok() && Equal(*parsed, version)) out.push_back(run.Node);
  }
  return out;
}

// Success does not mean there is something to do: the caller has to read the first field of the
// result, which is false when the cluster already runs the same build. Any of the questions asked
// on the way can end the check with an error.
base::core::Result<CompareVersions> CheckVersions(const base::core::ContextPtr& ctx, Env& env,
                                                  const base::text::SemVer& target, bool skip,
                                                  const ProductionCommit& targetCommit) {
  // Connected before anything is asked of the nodes; the same connection is used below for the
  // dravikctl version.
  auto master = model::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
  if (!master.ok()) return master.error();
  if (!checkToolsVSEngineVersion(env)) {
    return base::core::MakeError(
        "Error: debug and release versions of traskel and engine cannot be used together in upgrade");
  }
  std::vector<model::cluster::Node> nodes;
  if (base::core::Error err = env.Snapshot->ListNodesAllHosts(ctx, &nodes)) return err;
  // Every node is asked (the nodes of a host in one command, the hosts side
  // by side); the error returned is that of the first node in order that
  // failed or runs too old a version, as when they were asked in turn.
  auto versions = AskNodeVersions(ctx, env, nodes);
  if (!versions.ok()) return versions.error();
  std::vector<base::text::SemVer> running(nodes.size());
  std::optional<base::text::SemVer> master_version;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const base::core::Result<base::text::SemVer>& version = (*versions)[i];
    // One node without an answer stops the check here, unlike in NodeVersions, because the
    // starting version has to account for all of them.
    if (!version.ok()) return version.error();
    if (base::text::CompareSemVer(*version, kMinVersion) < 0) {
      return base::core::Errorf("There are nodes running dravik version {}, the minimum version to use this tool is {}",
                                version->String(), kMinVersion.String());
    }
    running[i] = *version;
  }
  if (running.empty()) return base::core::MakeError("no master aggregator found in this cluster");
  // Without a master among the nodes the value stays unset, and RunningVersion then does not
  // accept a split that lies wholly below the target.
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].Role == db::dravik::Role::Master) master_version = running[i];
  }
  auto running_version = RunningVersion(running, target, master_version);
  if (!running_version.ok()) return running_version.error();
  const base::text::SemVer current = *running_version;
  // RunningVersion returns either the common version or the lower of two, so a node that differs
  // from it is ahead of it.
  auto ahead =
      std::find_if(running.begin(), running.end(), [&](const base::text::SemVer& v) { return !Equal(v, current); });
  if (ahead != running.end()) {
    env.Io
        ->Println(fmt::format("Some nodes already run Quarnel DB {} (an earlier upgrade did not finish): the upgrade "
                              "goes on from {}",
                              ahead->String(), current.String()))
        .Ignore();
  }
  auto ctl = master->Ctl->Version(ctx);
  if (!ctl.ok())
    return base::core::Wrap(ctl.error(), "Could not check the version of the current dravikctl installation");
  auto ctl_version = base::text::ParseSemVer(ctl->Version);
  if (!ctl_version.ok()) return base::core::Errorf("Invalid dravikctl version: {}", ctl->Version);
  // Stays empty when the lookup fails and the user chooses to go on; a dravikctl that reports a
  // commit then counts as not production.
  std::string production_hash;
  // Asked for the version dravikctl has now and not for the target, whose production status the
  // caller passes in.
  if (auto hash = ProductionHash(ctx, env, ctl_version->String()); hash.ok()) {
    production_hash = *hash;
  } else if (base::core::Error err = env.Io->CommitChanges(
                 "Cannot check whether cluster is running production version of Quarnel DB. Would you like to "
                 "continue?")) {
    return err;
  }
  const bool cluster_production = ctl->CommitHash == production_hash;
  // Warns in both directions, from production to dev and from dev to production. With skip the
  // question is left out.
  if (!skip && cluster_production != targetCommit.IsProduction) {
    if (base::core::Error err = env.Io->CommitChanges(
            "WARNING: you are about to perform upgrade between production and dev versions. Are you sure you want to "
            "continue?")) {
      return err;
    }
  }
  // Only a notice: differing versions of dravikctl and the nodes do not stop the run.
  if (!Equal(*ctl_version, current)) {
    env.Io->Println(fmt::format("dravikctl and runtime dravik nodes are running different versions: {} and {} "
                                "respectively",
                                ctl_version->String(), current.String()))
        .Ignore();
  }
  // The version compared is that of the nodes, while the installed commit is the one dravikctl
  // reports.
  VersionDecision decision = DecideUpgrade(current, target, skip, ctl->CommitHash, targetCommit.CommitHash);
  if (decision.Err) return decision.Err;
  if (!decision.Line.empty()) env.Io->Println(decision.Line).Ignore();
  return CompareVersions{decision.NeedsUpgrade, current, target};
}

}  // namespace traskel::ops::upgrade
