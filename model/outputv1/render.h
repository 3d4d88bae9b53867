// The shape most records share: JSON in JSONFormat, their own text in
// TextFormat, nothing in any other format.
#pragma once

#include <functional>
#include <string>

#include "base/core/json.h"
#include "base/core/result.h"
#include "base/io/output/formatter.h"

namespace traskel::outputv1 {

util::Result<std::string> JSONOrText(output::Format format, const util::Json& json,
                                     const std::function<util::Result<std::string>()>& text);

}  // namespace traskel::outputv1
