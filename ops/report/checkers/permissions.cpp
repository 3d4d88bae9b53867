/*
 * Judges the recorded modes and owners of five paths per node and renders the findings as text.
 * InstalledPermissionsCheck goes through hosts and nodes and hands the recorded paths to
 * CheckFileStats, which adds to the same result list. Errors narrow on the way down: an unreadable
 * record ends the host, an error on a node ends that node, and an error on a path ends that path,
 * while the rest is still judged.
 */
#include "ops/report/checkers/permissions.h"

#include "ops/report/checkers/checks_common.h"
#include "ops/report/collectors/database/install.h"

namespace traskel::ops::report::checkers {

using namespace internal;

namespace {

constexpr const char* kCollectorID = "installedPermissions";

}  // namespace

std::string PermissionString(uint32_t bits) {
  // As ls shows the mode of a plain file, without the leading "-"s: 0044
  // reads r--r--.
  std::string out;
  // Owner, group and others in turn: 0750 gives rwx, r-x and ---. Bits above these nine are not
  // shown.
  for (int shift = 6; shift >= 0; shift -= 3) {
    out += (bits >> shift) & 4 ? 'r' : '-';
    out += (bits >> shift) & 2 ? 'w' : '-';
    out += (bits >> shift) & 1 ? 'x' : '-';
  }
  // With no bit set the search returns npos; capping it at the size makes substr return an empty
  // text, where npos itself would throw.
  return out.substr(std::min(out.find_first_not_of('-'), out.size()));
}

std::string PrintFilesWithInvalidOwners(const std::vector<std::string>& paths) {
  if (paths.size() > 10) return fmt::format("\t\t{} files", paths.size());
  return "\t\t" + fmt::format("{}", fmt::join(paths, "\n\t\t"));
}

std::string PrintFileOwners(const std::map<std::string, std::vector<std::string>>& owners) {
  std::vector<std::string> blocks;
  for (const auto& [owner, paths] : owners) {
    // Keeps the count on the owner's own line; PrintFilesWithInvalidOwners would put it on the
    // line below.
    if (paths.size() > 10) {
      blocks.push_back(fmt::format("\tOwned by {}: {} files", owner, paths.size()));
    } else {
      blocks.push_back(fmt::format("\tOwned by {}:\n{}", owner, PrintFilesWithInvalidOwners(paths)));
    }
  }
  return fmt::format("{}", fmt::join(blocks, "\n"));
}

namespace {

void CheckFileStats(const collectors::database::FileStat& stat, uint32_t required, const std::string& name, const std::string& node,
                    const std::string& user, Results& results) {
  if (!stat.Err.empty()) {
    results.push_back({Status::Error, fmt::format("error getting {} statistics: {}", name, stat.Err)});
    return;
  }
  // The modes must be equal: 0700 fails against 0750 just as 0755 does.
  if (stat.Permissions != required) {
    results.push_back(Failuref("invalid permissions {} for {} on node {}: {} required", PermissionString(stat.Permissions),
                               name, node, PermissionString(required)));
  }
  // An unknown owner is only a Warning, and an empty user, already reported by the caller, skips
  // the comparison of owners.
  if (stat.Owner.empty()) {
    results.push_back(Warningf("unable to define {} owner", name));
  } else if (!user.empty() && user != stat.Owner) {
    results.push_back(Failuref("{} is owned by {} on node {}, when it should be owned by user {}", name, stat.Owner,
                               node, user));
  }
  if (stat.NonDravikFilesOwners && !stat.NonDravikFilesOwners->empty()) {
    results.push_back(Failuref("{} contains files that are not owned by user {}:\n{}", name, user,
                               PrintFileOwners(*stat.NonDravikFilesOwners)));
  }
}

}  // namespace

Results InstalledPermissionsCheck(schema::ReportReader& report) {
  Results results;
  for (const auto& host : report.Hosts()) {
    auto read = collectors::database::InstalledPermissionsReader(report, host);
    if (!read.Err.ok()) {
      results.push_back(check::UnavailableForHost(kCollectorID, host, read.Err));
      continue;
    }
    // Files collected beside the record do not stop the check; the Note names the first of them.
    if (!read.Files.empty()) {
      results.push_back(Notef("{} collector on {} had non-empty stderr output, can be found at {}/{}", kCollectorID,
                              host, kCollectorID, read.Files.front().Path));
    }
    // Must stay below the test of Err, as Record is dereferenced without a test of its own.
    const collectors::database::InstalledPermissions& data = *read.Record;
    if (!data.Err.empty()) {
      results.push_back(
          {Status::Error, fmt::format("{} collection error for host {}: {}", kCollectorID, host, data.Err)});
      continue;
    }
    // A record without a node list counts as one with no nodes. value_or returns a copy, which the
    // loop keeps alive until it ends.
    for (const auto& node : data.Nodes.value_or(std::vector<collectors::database::NodePermissions>{})) {
      if (!node.Err.empty()) {
        results.push_back(
            {Status::Error, fmt::format("{} collection error for node {}: {}", kCollectorID, node.DravikID, node.Err)});
        continue;
      }
      // No continue here: the modes can be judged without knowing the user.
      if (node.DravikUser.empty()) {
        results.push_back(Warningf("Unable to determine a dravik user for node {}", node.DravikID));
      }
      CheckFileStats(node.AuditLogsStat, 0750, "auditlogs directory", node.DravikID, node.DravikUser, results);
      CheckFileStats(node.DataStat, 0750, "data directory", node.DravikID, node.DravikUser, results);
      CheckFileStats(node.DravikCnfStat, 0644, "dravik.cnf file", node.DravikID, node.DravikUser, results);
      CheckFileStats(node.TraceLogsStat, 0750, "tracelogs directory", node.DravikID, node.DravikUser, results);
      CheckFileStats(node.PlancacheStat, 0750, "plancache directory", node.DravikID, node.DravikUser, results);
    }
  }
  return results;
}

}  // namespace traskel::ops::report::checkers
