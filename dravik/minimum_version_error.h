// The error of a command that the installed server version is too old for.
#pragma once

#include <string>

#include "util/core/error.h"
#include "util/text/semver.h"

namespace util {

// The server is older than a command needs.
class LessThanMinimumVersionError final : public ErrorInfo {
 public:
  LessThanMinimumVersionError(std::string command, SemVer min_ver)
      : Command(std::move(command)), MinVer(std::move(min_ver)) {}
  std::string Message() const override;
  std::string Command;
  SemVer MinVer;
};

}  // namespace util
