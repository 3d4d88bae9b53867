/*
 * Converts UUIDs between bytes and their 36-character hyphenated text, and makes random version 4
 * ones. Output is lower case; parsing takes either case.
 */
#include "util/uuid.h"

#include <random>

namespace util {

std::string FormatUUID(const UUID& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[uuid[i] >> 4];
    text += kHex[uuid[i] & 0x0f];
  }
  return text;
}

std::string NewUUID4() {
  std::random_device rd;
  UUID b;
  for (auto& c : b) c = static_cast<uint8_t>(rd());
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 the variant,
  // binary 10: 0xa7 turns into 0x47 and 0xff into 0xbf.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return FormatUUID(b);
}

std::optional<UUID> ParseUUID(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  UUID uuid{};
  size_t byte = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = nibble(text[i]);
    // The groups have even lengths (8, 4, 4, 4, 12), so a pair starting at `i` ends before the
    // next hyphen or the text's end.
    int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    uuid[byte++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return uuid;
}

}  // namespace util
