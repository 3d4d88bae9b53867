/*
 * Escapes and unescapes percent-encoded text byte by byte, and builds a key-to-value map from a
 * query string. QueryStringToMap cuts the query into pairs before it hands each key and value to
 * PercentUnescape, so an escaped "&" or "=" stays part of the text. It reads on past a bad pair
 * and reports problems only at the end.
 */
#include "base/text/urlquery.h"

#include "base/core/textcompat.h"

namespace traskel::base::text {
namespace {

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentEscape(std::string_view text, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The unsigned copy keeps c >> 4 within 0 to 15 for bytes from 0x80 up, as an index into kHex
    // must be.
    auto c = static_cast<unsigned char>(ch);
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

core::Result<std::string> PercentUnescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so i + 2 reaches the end and the
      // error quotes just "%4".
      if (i + 2 >= text.size() || Unhex(text[i + 1]) < 0 || Unhex(text[i + 2]) < 0) {
        return core::Errorf("invalid URL escape {}", core::Quote(text.substr(i, 3)));
      }
      out += static_cast<char>(Unhex(text[i + 1]) << 4 | Unhex(text[i + 2]));
      // Skips the two digits, so decoded output is not read again: "%2541" becomes "%41", not "A".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

core::Result<std::map<std::string, std::string>> QueryStringToMap(std::string_view query) {
  std::map<std::string, std::string> out;
  core::Error first;
  std::string repeated;
  while (!query.empty()) {
    size_t end = query.find_first_of("&;");
    std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (pair.empty()) continue;
    // The first "=" splits the pair, so "a=b=c" gives the key "a" and the value "b=c".
    size_t eq = pair.find('=');
    auto key = PercentUnescape(pair.substr(0, eq), true);
    if (!key.ok()) {
      if (!first) first = key.error();
      continue;
    }
    auto value = PercentUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!value.ok()) {
      if (!first) first = value.error();
      continue;
    }
    // Keys are compared after decoding, so "a=1&%61=2" is reported as several values for 'a'.
    if (out.count(*key) && repeated.empty()) repeated = *key;
    out[*key] = std::move(*value);
  }
  // A bad escape takes precedence over a repeated key, wherever the two stand in the query.
  if (first) return core::Wrap(first, "failed to parse query string");
  if (!repeated.empty()) {
    return core::Errorf("failed to parse query string: several values for key '{}'", repeated);
  }
  return out;
}

}  // namespace traskel::base::text
