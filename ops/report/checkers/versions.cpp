// The server version checks: the same version on every node, and an
// official release behind each version and commit hash.
#include "ops/report/checkers/versions.h"

#include <chrono>
#include <map>

#include "base/text/semver.h"
#include "base/text/urlquery.h"
#include "db/dravik/server_version.h"
#include "fleet/brisel/release_service.h"
#include "ops/report/checkers/checks_common.h"
#include "ops/report/checkers/cluster_checks.h"
#include "ops/report/checkers/helpers/helpers.h"

namespace traskel::ops::report::checkers {

using namespace internal;

// Faulty settings are returned before any downloader is built; VersionHashesCheck then reports
// that error for each pair it wanted to ask about.
base::core::Result<ReleaseIndex> ReleaseIndexFromEnv() {
  auto service = fleet::brisel::ReleaseServiceFromEnv();
  if (!service.ok()) return service.error();
  return ReleaseIndex{service->BaseURL, base::net::NewDownloader({.ca_file = "", .extra_ca_file = service->CAFile})};
}

namespace {

// Looks only at the ten characters that go into the URL; whatever follows them in the hash has no
// influence on the answer.
bool HexPrefix(const std::string& hash) {
  if (hash.size() < 10) return false;
  for (size_t i = 0; i < 10; ++i) {
    // The cast is needed because isxdigit is undefined for negative char values.
    if (!isxdigit(static_cast<unsigned char>(hash[i]))) return false;
  }
  return true;
}

}  // namespace

base::core::Result<bool> OfficialVersionHash(const base::core::ContextPtr& ctx, const ReleaseIndex& index,
                                             const std::string& version, const std::string& hash) {
  // The pair names a path of the service: only a well-formed one is asked.
  if (!base::text::ParseSemVer(version).ok() || !HexPrefix(hash)) return false;
  // Version 8.5.1 with a hash starting 0123456789ab gives
  // ".../dravikserver/8.5.1-0123456789.json". A plus sign in a build version is escaped to %2B.
  const std::string url = index.BaseURL + "/production/index/dravikserver/" +
                          base::text::PercentEscape(version, false) + "-" + hash.substr(0, 10) + ".json";
  base::core::Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The limit is derived from ctx, so each attempt gets its own two seconds but also ends when
    // the caller's context does.
    auto [attempt_ctx, cancel] = base::core::WithTimeout(ctx, std::chrono::seconds(2));
    auto body = index.Download(attempt_ctx, url);
    cancel();
    if (body.ok()) {
      (*body)->Close();
      return true;
    }
    // A status error means that the service was reached and has answered, so it is final. Only
    // failures without an answer, such as a timeout, go on to the next attempt.
    if (body.error().As<base::net::HTTPStatusError>() != nullptr) return false;
    last = body.error();
    // An expired attempt does not end ctx itself; if ctx is done, further attempts could not
    // succeed either.
    if (ctx->Done()) break;
  }
  return last;
}

// Nodes are grouped by version, and the number of groups decides the verdict. A node without a
// description gets its own finding and joins no group, so "all nodes" means all nodes that could
// be read.
Results DravikVersionsCheck(schema::ReportReader& report) {
  Results results;
  std::map<std::string, std::vector<std::string>> versions;
  helpers::ForEachGuardedHost(report, results, [&](const std::string& host, const schema::NodesOutput& nodes) {
    for (const auto& node : nodes) {
      if (!node.Err.empty()) {
        results.push_back(check::UnavailableForNode(schema::kNodesCollectorID, report.NodeInfo(node.DravikID), node.Err));
      } else if (!node.Props) {
        results.push_back(check::UnavailableForNode(schema::kNodesCollectorID, node.DravikID,
                                                    std::string("no description of the node")));
      } else {
        versions[node.Props->Version].push_back(report.NodeInfo(node.DravikID));
      }
    }
  });
  if (versions.empty()) {
    results.push_back(Notef("No Quarnel DB nodes found"));
  } else if (versions.size() == 1) {
    results.push_back(Notef("version {} running on all nodes", versions.begin()->first));
  } else {
    results.push_back(Failuref("not all Quarnel DB versions are the same"));
    // The map orders versions as text, so "10.0.0" would be listed before "8.5.1".
    for (const auto& [version, nodes] : versions) results.push_back(Notef("{} on {}", version, fmt::join(nodes, ", ")));
  }
  return results;
}

// Nodes are grouped by version and hash together, so the service is asked once per distinct pair,
// however many nodes share it. An official pair adds no finding.
Results VersionHashesCheck(schema::ReportReader& report) {
  Results results;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> pairs;
  ForEachNodeVariables(report, results, [&](const std::string&, const std::string& info,
                                             const std::map<std::string, std::string>& vars) {
    // The hash is looked up first and a miss ends the node, so a node lacking both variables is
    // reported for the hash alone.
    auto hash = vars.find("dravik_version_hash");
    if (hash == vars.end()) {
      results.push_back(Failuref("dravik_version_hash for {} not found in show variables output", info));
      return;
    }
    auto version = vars.find("dravik_version");
    if (version == vars.end()) {
      results.push_back(Failuref("dravik_version for {} not found in show variables output", info));
      return;
    }
    pairs[{version->second, hash->second}].push_back(info);
  });
  const std::string caveat = fmt::format("We were unable to check whether this is an official version\n{}",
                                         fmt::format("For more details, see {}", Doc("/dravik-report-redir/check-version")));
  auto index = ReleaseIndexFromEnv();
  auto ask = [&](const std::string& version, const std::string& hash) -> base::core::Result<bool> {
    if (!index.ok()) return index.error();
    // The background context sets no limit of its own: a pair can take three attempts of two
    // seconds, so two pairs with a silent service take about twelve seconds.
    return OfficialVersionHash(base::core::Context::Background(), *index, version, hash);
  };
  if (pairs.size() == 1) {
    const auto& [version, hash] = pairs.begin()->first;
    auto official = ask(version, hash);
    if (!official.ok()) {
      // The message is stored as it is. Given to Failuref as the pattern, braces in it would be
      // read as format fields.
      results.push_back({Status::Failure, official.error().Message()});
      results.push_back(Warningf("{}\n{}", fmt::format("Quarnel DB version {} (commit hash {}) is present on all nodes", version, hash),
                                 caveat));
    } else if (!*official) {
      results.push_back(Failuref("the commit hash {} found on all nodes, is not an official release", hash));
    }
    return results;
  }
  // With several pairs each finding must name its nodes. With none, because no node had both
  // variables, the loop adds nothing to the findings made above.
  for (const auto& [pair, nodes] : pairs) {
    const auto& [version, hash] = pair;
    auto official = ask(version, hash);
    if (!official.ok()) {
      results.push_back({Status::Failure, official.error().Message()});
      results.push_back(Warningf("{}\n{}",
                                 fmt::format("Quarnel DB version {} (commit hash {}) is present on the following nodes:\n{}",
                                             version, hash, fmt::join(nodes, "\n")),
                                 caveat));
    } else if (!*official) {
      results.push_back(Failuref("the commit hash {} on {} is not an official release", hash, fmt::join(nodes, " ")));
    }
  }
  return results;
}

}  // namespace traskel::ops::report::checkers
