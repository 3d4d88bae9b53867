/*
 * Stateless helpers that compare numbers, reduce a list to one result or turn texts into numbers.
 * Where an empty list or a bad text has no sensible answer, a Result carries the error; the
 * integer reductions answer an empty list with zeros instead.
 */
#include "base/core/collections.h"

#include <cmath>

#include "base/core/textcompat.h"

namespace traskel::base::core {

Result<bool> GreaterInteger(std::string_view a, std::string_view b) {
  auto x = ParseInt(a);
  if (!x.ok()) return x.error();
  auto y = ParseInt(b);
  if (!y.ok()) return y.error();
  return *x > *y;
}

std::pair<int64_t, bool> FindUniqueInt(const std::vector<int64_t>& values) {
  if (values.empty()) return {0, false};
  for (int64_t v : values) {
    if (v != values.front()) return {0, false};
  }
  return {values.front(), true};
}

std::pair<int64_t, int64_t> MinMaxInt64(const std::vector<int64_t>& values) {
  if (values.empty()) return {0, 0};
  int64_t min = values.front();
  int64_t max = values.front();
  for (int64_t v : values) {
    // Both bounds start at the first value, so no value can be below min and above max at once.
    if (v < min) {
      min = v;
    } else if (v > max) {
      max = v;
    }
  }
  return {min, max};
}

Result<double> MaxInSlice(const std::vector<double>& values) {
  if (values.empty()) return MakeError("failed to find a maximum value in an empty slice");
  double max = values.front();
  for (double v : values) {
    // Comparisons with NaN are false, so without this test a NaN would be passed over. Once max is
    // NaN it stays so. For {-0.0, 0.0} the second value is not greater, and the sign test lets it
    // win.
    if (std::isnan(max) || std::isnan(v)) {
      max = std::nan("");
    } else if (v > max || (v == 0 && max == 0 && !std::signbit(v))) {
      max = v;
    }
  }
  return max;
}

Result<double> MeanInSlice(const std::vector<double>& values) {
  if (values.empty()) return MakeError("failed to calculate an average value for an empty slice");
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

Result<std::vector<double>> ParseStringSliceAsFloat64(const std::vector<std::string>& texts) {
  std::vector<double> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    // Setting bit 0x20 lowers an ASCII letter: 'N' (0x4E) becomes 'n' (0x6E). The size test comes
    // first and keeps the indexes in range.
    if (t.size() == 4 && (t[0] | 0x20) == 'n' && (t[1] | 0x20) == 'u' && (t[2] | 0x20) == 'l' &&
        (t[3] | 0x20) == 'l') {
      out.push_back(0);
      continue;
    }
    auto v = ParseFloat(t);
    if (!v.ok()) return v.error();
    out.push_back(*v);
  }
  return out;
}

}  // namespace traskel::base::core
