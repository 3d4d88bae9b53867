/*
 * Turns the collector's JSON for a host into typed nodes and file statistics, then compares them
 * with fixed expected permissions and with the node's own user. installedPermissionsCheck drives
 * the work: for each host it calls InstalledPermissionsReader, then hands five statistics per
 * healthy node to checkFileStats. UnmarshalJSON defines how the JSON becomes the data type that
 * the reader passes on to be filled. Findings are appended to one list in host and node order, and
 * a host or node that reports an error adds its own entry without stopping the rest. The Print
 * functions and PermissionString only format text for those findings.
 */
#include "report/checkers/permissions.h"

#include "report/checkers/checks_common.h"
#include "report/collectors/helpers/readers.h"

namespace report::checkers {

using namespace internal;

namespace {

constexpr const char* kCollectorID = "installedPermissions";

// An absent or null key counts as success and leaves *out as it was, so the defaults of the
// structs survive. Only a present value of another type is an error.
util::Error Text(const util::Json& json, const char* key, std::string* out) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return {};
  if (!it->is_string()) return util::Errorf("{}: {} is not a string", kCollectorID, key);
  *out = it->get<std::string>();
  return {};
}

// Fills stat field by field, so an error can leave the earlier fields set. A null statistic is
// accepted and keeps the defaults.
util::Error Decode(const util::Json& json, FileStat* stat) {
  if (json.is_null()) return {};
  if (!json.is_object()) return util::Errorf("{}: a file statistic is not an object", kCollectorID);
  if (auto p = json.find("permissions"); p != json.end() && !p->is_null()) {
    // Negative and fractional numbers are refused here. JSON has no octal notation, so the mode
    // 0750 arrives as 488.
    if (!p->is_number_unsigned()) return util::Errorf("{}: permissions is not a number", kCollectorID);
    stat->Permissions = p->get<uint32_t>();
  }
  if (util::Error err = Text(json, "owner", &stat->Owner); !err.ok()) return err;
  if (util::Error err = Text(json, "error", &stat->Err); !err.ok()) return err;
  // A value that is not an object is passed over and leaves the map empty, which checkFileStats
  // takes as no foreign owners.
  if (auto owners = json.find("nonDravikFilesOwners"); owners != json.end() && owners->is_object()) {
    for (const auto& [owner, paths] : owners->items()) {
      if (!paths.is_array()) return util::Errorf("{}: the paths of an owner are not a list", kCollectorID);
      for (const auto& path : paths) {
        if (!path.is_string()) return util::Errorf("{}: a path is not a string", kCollectorID);
        // The first path creates the owner's entry, so an owner with an empty list never appears
        // in the map.
        stat->NonDravikFilesOwners[owner].push_back(path.get<std::string>());
      }
    }
  }
  return {};
}

}  // namespace

// Nodes are appended as they are decoded, so after an error data may already hold the nodes before
// the bad one. A missing or null list is valid and gives no nodes.
util::Error UnmarshalJSON(const util::Json& json, InstalledPermissionsData* data) {
  if (!json.is_object()) return util::Errorf("{} data is not an object", kCollectorID);
  if (util::Error err = Text(json, "error", &data->Err); !err.ok()) return err;
  auto nodes = json.find("nodes");
  if (nodes == json.end() || nodes->is_null()) return {};
  if (!nodes->is_array()) return util::Errorf("{}: nodes is not a list", kCollectorID);
  for (const auto& item : *nodes) {
    if (!item.is_object()) return util::Errorf("{}: a node is not an object", kCollectorID);
    NodePermissions node;
    for (auto [key, field] : {std::pair{"err", &node.Err}, std::pair{"dravikID", &node.DravikID},
                              std::pair{"dravikUser", &node.DravikUser}}) {
      if (util::Error err = Text(item, key, field); !err.ok()) return err;
    }
    for (auto [key, stat] : {std::pair{"auditLogsStat", &node.AuditLogsStat}, std::pair{"dataStat", &node.DataStat},
                             std::pair{"dravikCnfStat", &node.DravikCnfStat},
                             std::pair{"traceLogsStat", &node.TraceLogsStat},
                             std::pair{"plancacheStat", &node.PlancacheStat}}) {
      // An absent statistic keeps permissions 0 and an empty owner, which checkFileStats reports
      // as "---------" and as an undefined owner.
      if (auto it = item.find(key); it != item.end()) {
        if (util::Error err = Decode(*it, stat); !err.ok()) return err;
      }
    }
    data->Nodes.push_back(std::move(node));
  }
  return {};
}

InstalledPermissionsRead InstalledPermissionsReader(schema::ReportReader& report, const std::string& host) {
  InstalledPermissionsRead out;
  auto read = collectors::helpers::GetFilesAndUnmarshalCollectorOutput(report, host, &out.Data, kCollectorID);
  out.Files = std::move(read.Files);
  out.Err = read.Err;
  return out;
}

// The shifts 6, 3 and 0 pick the digits for owner, group and others. For 0640 the digits 6, 4 and
// 0 give "rw-", "r--" and "---". Bits above the lowest nine do not show.
std::string PermissionString(uint32_t bits) {
  std::string out;
  for (int shift = 6; shift >= 0; shift -= 3) {
    out += (bits >> shift) & 4 ? 'r' : '-';
    out += (bits >> shift) & 2 ? 'w' : '-';
    out += (bits >> shift) & 1 ? 'x' : '-';
  }
  return out;
}

// The prefix indents the first path and the separator indents the later ones. Ten paths are still
// listed; eleven become a count.
std::string PrintFilesWithInvalidOwners(const std::vector<std::string>& paths) {
  if (paths.size() > 10) return fmt::format("\t\t{} files", paths.size());
  return "\t\t" + fmt::format("{}", fmt::join(paths, "\n\t\t"));
}

std::string PrintFileOwners(const std::map<std::string, std::vector<std::string>>& owners) {
  std::vector<std::string> blocks;
  for (const auto& [owner, paths] : owners) {
    // This limit matches the one in PrintFilesWithInvalidOwners. Testing it here first puts the
    // count on the owner's own line, so change both limits together.
    if (paths.size() > 10) {
      blocks.push_back(fmt::format("\tOwned by {}: {} files", owner, paths.size()));
    } else {
      blocks.push_back(fmt::format("\tOwned by {}:\n{}", owner, PrintFilesWithInvalidOwners(paths)));
    }
  }
  return fmt::format("{}", fmt::join(blocks, "\n"));
}

namespace {

// A collection error ends the check, since the other fields then say nothing useful. Otherwise the
// three tests are independent, and one statistic can add up to three results.
void checkFileStats(const FileStat& stat, uint32_t required, const std::string& name, const std::string& node,
                    const std::string& user, Results& results) {
  if (!stat.Err.empty()) {
    results.push_back({Status::Error, fmt::format("error getting {} statistics: {}", name, stat.Err)});
    return;
  }
  // The match is exact, so tighter permissions fail too: 0700 does not satisfy 0750.
  if (stat.Permissions != required) {
    results.push_back(Failuref("invalid permissions {} for {} on node {}: {} required", PermissionString(stat.Permissions),
                               name, node, PermissionString(required)));
  }
  // With an empty user there is nothing to compare the owner with; installedPermissionsCheck has
  // already warned about that once for the node.
  if (stat.Owner.empty()) {
    results.push_back(Warningf("unable to define {} owner", name));
  } else if (!user.empty() && user != stat.Owner) {
    results.push_back(Failuref("{} is owned by {} on node {}, when it should be owned by user {}", name, stat.Owner,
                               node, user));
  }
  if (!stat.NonDravikFilesOwners.empty()) {
    results.push_back(Failuref("{} contains files that are not owned by user {}:\n{}", name, user,
                               PrintFileOwners(stat.NonDravikFilesOwners)));
  }
}

}  // namespace

Results installedPermissionsCheck(schema::ReportReader& report) {
  Results results;
  for (const auto& host : report.Hosts()) {
    auto read = InstalledPermissionsReader(report, host);
    if (!read.Err.ok()) {
      results.push_back(check::UnavailableForHost(kCollectorID, host, read.Err));
      continue;
    }
    // This is only a note: the data is still checked, and just the first file is named.
    if (!read.Files.empty()) {
      results.push_back(Notef("{} collector on {} had non-empty stderr output, can be found at {}/{}", kCollectorID,
                              host, kCollectorID, read.Files.front().Path));
    }
    if (!read.Data.Err.empty()) {
      results.push_back(
          {Status::Error, fmt::format("{} collection error for host {}: {}", kCollectorID, host, read.Data.Err)});
      continue;
    }
    for (const auto& node : read.Data.Nodes) {
      if (!node.Err.empty()) {
        results.push_back(
            {Status::Error, fmt::format("{} collection error for node {}: {}", kCollectorID, node.DravikID, node.Err)});
        continue;
      }
      // The node is not skipped, because its permission bits can be judged without knowing the
      // user.
      if (node.DravikUser.empty()) {
        results.push_back(Warningf("Unable to determine a dravik user for node {}", node.DravikID));
      }
      // The required modes are octal literals, so the leading zero matters. Directories need 0750,
      // while the configuration file needs 0644.
      checkFileStats(node.AuditLogsStat, 0750, "auditlogs directory", node.DravikID, node.DravikUser, results);
      checkFileStats(node.DataStat, 0750, "data directory", node.DravikID, node.DravikUser, results);
      checkFileStats(node.DravikCnfStat, 0644, "dravik.cnf file", node.DravikID, node.DravikUser, results);
      checkFileStats(node.TraceLogsStat, 0750, "tracelogs directory", node.DravikID, node.DravikUser, results);
      checkFileStats(node.PlancacheStat, 0750, "plancache directory", node.DravikID, node.DravikUser, results);
    }
  }
  return results;
}

}  // namespace report::checkers
