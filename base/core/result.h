// A value or the error that prevented it.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/core/error.h"

namespace traskel::base::core {

// Holds either a value or a set error, and the error alone decides which: ok() is true while
// error_ is unset. Functions return a plain value or an Error, and the implicit constructors wrap
// it. Callers must test ok() before reading, because value() and the operators built on it only
// assert it, and asserts vanish under NDEBUG.
template <class T>
class [[nodiscard]] Result {
 public:
  static_assert(!std::is_same_v<T, Error>, "use Error for operations without a value");

  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT: implicit by design
    assert(error_ && "a Result made from an error needs an error");
  }
  // Accepts what a T can be built from, such as a literal for a std::string. Error and T are
  // excluded so that the constructors above take them.
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& value) : value_(std::forward<U>(value)) {}  // NOLINT

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }

  const Error& error() const { return error_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace traskel::base::core
