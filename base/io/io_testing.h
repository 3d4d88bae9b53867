// Helpers of the io tests: a manager over in-memory streams and fake records.
#pragma once

#include <gmock/gmock.h>

#include <map>
#include <memory>
#include <regex>
#include <string>

#include "base/core/stream.h"
#include "base/io/manager.h"
#include "base/io/output/formatter.h"

namespace traskel::base::io::testing {

// A manager that reads `input` and writes to two strings.
struct Streams {
  explicit Streams(std::string input = "")
      : out(std::make_shared<core::StringWriter>()),
        log(std::make_shared<core::StringWriter>()),
        io(NewManager(std::make_shared<core::StringReader>(std::move(input)), out, log)) {}
  std::shared_ptr<core::StringWriter> out;
  std::shared_ptr<core::StringWriter> log;
  std::unique_ptr<Manager> io;
};

// A writer whose every write fails.
class FailingWriter final : public core::Writer {
 public:
  core::Error Write(std::string_view) override { return core::MakeError("disk full"); }
};

// A record with a fixed rendering per format; formats it lacks answer
// ErrUnsupportedFormat, and `error` (when set) is answered for every format.
class FakeRecord final : public output::Formatter {
 public:
  explicit FakeRecord(std::map<output::Format, std::string> forms, core::Error error = {})
      : forms_(std::move(forms)), error_(std::move(error)) {}
  core::Result<std::string> Format(output::Format format) const override {
    if (error_) return error_;
    auto it = forms_.find(format);
    if (it == forms_.end()) return output::ErrUnsupportedFormat;
    return it->second;
  }

 private:
  std::map<output::Format, std::string> forms_;
  core::Error error_;
};

// Matches one log line: the level prefix, the local date and time, the file
// name and line of the caller, and the message (which ends in a line feed).
inline ::testing::Matcher<std::string> IsLogLine(std::string prefix, std::string file, int line,
                                                 std::string message) {
  auto quote = [](const std::string& s) {
    return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  };
  return ::testing::MatchesRegex(quote(prefix) + "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " +
                                 quote(file) + ":" + std::to_string(line) + " " +
                                 quote(message));
}

}  // namespace traskel::base::io::testing
