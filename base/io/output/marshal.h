// The one JSON encoding of every printed record.
#pragma once

#include <string>

#include "base/core/json.h"
#include "base/core/result.h"

namespace output {

// `value` indented by two blanks per level, followed by one line feed. An
// encoding failure (NaN, infinities) is returned and no bytes are produced.
util::Result<std::string> MarshalJSON(const util::Json& value);

}  // namespace output
