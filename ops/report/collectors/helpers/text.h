// Small text helpers of the collectors' parsers.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/core/textcompat.h"

namespace traskel::ops::report::collectors::helpers {

// `text` without any of `chars` at either end.
inline std::string Trim(const std::string& text, std::string_view chars) {
  size_t start = text.find_first_not_of(chars);
  if (start == std::string::npos) return "";
  size_t end = text.find_last_not_of(chars);
  return text.substr(start, end - start + 1);
}

// The pieces between every `sep` (a final separator gives an empty last piece).
inline std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(sep, start);
    if (end == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}
inline std::vector<std::string> SplitLines(const std::string& text) { return Split(text, '\n'); }

// The fields between runs of white space.
inline std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// Reads "<label> n1 n2 ... nk" (blanks matching any run of blanks): the
// label must start the line, then `count` decimal integers follow.
inline base::core::Result<std::vector<int64_t>> ScanInts(const std::string& line, std::string_view label,
                                                         size_t count) {
  if (line.compare(0, label.size(), label) != 0) return base::core::MakeError("input does not match format");
  std::vector<std::string> fields = Fields(std::string_view(line).substr(label.size()));
  std::vector<int64_t> out;
  for (size_t i = 0; i < count; ++i) {
    if (i >= fields.size()) return base::core::MakeError("unexpected EOF");
    auto n = base::core::ParseInt(fields[i]);
    if (!n.ok()) return base::core::MakeError("expected integer");
    out.push_back(*n);
  }
  return out;
}

}  // namespace traskel::ops::report::collectors::helpers
