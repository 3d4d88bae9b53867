// Version 4 (random) UUIDs in their text form, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"
// (lowercase hexadecimal, y one of 8, 9, a, b).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.h"

namespace traskel::base::crypto {

using UUID = std::array<uint8_t, 16>;

// A new random UUID from the system's random source.
std::string NewUUID4();

// The 16 bytes of a UUID in the 8-4-4-4-12 text form (either letter case);
// nullopt for any other text. Any version is accepted.
std::optional<UUID> ParseUUID(std::string_view text);

// The standard text forms: 8-4-4-4-12 in either letter case, the 32 digits
// alone, the 8-4-4-4-12 form between any two enclosing characters ("{...}"),
// or behind "urn:uuid:" in any letter case. Fails with "invalid UUID length:
// <n>", "invalid urn prefix: "<first nine>"" or "invalid UUID format".
core::Result<UUID> ParseUUIDText(std::string_view text);

// The 8-4-4-4-12 lowercase text of `uuid`.
std::string FormatUUID(const UUID& uuid);

}  // namespace traskel::base::crypto
