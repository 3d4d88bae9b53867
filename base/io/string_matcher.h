// One scan of a text for every occurrence of many strings at once: an
// Aho-Corasick automaton over byte classes. Bytes that occur in no string
// share class 0, so the transition table stays small. For every state it
// keeps the length of the longest string that ends there: at each position of
// the text that is the occurrence reaching furthest back, and every other
// occurrence ending at that position lies inside it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace traskel::base::io {

class StringMatcher {
 public:
  // Empty strings among `strings` match nothing.
  explicit StringMatcher(const std::set<std::string>& strings);

  // Stretches [begin, end) of the text covered by overlapping occurrences, in
  // order; occurrences that only touch stay separate.
  std::vector<std::pair<size_t, size_t>> Stretches(std::string_view text) const;
  // For each position where an occurrence ends, the longest one ending there
  // as [begin, end), in order of the end.
  std::vector<std::pair<size_t, size_t>> Longest(std::string_view text) const;
  // `text` with occurrences replaced by their value in `with` (whose keys
  // should be the matcher's strings), in one pass: the leftmost occurrence
  // first and of two starting together the longer; replaced text is never
  // scanned again.
  std::string Replace(std::string_view text, const std::map<std::string, std::string, std::less<>>& with) const;

 private:
  // Rows of the scan table: the next state's row offset, with this bit set
  // when a string ends in that state.
  static constexpr uint32_t kEndsHere = 1u << 31;

  void BuildRows();

  std::array<uint16_t, 256> classes_;
  uint32_t num_classes_ = 0;
  std::vector<int32_t> delta_;     // while building: state * num_classes_ + class -> state
  std::vector<uint32_t> longest_;  // state -> longest string ending there, 0 for none
  std::vector<uint32_t> rows_;     // delta_ as row offsets with kEndsHere
  std::array<bool, 256> leaves_root_;
};

}  // namespace traskel::base::io
