/*
 * Searches text for many strings at once with an Aho-Corasick automaton. The constructor groups
 * bytes into classes, builds a trie, completes it with failure transitions and has BuildRows pack
 * it into the table that the scans read. Stretches merges overlapping matches, Longest reports
 * them unmerged, and Replace builds on Longest to substitute values. The scans are const and keep
 * their position in local variables.
 */
#include "base/io/string_matcher.h"

#include <algorithm>
#include <deque>
#include <utility>

namespace traskel::base::io {

StringMatcher::StringMatcher(const std::set<std::string>& secrets) {
  classes_.fill(0);
  for (const auto& s : secrets) {
    for (unsigned char c : s) {
      // Bytes found in no secret share class 0, which keeps rows short. For the single secret
      // "ab", a is 1, b is 2 and a row has three entries.
      if (classes_[c] == 0) classes_[c] = ++num_classes_;
    }
  }
  ++num_classes_;  // class 0 included

  // The trie, with -1 for a missing edge.
  std::vector<int32_t> trie(num_classes_, -1);
  longest_.assign(1, 0);
  for (const auto& s : secrets) {
    int32_t state = 0;
    for (unsigned char c : s) {
      int32_t& next = trie[size_t(state) * num_classes_ + classes_[c]];
      if (next < 0) {
        // The new state must be stored before the resize, which can move the table and leave
        // `next` dangling; that is why the state is read again below.
        next = int32_t(longest_.size());
        longest_.push_back(0);
        trie.resize(trie.size() + num_classes_, -1);
      }
      state = trie[size_t(state) * num_classes_ + classes_[c]];
    }
    longest_[size_t(state)] = uint32_t(s.size());
  }

  // Breadth first: fill the missing edges from the failure state.
  size_t n = longest_.size();
  delta_ = std::move(trie);
  std::vector<int32_t> fail(n, 0);
  std::deque<int32_t> queue;
  for (uint32_t c = 0; c < num_classes_; ++c) {
    int32_t& next = delta_[c];
    if (next < 0) {
      next = 0;
    } else {
      fail[size_t(next)] = 0;
      queue.push_back(next);
    }
  }
  while (!queue.empty()) {
    int32_t state = queue.front();
    queue.pop_front();
    // A state also ends whatever its failure state ends: with "abcd" and "bc", the state for "abc"
    // takes length 2 from "bc".
    longest_[size_t(state)] = std::max(longest_[size_t(state)], longest_[size_t(fail[size_t(state)])]);
    for (uint32_t c = 0; c < num_classes_; ++c) {
      int32_t& next = delta_[size_t(state) * num_classes_ + c];
      // The failure state is nearer the root, so its row is already complete.
      int32_t via_fail = delta_[size_t(fail[size_t(state)]) * num_classes_ + c];
      if (next < 0) {
        next = via_fail;
      } else {
        fail[size_t(next)] = via_fail;
        queue.push_back(next);
      }
    }
  }
  BuildRows();
}

std::vector<std::pair<size_t, size_t>> StringMatcher::Stretches(std::string_view text) const {
  std::vector<std::pair<size_t, size_t>> stretches;
  const uint32_t* rows = rows_.data();
  const uint16_t* classes = classes_.data();
  const bool* leaves_root = leaves_root_.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  uint32_t row = 0;
  for (size_t i = 0; i < n; ++i) {
    if (row == 0) {
      // Most of the text keeps the automaton at its root: skip it cheaply.
      while (i < n && !leaves_root[p[i]]) ++i;
      if (i == n) break;
    }
    uint32_t entry = rows[row + classes[p[i]]];
    row = entry & ~kEndsHere;
    if (entry & kEndsHere) {
      size_t end = i + 1;
      size_t begin = end - longest_[row / num_classes_];
      // One match can swallow several stretches: with "a", "b" and "abc", the last match [0, 3)
      // replaces [0, 1) and [1, 2). The strict comparison keeps touching matches apart.
      while (!stretches.empty() && begin < stretches.back().second) {
        begin = std::min(begin, stretches.back().first);
        stretches.pop_back();
      }
      stretches.emplace_back(begin, end);
    }
  }
  return stretches;
}

// Yields at most one match per end position, the longest, ordered by end; matches may overlap.
std::vector<std::pair<size_t, size_t>> StringMatcher::Longest(std::string_view text) const {
  std::vector<std::pair<size_t, size_t>> found;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  uint32_t row = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t entry = rows_[row + classes_[p[i]]];
    row = entry & ~kEndsHere;
    if (entry & kEndsHere) found.emplace_back(i + 1 - longest_[row / num_classes_], i + 1);
  }
  return found;
}

std::string StringMatcher::Replace(std::string_view text, const std::map<std::string, std::string, std::less<>>& with) const {
  std::vector<std::pair<size_t, size_t>> found = Longest(text);
  // Leftmost first, the longer of two that start together.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  });
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (auto [begin, end] : found) {
    // Skips a match that starts inside replaced text: with "ab" and "bc" both mapped, "abc" has
    // only "ab" replaced.
    if (begin < pos) continue;
    auto value = with.find(text.substr(begin, end - begin));
    if (value == with.end()) continue;
    out.append(text.substr(pos, begin - pos));
    out.append(value->second);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

void StringMatcher::BuildRows() {
  rows_.resize(delta_.size());
  for (size_t i = 0; i < delta_.size(); ++i) {
    uint32_t next = uint32_t(delta_[i]);
    // Targets are stored as row offsets, sparing the scan a multiplication: with three classes,
    // state 2 becomes 6. Offsets must stay clear of the kEndsHere bit.
    rows_[i] = next * num_classes_ | (longest_[next] ? kEndsHere : 0);
  }
  // Reads the root's row, so it has to come before delta_ is released.
  for (int c = 0; c < 256; ++c) leaves_root_[size_t(c)] = delta_[classes_[size_t(c)]] != 0;
  delta_ = {};  // only needed while building
}

}  // namespace traskel::base::io
