/*
 * Turns control characters and broken UTF-8 in a text into visible escapes, except inside colour
 * sequences that the caller names. Small predicates judge the byte at an index, and EscapeControls
 * walks the text with them, one whole UTF-8 sequence at a time. EscapeControlsKeeping finds the
 * coloured words to keep, sorts their spans and passes the gaps between them through
 * EscapeControls.
 */
#include "base/io/visible_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/core/utf8.h"

namespace traskel::base::io {
namespace {

bool IsC0(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f; }
// The UTF-8 form of U+0080 to U+009F: 0xC2 0x80 to 0xC2 0x9F.
bool IsC1At(std::string_view text, size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xc2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

}  // namespace

// A byte that begins no valid UTF-8 sequence.
bool IsInvalidAt(std::string_view text, size_t i) {
  if (static_cast<unsigned char>(text[i]) < 0x80) return false;
  const core::utf8::Rune r = core::utf8::Decode(text, i);
  // A U+FFFD really written in the text decodes to the same value with size 3; size 1 marks a byte
  // that could not be decoded.
  return r.value == core::utf8::kRuneError && r.size == 1;
}

// The size of the valid sequence at `i` (1 for ASCII).
size_t SequenceAt(std::string_view text, size_t i) {
  return static_cast<unsigned char>(text[i]) < 0x80 ? 1 : core::utf8::Decode(text, i).size;
}

bool EscapeControls(std::string_view text, std::string* out) {
  size_t first = 0;
  while (first < text.size() && !IsC0(static_cast<unsigned char>(text[first])) && !IsC1At(text, first) &&
         !IsInvalidAt(text, first)) {
    // Stepping by whole sequences keeps a continuation byte from being judged alone: the 0xA9 of
    // "é" (0xC3 0xA9) would count as invalid.
    first += SequenceAt(text, first);
  }
  if (first == text.size()) return false;
  std::string result(text.substr(0, first));
  for (size_t i = first; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (IsC1At(text, i)) {
      result += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
      continue;
    }
    if (IsInvalidAt(text, i)) {
      result += fmt::format("\\x{:02x}", c);
      continue;
    }
    if (!IsC0(c)) {
      const size_t n = SequenceAt(text, i);
      result.append(text.substr(i, n));
      i += n - 1;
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

bool IsColouredWord(std::string_view word) {
  bool coloured = false;
  for (size_t i = 0; i < word.size();) {
    if (word[i] == '\x1b') {
      size_t j = i + 1;
      if (j >= word.size() || word[j] != '[') return false;
      ++j;
      while (j < word.size() && (std::isdigit(static_cast<unsigned char>(word[j])) || word[j] == ';')) ++j;
      if (j >= word.size() || word[j] != 'm') return false;
      coloured = true;
      i = j + 1;
      continue;
    }
    if (IsC0(static_cast<unsigned char>(word[i])) || IsC1At(word, i) || word[i] == '\n') return false;
    ++i;
  }
  return coloured;
}

std::string EscapeControlsKeeping(std::string_view text, const std::vector<std::string>& own) {
  // The kept spans, in text order, none overlapping another.
  std::vector<std::pair<size_t, size_t>> kept;
  for (const std::string& word : own) {
    if (!IsColouredWord(word)) continue;
    size_t at = text.find(word);
    if (at == std::string_view::npos) continue;
    bool overlaps = false;
    // Half-open spans: [0, 5) and [5, 9) touch without overlapping, so both are kept. A word
    // listed twice is found at the same place again and dropped here.
    for (const auto& [b, e] : kept) overlaps = overlaps || (at < e && b < at + word.size());
    if (!overlaps) kept.emplace_back(at, at + word.size());
  }
  std::sort(kept.begin(), kept.end());
  std::string out;
  size_t from = 0;
  auto escaped = [&](std::string_view piece) {
    std::string visible;
    out += EscapeControls(piece, &visible) ? visible : std::string(piece);
  };
  for (const auto& [b, e] : kept) {
    escaped(text.substr(from, b - from));
    out += text.substr(b, e - b);
    from = e;
  }
  escaped(text.substr(from));
  return out;
}

}  // namespace traskel::base::io
