// The output Error record: a failure that reaches the user in the chosen
// output format. A command that returns one ends with exit status 2.
#pragma once

#include <string>

#include "base/core/error.h"
#include "base/core/result.h"
#include "base/io/output/formatter.h"

namespace traskel::base::io::output {

// An error whose message is `Message()` and which renders itself:
//   JSONFormat  {"message": "..."} indented, with a final line feed
//   TextFormat  "✘ <message>\n"
//   otherwise   ErrUnsupportedFormat (so quiet output prints nothing)
class Error final : public core::ErrorInfo, public output::Formatter {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // Without a call stack: for values made once at start-up and compared by
  // identity (see NewErrorSentinel).
  Error(std::string message, core::ErrorInfo::NoStack tag) : core::ErrorInfo(tag), message_(std::move(message)) {}

  std::string Message() const override { return message_; }
  core::Result<std::string> Format(output::Format format) const override;

 private:
  std::string message_;  // JSON key "message"
};

// A base::core::Error holding an output Error with `message`.
core::Error NewError(std::string message);
// The same without a call stack, for sentinels:
//   inline const base::core::Error ErrNoConfirm = base::io::output::NewErrorSentinel("Changes aborted");
core::Error NewErrorSentinel(std::string message);

}  // namespace traskel::base::io::output
