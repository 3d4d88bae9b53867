// Owners and permission bits of the directories and configuration file of
// every node, as the installedPermissions collector recorded them, and the
// texts that list wrongly owned files (also used outside the checks).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/core/json.h"
#include "ops/report/check/check.h"
#include "ops/report/schema/schema.h"

namespace traskel::ops::report::checkers {

std::vector<check::Result> InstalledPermissionsCheck(schema::ReportReader& report);

// One block per owner: its paths under "\tOwned by <owner>:", or their count
// when there are more than ten.
std::string PrintFileOwners(const std::map<std::string, std::vector<std::string>>& owners);
// The paths after two tabs each, one a line, or "\t\t<n> files" for more than ten.
std::string PrintFilesWithInvalidOwners(const std::vector<std::string>& paths);

// The permission bits as ls shows them, without the type and any other
// leading "-": 0750 is "rwxr-x---", 0044 "r--r--".
std::string PermissionString(uint32_t bits);

}  // namespace traskel::ops::report::checkers
