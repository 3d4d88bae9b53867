/*
 * Turns the text of a configuration value into an integer or a boolean, and reports text of
 * neither kind as nullopt, so a caller can try one reading after the other.
 */
#include "db/dravik/cnf/config_value.h"

#include <string>

#include "base/core/textcompat.h"

namespace traskel::db::dravik::cnf {
namespace {

// Folds only ASCII letters of the first argument, so b must be given in lower case.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<int64_t> AsInt(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t multiplier = 1;
  switch (text.back()) {
    case 'k': case 'K': multiplier = int64_t{1} << 10; break;
    case 'm': case 'M': multiplier = int64_t{1} << 20; break;
    case 'g': case 'G': multiplier = int64_t{1} << 30; break;
    default: break;
  }
  if (multiplier != 1) text.remove_suffix(1);
  auto value = base::core::Atoi(text);
  if (!value.ok()) return std::nullopt;
  int64_t product = 0;
  // The digits may fit while the product does not: 9999999999 is a valid int64_t, but times 2^30
  // it overflows.
  if (__builtin_mul_overflow(*value, multiplier, &product)) return std::nullopt;
  return product;
}

std::optional<bool> AsBool(std::string_view text) {
  if (text.empty() || text == "1" || EqualFold(text, "on") || EqualFold(text, "true")) return true;
  if (text == "0" || EqualFold(text, "off") || EqualFold(text, "false")) return false;
  return std::nullopt;
}

}  // namespace traskel::db::dravik::cnf
