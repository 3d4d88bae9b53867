// The one JSON encoding of every printed record.
#pragma once

#include <string>

#include "base/core/json.h"
#include "base/core/result.h"

namespace traskel::base::io::output {

// `value` indented by two blanks per level, followed by one line feed. An
// encoding failure (NaN, infinities) is returned and no bytes are produced.
core::Result<std::string> MarshalJSON(const core::Json& value);

}  // namespace traskel::base::io::output
