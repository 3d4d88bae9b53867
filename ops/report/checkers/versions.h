// Whether a server version and commit hash form an official release, as the
// release service's index tells.
#pragma once

#include <string>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/net/downloader.h"

namespace traskel::ops::report::checkers {

struct ReleaseIndex {
  // "https://host[:port]", without a trailing slash.
  std::string BaseURL;
  base::net::URLDownloader Download;
};

// The release service that the environment names, with its extra CA file
// trusted.
base::core::Result<ReleaseIndex> ReleaseIndexFromEnv();

// Up to three GETs of the release's index entry, each bounded by two
// seconds: the first answer decides (200 official, any other status not);
// with no answer at all, the last attempt's error. A version that is not a
// semantic version or a hash whose first ten characters are not hexadecimal
// is not official, and nothing is asked.
base::core::Result<bool> OfficialVersionHash(const base::core::ContextPtr& ctx, const ReleaseIndex& index,
                                             const std::string& version, const std::string& hash);

}  // namespace traskel::ops::report::checkers
