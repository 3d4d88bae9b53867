/*
 * Replaces registered secrets in text with a fixed mask. Adding puts strings into an ordered set
 * and marks the search automaton stale; the next mask rebuilds it under the mutex. The scan itself
 * runs outside the lock on a shared pointer of its own, so a rebuild by another thread cannot free
 * the automaton in use.
 */
#include "base/io/sensitive_data_filter.h"

#include "base/io/string_matcher.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <utility>

namespace traskel::base::io {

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
    // A duplicate yields false here, so adding a known secret causes no rebuild.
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

std::shared_ptr<const StringMatcher> SensitiveDataFilter::Current() const {
  std::lock_guard lock(mu_);
  if (stale_) {
    automaton_ = std::make_shared<const StringMatcher>(members_);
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
  // The output is cleared before the text is copied, so `text` must not be a view into `*out`.
  out->clear();
  out->reserve(text.size());
  size_t pos = 0;
  // Stretches come in order and share no byte. For "pw" in "x pw y" the stretch is [2, 4): "x " is
  // copied, the mask follows, and pos 4 leaves " y" for the last append.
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

}  // namespace traskel::base::io
