// The engine variables whose values should stay at their defaults, with the
// values that count as default, for each server release line, and the rules
// that pick a node's release line and compare one variable.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/result.h"
#include "base/text/semver.h"

namespace traskel::ops::report::checkers {

// Release key ("7.3") -> variable name -> accepted values, the default first.
using ExpectedVariables = std::map<std::string, std::map<std::string, std::vector<std::string>>>;
// The table of the packed resources' default_variables.tsv, read once.
const ExpectedVariables& ExpectedVariablesByRelease();
// The table of a text in that file's form: per line a variable, the release
// keys it holds for (separated by spaces) and its accepted values, separated
// by tabs; empty lines and lines that start with "#" say nothing. An error
// names the first line that breaks the form or repeats a variable of a key.
base::core::Result<ExpectedVariables> ParseExpectedVariables(std::string_view text);
// The lowest server version the table covers: 7.0.0.
const base::text::SemVer& MinVersion();

// The rows of a release key; none for a key the table lacks.
const std::map<std::string, std::vector<std::string>>& RowsOf(const std::string& key);

// The release key of a node from its SHOW VARIABLES output: "7.5" without a
// readable dravik_version, "7.0" below MinVersion, else major.minor.
std::string ReleaseKey(const std::map<std::string, std::string>& variables);

enum class VariableOutcome { kDefault, kDiffers, kMissing };
// Compares the node's value of `name` with the accepted values: equal
// without regard to case, or both numbers less than 0.000001 apart.
VariableOutcome CompareVariable(const std::string& name, const std::vector<std::string>& accepted,
                                const std::map<std::string, std::string>& variables);

// The settings the cluster's failure detection and DDL rely on, held to
// these exact texts whatever the release.
const std::vector<std::pair<std::string, std::string>>& RequiredSettings();

}  // namespace traskel::ops::report::checkers
