// Environment validation for the programs that change a cluster: a
// plenk-report of this very build on the administration host collects a
// pre-installation report of the hosts, the checkers of this program check
// it, and the user decides whether to go on when something is wrong.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/text/outline/outline.h"
#include "host/connection/connection.h"
#include "model/env/env.h"
#include "ops/report/driver/check.h"
#include "ops/report/schema/registry.h"

namespace traskel::ops::report::driver {

inline constexpr const char* kReportProgram = "plenk-report";
inline constexpr const char* kReportNotFoundWarning =
    "Unable to find 'plenk-report' executable in PATH, skipping environment validation";

// No error: go on with the command. An error: stop with it (a failure, or
// the user's "Changes aborted").
base::core::Error ValidateEnv(model::env::Env& tool, const std::vector<std::string>& hostnames);

// Tests only: when not empty, validation collects just these collectors
// (the full pre-installation set takes minutes per host).
std::vector<std::string>& ValidationCollectorsForTesting();

// The collectors a validation runs: those valid before an installation,
// the performance ones among them.
std::unique_ptr<schema::Registry> ValidationCollectors();
// What a validation collects, as an outline for a plan.
base::text::outline::Tree ValidationDryRun();

// The verdict over the statistics; hosts that could not be collected count
// as a problem too.
base::core::Error ProcessCheckStatus(model::env::Env& tool, const CheckStatus& stats,
                                     const std::vector<std::string>& uncollected);

// A plenk-report of this build: on the search path, else in the working
// directory (only a regular file of the invoking user or root that nobody
// else may write). Empty without one; a WrongCommitHashError when only
// another build was found.
base::core::Result<std::string> GetReportExecutablePath(model::env::Env& tool);
base::core::Error VerifySameCommitHash(const base::core::ContextPtr& ctx, model::env::Env& tool,
                                       const std::string& path);

// Whether grade words are coloured: text output with colours on, standard
// output a terminal whose type is not "dumb".
bool ScoreColors(const base::io::Manager& io);
// The grade word, in file mode or without colours as it is; else coloured:
// "INTERMEDIATE" yellow, "SLOW" red, any other word green.
std::string GetStringForScore(const std::string& grade, bool file_mode, bool colors);
std::string GetStringForScore(model::env::Env& tool, const std::string& grade, bool file_mode);

// `pattern` with the local time (2021-03-04T173012) in its "%s" slot.
std::string generateFilenameWithTimestamp(const std::string& pattern);

// Writes `data` (mode 0644) to a new file named by `pattern` (its "%s" the
// local time) in the temporary directory of the connection's host (TMPDIR
// there, else /tmp): through a mktemp file there, renamed into place, so that
// nothing planted under the name redirects the write. The path written;
// `path`, when given, gets it also when writing fails.
base::core::Result<std::string> SaveToFileOnMaster(const base::core::ContextPtr& ctx, const std::string& data,
                                                   const std::string& pattern, const host::connection::Connection& conn,
                                                   std::string* path = nullptr);

}  // namespace traskel::ops::report::driver
