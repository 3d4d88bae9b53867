// The node-control program's protocol version, as `dravikctl api-version`
// reports it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

#include "base/core/json.h"
#include "base/core/result.h"
#include "base/io/output/formatter.h"

namespace traskel::db::dravikctl::outputv1 {

// JSON {"version": 7}; older programs print {"version": "V7"}.
struct APIVersion final : base::io::output::Formatter {
  uint64_t Version = 0;

  // JSON: the record; text: the number and a line feed.
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

base::core::Json ToJson(const APIVersion& record);
// Reads either form. When both fail the error reads "Failed to parse
// APIVersion, attempting to use previous format. Original error: <first>: <older form's>".
base::core::Error UnmarshalJSON(const base::core::Json& json, APIVersion* record);
// The older form alone: "version" is the letter V and a decimal number (text
// after the number is ignored); otherwise "Failed to parse API version from: <text>".
base::core::Error UnmarshalJSONOld(const base::core::Json& json, APIVersion* record);

}  // namespace traskel::db::dravikctl::outputv1
