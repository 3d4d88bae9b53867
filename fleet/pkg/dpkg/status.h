// dpkg's abbreviated package status ("${db:Status-Abbrev}", e.g. "ii "):
// the wanted action, then the package status, then error flags.
#pragma once

#include <string_view>

#include "base/core/result.h"

namespace traskel::fleet::pkg::dpkg {

// A package status letter, in the case of `kAllStatuses`.
using Status = char;

// not-installed, config-files, half-installed, unpacked, half-configured,
// triggers-awaited, triggers-pending, installed.
inline constexpr std::string_view kAllStatuses = "ncHUFWti";
inline constexpr Status kInstalled = 'i';

// The status letter of an abbreviated status (its second character, matched
// without regard to case). Fails for a text shorter than two characters
// ("cannot parse abbreviated status: ...") and for a letter dpkg does not
// know ("unrecognized status component: ...").
base::core::Result<Status> ParseStatusAbbrev(std::string_view text);

}  // namespace traskel::fleet::pkg::dpkg
