// JSON as every program writes it.
//
// Records build a `base::core::Json` (an nlohmann::ordered_json, so members keep the
// order of the record's fields) and hand it to `MarshalIndent` or `Marshal`.
// The encoder writes the forms that the programs' JSON has always had: "<",
// ">" and "&" as \u003c \u003e \u0026, U+2028 and U+2029 escaped, invalid
// UTF-8 as U+FFFD, numbers in their shortest form, "{}" and "[]" for empty
// containers. Records write a list that was never made as null, byte strings
// with `Base64Encode`, and maps through `SortedObject` (keys sorted).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/core/result.h"

namespace traskel::base::core {

using Json = nlohmann::ordered_json;

// Indented by `indent` per level, no trailing line feed. Fails for NaN and
// infinities ("json: unsupported value: NaN").
Result<std::string> MarshalIndent(const Json& value, std::string_view indent = "  ");
// Compact form.
Result<std::string> Marshal(const Json& value);

// Parses JSON text; the error names the position of the first fault. Arrays
// and objects nested deeper than kMaxJsonDepth are refused.
inline constexpr size_t kMaxJsonDepth = 10000;
Result<Json> ParseJson(std::string_view text);

// Standard base64 with "=" padding.
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace traskel::base::core
