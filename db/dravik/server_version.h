// The server version that the node-control program reports, against a
// minimum (the versions themselves: base/text/semver.h).
#pragma once

#include <string_view>

#include "base/core/result.h"
#include "base/text/semver.h"

namespace traskel::db::dravik {

// Whether the version that the node-control program reported ranks below
// `minVersion`; an unreadable version fails, wrapped in "Could not parse the
// server version".
base::core::Result<bool> IsVersionLessThan(std::string_view reported, const base::text::SemVer& minVersion);

}  // namespace traskel::db::dravik
