// Semantic versions (Semantic Versioning 2.0.0): "major.minor.patch" without
// leading zeros, an optional "-" pre-release and an optional "+" build part.
#pragma once

#include <string_view>

#include "util/core/result.h"
#include "util/text/semver.h"

namespace queries {

// Fails with "invalid semantic version "<text>": <why>".
util::Result<util::SemVer> util::ParseSemVer(std::string_view text);

// Precedence: negative, zero or positive as `a` ranks below, equal to or
// above `b`. A pre-release ranks below its release; build parts are ignored.
int util::CompareSemVer(const util::SemVer& a, const util::SemVer& b);

// Whether the version that the node-control program reported ranks below
// `minVersion`; an unreadable version fails, wrapped in "Could not parse the
// server version".
util::Result<bool> IsVersionLessThan(std::string_view reported, const util::SemVer& minVersion);

}  // namespace queries
