/*
 * Takes the current state from the second character of dpkg's abbreviated status, ignoring case:
 * "rH" is looked up as h and returned as kAllStatuses spells it.
 */
#include "fleet/pkg/dpkg/status.h"

#include <cctype>

namespace traskel::fleet::pkg::dpkg {

base::core::Result<Status> ParseStatusAbbrev(std::string_view text) {
  if (text.size() < 2) return base::core::Errorf("cannot parse abbreviated status: {}", text);
  char wanted = static_cast<char>(std::tolower(static_cast<unsigned char>(text[1])));
  for (char status : kAllStatuses) {
    if (std::tolower(static_cast<unsigned char>(status)) == wanted) return status;
  }
  return base::core::Errorf("unrecognized status component: {}", text[1]);
}

}  // namespace traskel::fleet::pkg::dpkg
