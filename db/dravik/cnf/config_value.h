// Readers of configuration values as the server's configuration files write
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace traskel::db::dravik::cnf {

// A signed decimal integer with an optional last letter k, m or g (either
// case) that multiplies it by 1024, 1024² or 1024³: "2G" is 2147483648. The
// empty text, anything else and a product that does not fit in 64 bits are
// not integers.
std::optional<int64_t> AsInt(std::string_view text);

// true for "on", "true" (any case), "1" and "" (a key given without a value);
// false for "off", "false" (any case) and "0"; nothing for anything else.
std::optional<bool> AsBool(std::string_view text);

}  // namespace traskel::db::dravik::cnf
