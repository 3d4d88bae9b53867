#include "db/dravik/server_version.h"
#include "base/text/semver.h"

namespace queries {

util::Result<bool> IsVersionLessThan(std::string_view reported, const util::SemVer& minVersion) {
  auto version = util::ParseSemVer(reported);
  if (!version.ok()) return util::Wrap(version.error(), "Could not parse the server version");
  return util::CompareSemVer(*version, minVersion) < 0;
}

}  // namespace queries
