// The process environment as a map, and variables looked up one by one.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.h"

namespace traskel::base::proc {

using EnvMap = std::map<std::string, std::string>;

// The environment of this process.
core::Result<EnvMap> Environ();

// Looks up one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process's environment.
std::optional<std::string> ProcessEnv(const std::string& name);

// Each "NAME=value" entry split at its first "=" (the value may be empty or
// hold further "="); a later entry replaces an earlier one of the same name.
// An entry without "=" fails the whole call: "expected string (%s) to contain '='".
core::Result<EnvMap> ParseOsEnvironOutput(const std::vector<std::string>& entries);

}  // namespace traskel::base::proc
