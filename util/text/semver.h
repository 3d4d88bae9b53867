// A semantic version value: major.minor.patch with optional pre-release and
// build parts.
#pragma once

#include <cstdint>
#include <string>

namespace util {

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

}  // namespace util
