// Numeric helpers over lists, shared by the checkers, the calibration and the
// report collectors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/result.h"

namespace traskel::base::core {

// a > b, both read as signed 64-bit decimal integers; the first text that
// does not parse gives the integer parser's error.
Result<bool> GreaterInteger(std::string_view a, std::string_view b);

// The common value and true when `values` is not empty and all its values are
// equal; else 0 and false.
std::pair<int64_t, bool> FindUniqueInt(const std::vector<int64_t>& values);

// (minimum, maximum); (0, 0) for an empty list.
std::pair<int64_t, int64_t> MinMaxInt64(const std::vector<int64_t>& values);

// The largest value by the IEEE maximum: a NaN anywhere gives NaN, and +0 is
// larger than -0. Fails for an empty list.
Result<double> MaxInSlice(const std::vector<double>& values);

// The sum, added in list order, divided by the count. Fails for an empty list.
Result<double> MeanInSlice(const std::vector<double>& values);

// Each text as a double, in order; "NULL" in any letter case (SQL NULL in
// query results) counts as 0. The first text that does not parse ends the
// conversion with the float parser's error.
Result<std::vector<double>> ParseStringSliceAsFloat64(const std::vector<std::string>& texts);

}  // namespace traskel::base::core
