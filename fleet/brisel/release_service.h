// Where the release service is: the base address of its indexes and package
// files, and a CA file to trust for it besides the system's, both read from
// the environment so that a mirror (or a test server) can stand in for it.
//
//   TRASKEL_RELEASE_SERVICE_URL      base address (default kDefaultReleaseServiceURL)
//   TRASKEL_RELEASE_SERVICE_CA_FILE  PEM file of extra certificate authorities
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/core/docs.h"
#include "base/core/result.h"
#include "base/proc/environ.h"

namespace traskel::fleet::brisel {

inline constexpr const char* kReleaseServiceURLVariable = "TRASKEL_RELEASE_SERVICE_URL";
inline constexpr const char* kReleaseServiceCAFileVariable = "TRASKEL_RELEASE_SERVICE_CA_FILE";
inline constexpr std::string_view kDefaultReleaseServiceURL = "https://release.quarneldb.com";
// The documentation page that network failures of the release service name.
inline constexpr std::string_view kOfflineInstallationGuideURL =
    TRASKEL_DOCS_BASE "/db/latest/deploy/offline-installation/";

struct ReleaseService {
  std::string BaseURL;  // https://..., without a trailing slash
  std::string CAFile;   // empty: the system's authorities only
};

// The release service as the environment sets it. An empty variable counts
// as unset; the base address must be an https:// address ("TRASKEL_RELEASE_SERVICE_URL
// must be an https:// address, not \"<value>\"") and loses trailing slashes;
// the CA file must be an absolute path.
base::core::Result<ReleaseService> ReleaseServiceFromEnv(const base::proc::EnvLookup& lookup = base::proc::ProcessEnv);

}  // namespace traskel::fleet::brisel
