// UTF-8 decoding for the texts that escape or measure strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace traskel::base::core::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value;  // kRuneError for an invalid sequence
  size_t size;     // bytes consumed; 1 for an invalid sequence
};

// Decodes the code point at `pos` (which must be inside `s`). Overlong forms,
// surrogates and values above U+10FFFF are invalid.
inline Rune Decode(std::string_view s, size_t pos) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t left = s.size() - pos;
  auto cont = [&](size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    return {char32_t((c & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    return {kRuneError, 1};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {kRuneError, 1};
}

inline void Append(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

inline bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = Decode(s, i);
    if (r.value == kRuneError && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

}  // namespace traskel::base::core::utf8
