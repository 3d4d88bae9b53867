// What the checks of engine variables share: the variables of the master
// aggregator, and the node-configuration files read with them.
#pragma once

#include <map>
#include <string>

#include "ops/report/check/check.h"
#include "ops/report/checkers/helpers/helpers.h"
#include "ops/report/schema/schema.h"

namespace traskel::ops::report::checkers {

struct MasterVariables {
  helpers::ShowVariablesResult Variables;
  // Unavailable when the variables were not found.
  check::Result Result;
  bool Found = false;
};
MasterVariables ShowMasterAggVariables(schema::ReportReader& report, const helpers::MasterNodeInfo& master);

// The host's numactl.cnf entries of dravikNumaConfig by node ID.
base::core::Result<std::map<std::string, schema::FileInfo>> DravikNumaConfigReader(schema::ReportReader& report,
                                                                                   const std::string& host);

}  // namespace traskel::ops::report::checkers
