// URL query strings.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "util/core/result.h"

namespace util {

// Decodes %XX escapes, and "+" as a blank when `plus_is_space`. A bad escape
// fails with "invalid URL escape "%zz"".
Result<std::string> PercentUnescape(std::string_view text, bool plus_is_space);

// The pairs key=value of a URL query (separated by "&" or ";", escapes and
// "+" decoded; a key without "=" maps to the empty text). A malformed query
// fails with "failed to parse query string: <cause>", a key given twice with
// "failed to parse query string: several values for key '<key>'". A query
// without pairs gives an empty map.
Result<std::map<std::string, std::string>> QueryStringToMap(std::string_view query);

}  // namespace util
