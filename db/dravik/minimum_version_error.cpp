/*
 * Builds the message for a command that needs a newer server; the format takes the command first,
 * then the minimum version.
 */
#include "db/dravik/minimum_version_error.h"

#include <fmt/format.h>

namespace traskel::db::dravik {

std::string LessThanMinimumVersionError::Message() const {
  return fmt::format(
      "{} is not supported by the installed version of `quarneldb-server` (the minimum "
      "`quarneldb-server` version required to run this command is {}; consider running "
      "`plenk-deploy upgrade`to upgrade to a newer version)",
      Command, MinVer.String());
}

}  // namespace traskel::db::dravik
