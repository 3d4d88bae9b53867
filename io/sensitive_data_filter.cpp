#include "io/sensitive_data_filter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <utility>

namespace io {

// A deterministic automaton over byte classes: bytes that occur in no secret
// share class 0, so the transition table stays small. For every state it
// keeps the length of the longest secret that ends there: at each position of
// the text that is the occurrence reaching furthest back, and every other
// occurrence ending at that position lies inside it.
class SensitiveDataFilter::Automaton {
 public:
  explicit Automaton(const std::set<std::string>& secrets) {
    classes_.fill(0);
    for (const auto& s : secrets) {
      for (unsigned char c : s) {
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
      longest_[size_t(state)] = std::max(longest_[size_t(state)], longest_[size_t(fail[size_t(state)])]);
      for (uint32_t c = 0; c < num_classes_; ++c) {
        int32_t& next = delta_[size_t(state) * num_classes_ + c];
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

  // Stretches [begin, end) of the text covered by overlapping occurrences, in
  // order; occurrences that only touch stay separate.
  std::vector<std::pair<size_t, size_t>> Stretches(std::string_view text) const {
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
        while (!stretches.empty() && begin < stretches.back().second) {
          begin = std::min(begin, stretches.back().first);
          stretches.pop_back();
        }
        stretches.emplace_back(begin, end);
      }
    }
    return stretches;
  }

 private:
  // Rows of the scan table: the next state's row offset, with this bit set
  // when a secret ends in that state.
  static constexpr uint32_t kEndsHere = 1u << 31;

  void BuildRows() {
    rows_.resize(delta_.size());
    for (size_t i = 0; i < delta_.size(); ++i) {
      uint32_t next = uint32_t(delta_[i]);
      rows_[i] = next * num_classes_ | (longest_[next] ? kEndsHere : 0);
    }
    for (int c = 0; c < 256; ++c) leaves_root_[size_t(c)] = delta_[classes_[size_t(c)]] != 0;
    delta_ = {};  // only needed while building
  }

  std::array<uint16_t, 256> classes_;
  uint32_t num_classes_ = 0;
  std::vector<int32_t> delta_;     // while building: state * num_classes_ + class -> state
  std::vector<uint32_t> longest_;  // state -> longest secret ending there, 0 for none
  std::vector<uint32_t> rows_;     // delta_ as row offsets with kEndsHere
  std::array<bool, 256> leaves_root_;
};

SensitiveDataFilter::SensitiveDataFilter() = default;
SensitiveDataFilter::~SensitiveDataFilter() = default;

// An empty or blank answer is no secret: masking it would hide every
// space or line break of the output.
static bool Blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

template <class Range>
static bool Insert(std::set<std::string>& members, const Range& secrets) {
  bool changed = false;
  for (std::string_view s : secrets) {
    if (!Blank(s)) changed |= members.emplace(s).second;
  }
  return changed;
}

// Adding only marks the automaton stale: a run of additions costs one build,
// made by the next mask.
void SensitiveDataFilter::Add(std::initializer_list<std::string_view> secrets) {
  std::lock_guard lock(mu_);
  if (Insert(members_, secrets)) stale_ = true;
}

void SensitiveDataFilter::Add(const std::vector<std::string>& secrets) {
  std::lock_guard lock(mu_);
  if (Insert(members_, secrets)) stale_ = true;
}

std::shared_ptr<const SensitiveDataFilter::Automaton> SensitiveDataFilter::Current() const {
  std::lock_guard lock(mu_);
  if (stale_) {
    automaton_ = std::make_shared<const Automaton>(members_);
    stale_ = false;
    ++builds_;
  }
  return automaton_;
}

size_t SensitiveDataFilter::Builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

bool SensitiveDataFilter::Mask(std::string_view text, std::string* out) const {
  auto automaton = Current();
  if (!automaton) return false;
  auto stretches = automaton->Stretches(text);
  if (stretches.empty()) return false;
  out->clear();
  out->reserve(text.size());
  size_t pos = 0;
  for (auto [begin, end] : stretches) {
    out->append(text.substr(pos, begin - pos));
    out->append(kMask);
    pos = end;
  }
  out->append(text.substr(pos));
  return true;
}

std::string SensitiveDataFilter::Hide(std::string_view text) const {
  std::string out;
  if (!Mask(text, &out)) out.assign(text);
  return out;
}

std::vector<std::string> SensitiveDataFilter::Members() const {
  std::lock_guard lock(mu_);
  return {members_.begin(), members_.end()};
}

bool SensitiveDataFilter::Empty() const {
  std::lock_guard lock(mu_);
  return members_.empty();
}

}  // namespace io
