// A repository URL taken apart as the backends read it: scheme, user,
// host, path and query, with escapes decoded; the errors name the location
// ("parse \"<location>\": ...").
#pragma once

#include <string>
#include <string_view>

#include "base/core/result.h"

namespace traskel::model::backup::repository {

// The parts of a repository URL.
struct ParsedURL {
  std::string Scheme;  // lower case
  std::string Opaque;
  std::string User;  // the user name of the user info (never the password)
  bool HasUser = false;
  std::string Host;
  std::string Path;  // escapes decoded
  std::string RawQuery;
};
base::core::Result<ParsedURL> ParseURL(std::string_view location);

}  // namespace traskel::model::backup::repository
