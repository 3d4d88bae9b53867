// The check driver: the selected checkers over a report (an archive or an
// unpacked directory), their results printed and counted by status, and a
// fresh collection checked at once.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "model/env/env.h"
#include "ops/report/check/check.h"
#include "ops/report/driver/checker_registry.h"
#include "ops/report/driver/local.h"
#include "ops/report/driver/reader.h"
#include "ops/report/schema/registry.h"

namespace traskel::ops::report::driver {

struct CheckOptions {
  schema::Registry* Registry = nullptr;
  std::string ReportPath;  // an archive or an unpacked report directory
  bool ShowSkips = false;
  check::Status IgnoreStatusBelow = check::Status::Unknown;
  // When set, gets the hosts that hold only the record of their failed
  // collection.
  std::vector<std::string>* Uncollected = nullptr;
};

struct CollectAndCheckOptions {
  std::vector<std::string> Hosts;
  std::string TempDir;
  std::string RemoteTempDir;
  bool ShowSkips = false;
  check::Status IgnoreStatusBelow = check::Status::Unknown;
  schema::Registry* CollectorsRegistry = nullptr;
  schema::Registry* CheckersRegistry = nullptr;  // null: a fresh default one
  std::vector<std::string>* Uncollected = nullptr;  // as in CheckOptions
};

// The checker IDs of each overall status, in the order of the results.
using CheckStatus = std::map<check::Status, std::vector<std::string>>;

base::core::Result<std::vector<check::Formatter>> Check(model::env::Env& tool, const CheckOptions& options);
// The selected checkers over an opened report; the I/O manager's failure to
// show a checker's spinner stops the run with its error.
base::core::Result<std::vector<check::Formatter>> CheckUnpackedReport(const Env& env, const schema::Registry& registry,
                                                                      const CheckerIndexMap& index,
                                                                      schema::ReportReader& reader);
// "<id> <dots> [<tag>]", the bracket in one column for IDs up to 46 bytes.
std::string CheckMsg(const std::string& id, check::Status status);
// Prints each checker at or above `lowest` (Unavailable ones never) and
// counts them all.
base::core::Result<CheckStatus> PrintCheckResults(std::vector<check::Formatter> results, const Env& env,
                                                  bool show_skips, check::Status lowest);
base::core::Result<std::vector<check::Formatter>> CollectAndCheck(model::env::Env& tool,
                                                                  const CollectAndCheckOptions& options,
                                                                  const std::string& executable);
base::core::Result<CheckStatus> CollectAndCheckAndPrintResults(model::env::Env& tool,
                                                               const CollectAndCheckOptions& options,
                                                               const std::string& executable);

}  // namespace traskel::ops::report::driver
