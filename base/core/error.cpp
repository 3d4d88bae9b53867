/*
 * Implements errors as shared, immutable objects, where an empty pointer means success. Wrapping
 * builds a new object that holds its cause, so errors form a chain; messages are put together
 * along it on request, and Is walks it.
 */
#include "base/core/error.h"

#include <boost/stacktrace.hpp>

#include <sstream>

namespace traskel::base::core {

// The header only names this type, which keeps Boost out of the files that include it. Up to 64
// frames are captured on construction, but turned into text only in Text.
class StackTrace {
 public:
  // Skip the frames of the error machinery itself.
  StackTrace() : trace_(3, 64) {}
  std::string Text() const {
    std::ostringstream out;
    out << trace_;
    return out.str();
  }

 private:
  boost::stacktrace::stacktrace trace_;
};

namespace {

class PlainError final : public ErrorInfo {
 public:
  explicit PlainError(std::string message) : message_(std::move(message)) {}
  PlainError(std::string message, NoStack tag) : ErrorInfo(tag), message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

class WrappedError final : public ErrorInfo {
 public:
  WrappedError(Error cause, std::string message, bool append_cause)
      : ErrorInfo(std::move(cause)), message_(std::move(message)), append_cause_(append_cause) {}
  std::string Message() const override {
    if (!append_cause_) return message_;
    return message_ + ": " + Cause().Message();
  }

 private:
  std::string message_;
  bool append_cause_;
};

// Cause returns a reference, so the empty error needs an object that outlives the call.
const Error kNoError;

}  // namespace

ErrorInfo::ErrorInfo() : stack_(std::make_shared<const StackTrace>()) {}
ErrorInfo::ErrorInfo(Error cause)
    : cause_(std::move(cause)), stack_(std::make_shared<const StackTrace>()) {}
// Leaves stack_ null, which StackText turns into an empty text.
ErrorInfo::ErrorInfo(NoStack) {}
ErrorInfo::~ErrorInfo() = default;

std::string Error::Message() const { return info_ ? info_->Message() : std::string(); }

const Error& Error::Cause() const { return info_ ? info_->Cause() : kNoError; }

std::string Error::StackText() const {
  if (!info_ || !info_->Stack()) return {};
  return info_->Stack()->Text();
}

bool Error::Is(const Error& target) const {
  // An empty target matches only success; the loop below would never find it.
  if (!target) return !*this;
  for (const Error* e = this; *e; e = &e->Cause()) {
    // Compares the shared object, so copies of an Error match and equal texts do not.
    if (e->info_ == target.info_) return true;
  }
  return false;
}

Error MakeError(std::string message) { return Make<PlainError>(std::move(message)); }

Error NewSentinel(std::string message) {
  return Error(std::make_shared<const PlainError>(std::move(message), ErrorInfo::NoStack{}));
}

Error Wrap(const Error& cause, std::string_view context) {
  if (!cause) return cause;
  return Make<WrappedError>(cause, std::string(context), true);
}

Error WrapWithMessage(const Error& cause, std::string message) {
  if (!cause) return cause;
  return Make<WrappedError>(cause, std::move(message), false);
}

}  // namespace traskel::base::core
