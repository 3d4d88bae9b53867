// The development assertion hook: marks what must hold at a point of the
// code. It checks nothing in the programs and lets execution go on; the
// message documents the expectation and is format-checked when compiled.
//
//   base::core::Invariant(!nodes.empty(), "no nodes for host {}", host);
#pragma once

#include <fmt/format.h>

namespace traskel::base::core {

// Returns `condition` unchanged; reports nothing.
template <class... Args>
constexpr bool Invariant(bool condition, fmt::format_string<Args...> message, Args&&... args) {
  return condition;
}

}  // namespace traskel::base::core
