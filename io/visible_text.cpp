/*
 * Scans for the first control character and builds an escaped copy only when there is one, so
 * ordinary text costs a scan and no allocation.
 */
#include "io/visible_text.h"

#include <fmt/format.h>

namespace io {
namespace {

bool IsC0(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f; }
// The UTF-8 form of U+0080 to U+009F: 0xC2 0x80 to 0xC2 0x9F.
bool IsC1At(std::string_view text, size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xc2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

}  // namespace

bool EscapeControls(std::string_view text, std::string* out) {
  size_t first = 0;
  while (first < text.size() && !IsC0(static_cast<unsigned char>(text[first])) &&
         !IsC1At(text, first)) {
    ++first;
  }
  if (first == text.size()) return false;
  // The copy is built apart from out, so text may be a view of *out itself.
  std::string result(text.substr(0, first));
  for (size_t i = first; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (IsC1At(text, i)) {
      result += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
      continue;
    }
    if (!IsC0(c)) {
      result += text[i];
      continue;
    }
    switch (c) {
      case '\a': result += "\\a"; break;
      case '\b': result += "\\b"; break;
      case '\f': result += "\\f"; break;
      case '\r': result += "\\r"; break;
      case '\v': result += "\\v"; break;
      default: result += fmt::format("\\x{:02x}", c);
    }
  }
  *out = std::move(result);
  return true;
}

}  // namespace io
