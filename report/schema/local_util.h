// Two small helpers that the report framework needs and the foundation does
// not offer yet; they move to util once it does.
#pragma once

#include <fmt/core.h>

#include <string>

namespace report::schema::local {

// The word for a count: unchanged for 1, with "s" appended otherwise.
inline std::string Pluralize(const std::string& word, size_t count) {
  return count == 1 ? word : word + "s";
}

// A development assertion: in the delivered programs it checks nothing and
// execution goes on whatever the condition.
template <class... Args>
bool Invariant(bool condition, fmt::format_string<Args...>, Args&&...) {
  return condition;
}

}  // namespace report::schema::local
