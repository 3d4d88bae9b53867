// The node-control program's protocol version, as `dravikctl api-version`
// reports it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

#include "base/core/json.h"
#include "base/core/result.h"
#include "base/io/output/formatter.h"

namespace dravikctl::outputv1 {

// JSON {"version": 7}; older programs print {"version": "V7"}.
struct APIVersion final : output::Formatter {
  uint64_t Version = 0;

  // JSON: the record; text: the number and a line feed.
  util::Result<std::string> Format(output::Format format) const override;
};

util::Json ToJson(const APIVersion& record);
// Reads either form. When both fail the error reads "Failed to parse
// APIVersion, attempting to use previous format. Original error: <first>: <older form's>".
util::Error UnmarshalJSON(const util::Json& json, APIVersion* record);
// The older form alone: "version" is the letter V and a decimal number (text
// after the number is ignored); otherwise "Failed to parse API version from: <text>".
util::Error UnmarshalJSONOld(const util::Json& json, APIVersion* record);

}  // namespace dravikctl::outputv1
