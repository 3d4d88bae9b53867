// Environment validation for the programs that change a cluster: a
// plenk-report of this very build on the administration host collects a
// pre-installation report of the hosts, the checkers of this program check
// it, and the user decides whether to go on when something is wrong.
#pragma once

#include <string>
#include <vector>

#include "report/driver/check.h"
#include "traskel/config/env/env.h"
#include "traskel/system/connection/connection.h"

namespace report::driver {

inline constexpr const char* kReportProgram = "plenk-report";
inline constexpr const char* kReportNotFoundWarning =
    "Unable to find 'plenk-report' executable in PATH, skipping environment validation";

// No error: go on with the command. An error: stop with it (a failure, or
// the user's "Changes aborted").
util::Error ValidateEnv(traskel::config::Env& tool, const std::vector<std::string>& hostnames);

// Tests only: when not empty, validation collects just these collectors
// (the full pre-installation set takes minutes per host).
std::vector<std::string>& ValidationCollectorsForTesting();

// The verdict over the statistics; hosts that could not be collected count
// as a problem too.
util::Error ProcessCheckStatus(traskel::config::Env& tool, const CheckStatus& stats,
                               const std::vector<std::string>& uncollected);

// A plenk-report of this build: on the search path, else in the working
// directory (only a regular file of the invoking user or root that nobody
// else may write). Empty without one; a WrongCommitHashError when only
// another build was found.
util::Result<std::string> GetReportExecutablePath(traskel::config::Env& tool);
util::Error VerifySameCommitHash(const util::ContextPtr& ctx, traskel::config::Env& tool, const std::string& path);

// The grade word, coloured for a terminal unless in file mode or colours
// are off.
std::string GetStringForScore(traskel::config::Env& tool, const std::string& grade, bool file_mode);

// Writes `data` to a new file named by `pattern` (its "%s" the local time)
// in the temporary directory of the connection's host: through a mktemp
// file there, renamed into place, so that nothing planted under the name
// redirects the write.
util::Result<std::string> SaveToFileOnMaster(const util::ContextPtr& ctx, const std::string& data,
                                             const std::string& pattern,
                                             const traskel::system::connection::Connection& conn);

}  // namespace report::driver
