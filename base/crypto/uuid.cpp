/*
 * Makes, prints and reads 16-byte UUIDs. ParseUUID takes just the 36-character dashed form.
 * ParseUUIDText chooses a form by length, strips or inserts what differs and hands the rest to
 * ParseUUID, so digits and dashes are checked in one place.
 */
#include "base/crypto/uuid.h"

#include <cctype>
#include <random>

#include <fmt/format.h>

#include "base/core/textcompat.h"

namespace traskel::base::crypto {

std::string FormatUUID(const UUID& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < uuid.size(); ++i) {
    // A dash goes before bytes 4, 6, 8 and 10; 32 digits and 4 dashes fill the 36 characters
    // reserved.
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
  // Byte 6 gets the version in its high half and byte 8 the variant in its top two bits: 0xab
  // becomes 0x4b in the first, 0xff becomes 0xbf in the second.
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
    // Reading i + 1 stays in range, because the last pair starts at 34 of 36. A dash inside a pair
    // fails as a non-digit.
    int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    uuid[byte++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return uuid;
}

namespace {

bool UuidEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast is needed because std::tolower is undefined for negative char values other than
    // EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

core::Result<UUID> ParseUUIDText(std::string_view text) {
  const core::Error bad_format = core::Errorf("invalid UUID format");
  switch (text.size()) {
    case 36:
      break;
    case 45: {
      std::string_view prefix = text.substr(0, 9);
      if (!UuidEqualFold(prefix, "urn:uuid:")) {
        return core::Errorf("invalid urn prefix: {}", core::Quote(prefix));
      }
      text.remove_prefix(9);
      break;
    }
    case 38:
      text = text.substr(1, 36);
      break;
    case 32: {
      std::string dashed;
      for (size_t i = 0; i < 32; ++i) {
        // These offsets count digits, not positions in the dashed text, so they differ from those
        // in ParseUUID.
        if (i == 8 || i == 12 || i == 16 || i == 20) dashed += '-';
        dashed += text[i];
      }
      auto uuid = ParseUUID(dashed);
      if (!uuid) return bad_format;
      return *uuid;
    }
    default: return core::Errorf("invalid UUID length: {}", text.size());
  }
  auto uuid = ParseUUID(text);
  if (!uuid) return bad_format;
  return *uuid;
}

}  // namespace traskel::base::crypto
