// Owners and permission bits of the directories and configuration file of
// every node, as the installedPermissions collector recorded them, and the
// texts that list wrongly owned files (also used outside the checks).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "report/check/check.h"
#include "report/schema/schema.h"
#include "util/core/json.h"

namespace report::checkers {

struct FileStat {
  uint32_t Permissions = 0;                                        // "permissions"
  std::string Owner;                                               // "owner"
  std::string Err;                                                 // "error"
  std::map<std::string, std::vector<std::string>> NonDravikFilesOwners;  // "nonDravikFilesOwners"
};
struct NodePermissions {
  std::string Err;         // "err"
  std::string DravikID;    // "dravikID"
  std::string DravikUser;  // "dravikUser"
  FileStat AuditLogsStat, DataStat, DravikCnfStat, TraceLogsStat, PlancacheStat;
};
struct InstalledPermissionsData {
  std::vector<NodePermissions> Nodes;  // "nodes"
  std::string Err;                     // "error"
};
util::Error UnmarshalJSON(const util::Json& json, InstalledPermissionsData* data);

struct InstalledPermissionsRead {
  InstalledPermissionsData Data;
  std::vector<schema::FileInfo> Files;
  util::Error Err;
};
InstalledPermissionsRead InstalledPermissionsReader(schema::ReportReader& report, const std::string& host);

std::vector<check::Result> installedPermissionsCheck(schema::ReportReader& report);

// One block per owner: its paths under "\tOwned by <owner>:", or their count
// when there are more than ten.
std::string PrintFileOwners(const std::map<std::string, std::vector<std::string>>& owners);
// The paths after two tabs each, one a line, or "\t\t<n> files" for more than ten.
std::string PrintFilesWithInvalidOwners(const std::vector<std::string>& paths);

// The permission bits as ls shows them without the type: 0750 is "rwxr-x---".
std::string PermissionString(uint32_t bits);

}  // namespace report::checkers
