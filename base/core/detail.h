// Small helpers shared by the foundation's own files.
#pragma once

#include <string_view>

#include "base/core/error.h"

namespace traskel::base::core::detail {

// Adds the current call stack to an error without changing its message, for
// errors of lower layers that are handed on unchanged.
inline Error WithStack(const Error& err) {
  return err ? WrapWithMessage(err, err.Message()) : Error();
}

inline bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The text without leading and trailing white space.
inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace traskel::base::core::detail
