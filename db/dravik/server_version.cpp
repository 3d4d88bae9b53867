/*
 * Parses the reported version and compares it with the minimum by semantic-version order; text
 * that does not parse gives a wrapped error, never a verdict.
 */
#include "db/dravik/server_version.h"
#include "base/text/semver.h"

namespace traskel::db::dravik {

base::core::Result<bool> IsVersionLessThan(std::string_view reported, const base::text::SemVer& minVersion) {
  auto version = base::text::ParseSemVer(reported);
  if (!version.ok()) return base::core::Wrap(version.error(), "Could not parse the server version");
  return base::text::CompareSemVer(*version, minVersion) < 0;
}

}  // namespace traskel::db::dravik
