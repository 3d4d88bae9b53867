// What the check functions share: finding one collected file by name, the
// guards a check runs before it reads node data from a host, the master
// aggregator of a report, and one process-list row as text. Every problem
// becomes a check result or an error value; none of them stops a check run.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/core/result.h"
#include "ops/report/check/check.h"
#include "ops/report/schema/nodes.h"
#include "ops/report/schema/schema.h"

namespace traskel::ops::report::checkers::helpers {

inline constexpr const char* kDravikctlInfoCollectorID = "dravikctlInfo";

// The first entry whose path is `name`: an entry carrying an error gives
// that text as the error; none gives "<name> not found among files".
base::core::Result<schema::FileInfo> FindFileInList(const std::string& name,
                                                    const std::vector<schema::FileInfo>& files);

// Whether the host's dravikctlInfo data records a path of dravikctl; an
// error when the data is missing or cannot be decoded.
base::core::Result<bool> IsDravikctlInstalled(schema::ReportReader& report, const std::string& host);
// The host's nodes collection.
base::core::Result<schema::NodesOutput> NodesReader(schema::ReportReader& report, const std::string& host);

// One node's answer to SHOW VARIABLES: its variables, or the node's error.
struct ShowVariablesResult {
  std::map<std::string, std::string> Variables;
  base::core::Error Err;
};
// The host's showVariables data by node ID.
base::core::Result<std::map<std::string, ShowVariablesResult>> ReadShowVariables(schema::ReportReader& report,
                                                                                 const std::string& host);

// A guard's verdict: go on with the host, or report `result` for it.
struct Guard {
  bool Proceed = false;
  check::Result Result;
  // The host's nodes, as CheckDravikctlInstalledAndNodesExist read them.
  schema::NodesOutput Nodes;
};
// dravikctl was found on the host.
Guard CheckDravikctlInstalled(schema::ReportReader& report, const std::string& host);
// As above, and the host has at least one node.
Guard CheckDravikctlInstalledAndNodesExist(schema::ReportReader& report, const std::string& host);

// The walk of most node checks: `check` runs for each host of the report, in
// its order, that passes CheckDravikctlInstalledAndNodesExist, with the
// host's nodes; a host that does not adds the guard's result to `results`.
using GuardedHostFn = std::function<void(const std::string& host, const schema::NodesOutput& nodes)>;
void ForEachGuardedHost(schema::ReportReader& report, std::vector<check::Result>& results,
                        const GuardedHostFn& check);

struct MasterNodeInfo {
  std::string Host;
  // Empty when no single master aggregator was found.
  std::string NodeID;
};
// The master aggregator of the report and the results met on the way.
std::pair<MasterNodeInfo, std::vector<check::Result>> GetMaster(schema::ReportReader& report);

// The fourteen columns of a process-list row as bulleted lines, secrets of
// the running statement (INFO) masked.
std::string PrintProcessListRow(const std::map<std::string, std::string>& row);

// The statement text with the secrets of its CONFIG and CREDENTIALS clauses
// masked as the collectors mask them, so that an archive written without
// masking shows none either; masking a masked text changes nothing.
std::string MaskStatementSecrets(const std::string& statement);

}  // namespace traskel::ops::report::checkers::helpers
