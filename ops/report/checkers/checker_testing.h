// Test helpers of the checks: results as (status, message) pairs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ops/report/check/check.h"
#include "ops/report/checkers/helpers/helpers_testing.h"

namespace report::checkers::testing {

using check::Status;
using Want = std::vector<std::pair<Status, std::string>>;

inline std::vector<std::pair<Status, std::string>> Got(const std::vector<check::Result>& results) {
  std::vector<std::pair<Status, std::string>> out;
  for (const auto& r : results) out.emplace_back(r.Status, r.Msg);
  return out;
}

inline std::string Sysctl(const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  for (const auto& [k, v] : values) out += k + " = " + v + "\n";
  return out;
}

}  // namespace report::checkers::testing

namespace report::check {
inline void PrintTo(Status s, std::ostream* os) { *os << String(s); }
}  // namespace report::check
