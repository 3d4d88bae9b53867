// The shape most records share: JSON in JSONFormat, their own text in
// TextFormat, nothing in any other format.
#pragma once

#include <functional>
#include <string>

#include "base/core/json.h"
#include "base/core/result.h"
#include "base/io/output/formatter.h"

namespace traskel::model::outputv1 {

base::core::Result<std::string> JSONOrText(base::io::output::Format format, const base::core::Json& json,
                                           const std::function<base::core::Result<std::string>()>& text);

}  // namespace traskel::model::outputv1
