#include "fleet/pkg/dpkg/status.h"

#include <cctype>

namespace traskel::system::pkg::dpkg {

util::Result<Status> ParseStatusAbbrev(std::string_view text) {
  if (text.size() < 2) return util::Errorf("cannot parse abbreviated status: {}", text);
  char wanted = static_cast<char>(std::tolower(static_cast<unsigned char>(text[1])));
  for (char status : kAllStatuses) {
    if (std::tolower(static_cast<unsigned char>(status)) == wanted) return status;
  }
  return util::Errorf("unrecognized status component: {}", text[1]);
}

}  // namespace traskel::system::pkg::dpkg
