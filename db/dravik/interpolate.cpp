/*
 * Copies a statement while replacing each "?" outside quotes with the next argument as SQL text.
 * One pass tracks the open quote character, and the argument count is checked on both sides: too
 * few fails at the placeholder, too many after the scan.
 */
#include "db/dravik/interpolate.h"

#include <cmath>

#include "base/core/textcompat.h"
#include "db/dravik/mariadb.h"

namespace traskel::db::dravik::internal {

base::core::Result<std::string> Interpolate(MYSQL* m, std::string_view query, const SqlArgs& args) {
  // Without arguments the text is returned unscanned, so a "?" in it stays as it is.
  if (args.empty()) return std::string(query);
  std::string out;
  out.reserve(query.size() + args.size() * 8);
  size_t next = 0;
  char quote = 0;
  for (size_t i = 0; i < query.size(); ++i) {
    char c = query[i];
    if (quote != 0) {
      out += c;
      // The character after a backslash is copied with it, so the \' in 'it\'s ?' does not end the
      // string. Backtick names have no such escapes.
      if (c == '\\' && quote != '`' && i + 1 < query.size()) {
        out += query[++i];
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
      continue;
    }
    if (c != '?') {
      out += c;
      continue;
    }
    if (next == args.size()) return base::core::Errorf("sql: expected more than {} arguments", args.size());
    const SqlValue& v = args[next++];
    if (std::holds_alternative<std::nullptr_t>(v)) {
      out += "NULL";
    } else if (auto* i64 = std::get_if<int64_t>(&v)) {
      out += std::to_string(*i64);
    } else if (auto* u64 = std::get_if<uint64_t>(&v)) {
      out += std::to_string(*u64);
    } else if (auto* d = std::get_if<double>(&v)) {
      if (!std::isfinite(*d))
        return base::core::Errorf("sql: unsupported argument value {}", base::core::FormatFloat(*d));
      out += base::core::FormatFloat(*d);
    } else if (auto* b = std::get_if<bool>(&v)) {
      out += *b ? "1" : "0";
    } else {
      const std::string& s = std::get<std::string>(v);
      // Escaping can double every byte and adds a terminator, hence 2n + 1; the returned length
      // trims the rest.
      std::string escaped(s.size() * 2 + 1, '\0');
      unsigned long n = MariaDb().mysql_real_escape_string(m, escaped.data(), s.data(), s.size());
      escaped.resize(n);
      out += '\'';
      out += escaped;
      out += '\'';
    }
  }
  if (next != args.size()) return base::core::Errorf("sql: expected {} arguments, got {}", next, args.size());
  return out;
}

}  // namespace traskel::db::dravik::internal
