// Test helpers of the checks: results as (status, message) pairs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ops/report/check/check.h"
#include "ops/report/checkers/helpers/helpers_testing.h"

namespace traskel::ops::report::checkers::testing {

using check::Status;
using Want = std::vector<std::pair<Status, std::string>>;

// Keeps the order of the results, so comparing with a Want list checks order and number as well as
// content.
inline std::vector<std::pair<Status, std::string>> Got(const std::vector<check::Result>& results) {
  std::vector<std::pair<Status, std::string>> out;
  for (const auto& r : results) out.emplace_back(r.Status, r.Msg);
  return out;
}

// Writes one "key = value" line per pair. Taking a vector and not a map keeps the given order and
// lets a test repeat a key.
inline std::string Sysctl(const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  for (const auto& [k, v] : values) out += k + " = " + v + "\n";
  return out;
}

}  // namespace traskel::ops::report::checkers::testing

namespace traskel::ops::report::checkers {
inline void PrintTo(check::Status s, std::ostream* os) { *os << check::String(s); }
}  // namespace traskel::ops::report::checkers
