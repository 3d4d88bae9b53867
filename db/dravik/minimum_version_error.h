// The error of a command that the installed server version is too old for.
#pragma once

#include <string>

#include "base/core/error.h"
#include "base/text/semver.h"

namespace traskel::db::dravik {

// The server is older than a command needs.
class LessThanMinimumVersionError final : public base::core::ErrorInfo {
 public:
  LessThanMinimumVersionError(std::string command, base::text::SemVer min_ver)
      : Command(std::move(command)), MinVer(std::move(min_ver)) {}
  std::string Message() const override;
  std::string Command;
  base::text::SemVer MinVer;
};

}  // namespace traskel::db::dravik
