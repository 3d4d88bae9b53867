// Errors as values.
//
// Every fallible operation returns an `Error` (for operations that produce no
// value) or a `Result<T>` (base/core/result.h). An empty `Error` means success.
// An error carries its message, the error it wraps (its cause) and the call
// stack where it was made. Kinds of errors that callers must tell apart are
// subclasses of `ErrorInfo`; `As<T>()` finds one along the cause chain and
// `Is()` compares with a sentinel by identity.
//
// Exceptions are kept for programming errors (broken invariants); they are
// never used to report a failure of the outside world.
#pragma once

#include <fmt/core.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace traskel::base::core {

class ErrorInfo;
class StackTrace;

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorInfo> info) : info_(std::move(info)) {}

  explicit operator bool() const { return info_ != nullptr; }
  bool ok() const { return info_ == nullptr; }

  // The full message; empty for no error.
  std::string Message() const;
  // The wrapped error; no error when this one wraps nothing.
  const Error& Cause() const;
  // The call stack at the point where this error was made, one frame a line;
  // empty for sentinels and for no error.
  std::string StackText() const;

  // The first error along the cause chain (this one included) that is a T.
  template <class T>
  const T* As() const;
  // True when `target` (a sentinel) is this error or one of its causes.
  bool Is(const Error& target) const;

  const ErrorInfo* Info() const { return info_.get(); }

  // Deliberately drop an error (best-effort clean-up).
  void Ignore() const {}

 private:
  std::shared_ptr<const ErrorInfo> info_;
};

// Base of every kind of error. Subclasses compute their message from their
// fields; the call stack is captured when the object is built.
class ErrorInfo {
 public:
  virtual ~ErrorInfo();
  virtual std::string Message() const = 0;

  // Tag for errors that capture no call stack (sentinels).
  struct NoStack {};

  const Error& Cause() const { return cause_; }
  const StackTrace* Stack() const { return stack_.get(); }

 protected:
  ErrorInfo();
  explicit ErrorInfo(Error cause);
  explicit ErrorInfo(NoStack);

 private:
  Error cause_;
  std::shared_ptr<const StackTrace> stack_;
};

// A plain error with a fixed message.
Error MakeError(std::string message);

// A sentinel: a plain error without a stack, compared by identity with `Is`.
// Create sentinels once, as `inline const Error kErrSomething = NewSentinel(...)`.
Error NewSentinel(std::string message);

// Wraps `cause` with context: the message reads "<context>: <cause message>".
// Wrapping no error gives no error.
Error Wrap(const Error& cause, std::string_view context);

// Wraps `cause` under a message of its own: the cause stays reachable through
// `As`/`Is`, but its text is not appended.
Error WrapWithMessage(const Error& cause, std::string message);

// Makes an error of kind T (a subclass of ErrorInfo).
template <class T, class... Args>
Error Make(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// A plain error from a format string (fmt syntax).
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return MakeError(fmt::format(format, std::forward<Args>(args)...));
}

// Wrap with a formatted context.
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

template <class T>
const T* Error::As() const {
  for (const Error* e = this; *e; e = &e->Cause()) {
    if (auto* t = dynamic_cast<const T*>(e->Info())) return t;
  }
  return nullptr;
}

}  // namespace traskel::base::core

// Errors format as their message.
template <>
struct fmt::formatter<traskel::base::core::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const traskel::base::core::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
