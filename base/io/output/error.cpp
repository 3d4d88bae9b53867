#include "base/io/output/error.h"

#include <nlohmann/json.hpp>

#include <memory>

#include "base/io/output/marshal.h"

namespace output {

util::Result<std::string> Error::Format(output::Format format) const {
  switch (format) {
    case JSONFormat: {
      util::Json record = util::Json::object();
      record["message"] = message_;
      return MarshalJSON(record);
    }
    case TextFormat:
      return "✘ " + message_ + "\n";
    default:
      return ErrUnsupportedFormat;
  }
}

util::Error NewError(std::string message) { return util::Make<Error>(std::move(message)); }

util::Error NewErrorSentinel(std::string message) {
  return util::Error(
      std::make_shared<const Error>(std::move(message), util::ErrorInfo::NoStack{}));
}

}  // namespace output
