/*
 * Renders an error's message as indented JSON or as a marked text line, and builds such errors
 * with or without a call stack.
 */
#include "base/io/output/error.h"

#include <nlohmann/json.hpp>

#include <memory>

#include "base/io/output/marshal.h"

namespace traskel::base::io::output {

core::Result<std::string> Error::Format(output::Format format) const {
  switch (format) {
    case JSONFormat: {
      core::Json record = core::Json::object();
      record["message"] = message_;
      // MarshalJSON's result goes back whole, so an encoding failure reaches the caller as an
      // error.
      return MarshalJSON(record);
    }
    case TextFormat:
      return "✘ " + message_ + "\n";
    default:
      return ErrUnsupportedFormat;
  }
}

core::Error NewError(std::string message) { return core::Make<Error>(std::move(message)); }

core::Error NewErrorSentinel(std::string message) {
  return core::Error(std::make_shared<const Error>(std::move(message), core::ErrorInfo::NoStack{}));
}

}  // namespace traskel::base::io::output
