// The process environment as a map.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "util/core/result.h"

namespace util {

using EnvMap = std::map<std::string, std::string>;

// The environment of this process.
Result<EnvMap> Environ();

// Each "NAME=value" entry split at its first "=" (the value may be empty or
// hold further "="); a later entry replaces an earlier one of the same name.
// An entry without "=" fails the whole call: "expected string (%s) to contain '='".
Result<EnvMap> ParseOsEnvironOutput(const std::vector<std::string>& entries);

}  // namespace util
