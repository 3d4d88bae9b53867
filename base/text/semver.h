// Semantic versions (Semantic Versioning 2.0.0): "major.minor.patch" without
// leading zeros, an optional "-" pre-release and an optional "+" build part;
// their parsing and precedence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/result.h"

namespace traskel::base::text {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string prerelease;  // without the leading "-"
  std::string build;       // without the leading "+"

  // "1.2.3", "1.2.3-rc1", "1.2.3+b7", "1.2.3-rc1+b7".
  std::string String() const {
    std::string out =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!prerelease.empty()) out += "-" + prerelease;
    if (!build.empty()) out += "+" + build;
    return out;
  }

  bool operator==(const SemVer&) const = default;
};

// Fails with "invalid semantic version "<text>": <why>".
core::Result<SemVer> ParseSemVer(std::string_view text);

// Precedence: negative, zero or positive as `a` ranks below, equal to or
// above `b`. A pre-release ranks below its release; build parts are ignored.
int CompareSemVer(const SemVer& a, const SemVer& b);

}  // namespace traskel::base::text
