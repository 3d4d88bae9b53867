/*
 * Builds short display texts from lists, counts and byte sizes. The functions keep no state
 * between calls and return new strings, except for the trimming, which hands back a view and
 * delegates to the core helper.
 */
#include "base/text/text_format.h"

#include <fmt/format.h>

#include <cctype>

#include "base/core/detail.h"

namespace traskel::base::text {

std::string ListElements(const std::vector<std::string>& items) {
  switch (items.size()) {
    case 0:
      return {};
    case 1:
      return items[0];
    case 2:
      return items[0] + " and " + items[1];
    default: {
      std::string out;
      // Stops before the last item, which gets "and " instead: three items give "a, b, " and then
      // "and c".
      for (size_t i = 0; i + 1 < items.size(); ++i) out += items[i] + ", ";
      return out + "and " + items.back();
    }
  }
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, so bytes above 127 must pass
  // through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimSpace(std::string_view text) { return core::detail::TrimSpace(text); }

std::string OnePerLine(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += item + "\n";
  return out;
}

std::string FormatBytes(uint64_t bytes) {
  constexpr double kStep = 1024;
  constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes);
  double limit = kStep * kStep;
  for (size_t unit = 0;; ++unit) {
    // limit is the upper end of the current unit: 1536 is below 1048576, so it prints as 1536 /
    // 1024 = 1.50 KB. The last unit takes everything larger, which also keeps the index inside
    // kUnits.
    if (value < limit || unit == std::size(kUnits) - 1) {
      return fmt::format("{:.2f} {}", value / (limit / kStep), kUnits[unit]);
    }
    limit *= kStep;
  }
}

std::vector<std::string> Transform(const std::vector<std::string>& items,
                                   const std::function<std::string(const std::string&)>& fn) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(fn(item));
  return out;
}

std::string Pluralize(const std::string& word, long long count) {
  return count == 1 ? word : word + "s";
}

}  // namespace traskel::base::text
