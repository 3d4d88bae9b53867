/*
 * Builds a MySQL string literal in one pass over the bytes, so a backslash added for one character
 * is never escaped again.
 */
#include "base/text/sqlquote.h"

namespace traskel::base::text::sql {

std::string Quote(std::string_view text) {
  std::string out;
  // Exact when nothing needs escaping; each escape adds one byte.
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\0': out += "\\0"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\x1a': out += "\\Z"; break;
      default: out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace traskel::base::text::sql
