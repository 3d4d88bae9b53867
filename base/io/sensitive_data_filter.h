// Masking of secrets (passwords, keys) in text that leaves the program.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace traskel::base::io {

class StringMatcher;

// What every occurrence of a registered secret becomes.
inline constexpr std::string_view kMask = "*****";

// A growing set of secrets and the one-pass search over all of them.
//
// `Hide` finds every occurrence of every member in a single scan of the text
// (an Aho-Corasick automaton, rebuilt at the first mask after members were
// added), merges
// occurrences that overlap or contain each other into one stretch and writes
// one "*****" per stretch; occurrences that do not share a byte are masked
// one by one. The cost is linear in the text, whatever the number of secrets.
// Members are never removed. Safe to use from several threads.
class SensitiveDataFilter {
 public:
  SensitiveDataFilter();
  ~SensitiveDataFilter();
  SensitiveDataFilter(const SensitiveDataFilter&) = delete;
  SensitiveDataFilter& operator=(const SensitiveDataFilter&) = delete;

  // Adds each string that is not empty or blank (only spaces, tabs and line
  // breaks); those are ignored.
  void Add(std::initializer_list<std::string_view> secrets);
  void Add(std::string_view secret) { Add({secret}); }
  void Add(const std::vector<std::string>& secrets);

  // `text` with every stretch of secrets replaced by kMask.
  std::string Hide(std::string_view text) const;
  // Writes the masked text to `*out` and returns true when `text` holds a
  // secret; returns false and leaves `*out` alone otherwise.
  bool Mask(std::string_view text, std::string* out) const;

  std::vector<std::string> Members() const;
  bool Empty() const;
  // How many times the automaton was built so far.
  size_t Builds() const;

 private:
  std::shared_ptr<const StringMatcher> Current() const;

  mutable std::mutex mu_;
  std::set<std::string> members_;
  mutable std::shared_ptr<const StringMatcher> automaton_;  // null while there are no members
  mutable bool stale_ = false;  // members were added since automaton_ was built
  mutable size_t builds_ = 0;
};

}  // namespace traskel::base::io
