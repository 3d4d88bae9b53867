// URL query strings.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/core/result.h"

namespace traskel::base::text {

// Decodes %XX escapes, and "+" as a blank when `plus_is_space`. A bad escape
// fails with "invalid URL escape "%zz"".
core::Result<std::string> PercentUnescape(std::string_view text, bool plus_is_space);

// The inverse: every byte but the unreserved A-Z a-z 0-9 - _ . ~ as %XX
// (uppercase hexadecimal), and a blank as "+" when `space_as_plus` (a query
// value) or "%20" otherwise (a path segment).
std::string PercentEscape(std::string_view text, bool space_as_plus);

// The pairs key=value of a URL query (separated by "&" or ";", escapes and
// "+" decoded; a key without "=" maps to the empty text). A malformed query
// fails with "failed to parse query string: <cause>", a key given twice with
// "failed to parse query string: several values for key '<key>'". A query
// without pairs gives an empty map.
core::Result<std::map<std::string, std::string>> QueryStringToMap(std::string_view query);

}  // namespace traskel::base::text
