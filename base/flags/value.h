// Typed flag values and their binding to the command-line framework.
//
// Every typed value validates on parse: `Set` turns one occurrence of the
// flag into the value or fails, and the framework reports the failure as
//   invalid argument "0" for "-p, --port" flag: invalid port: 0
// and stops before the command runs. `Type` is the label that help prints
// after the flag name (--port PORT), `String` the current value, shown in help
// as the default when it is not a zero value.
//
// Registration: make the value, attach what it needs (SetFs, UnmarshalTo),
// optionally give a default with WithDefault, then AddFlag it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"
#include "base/text/string_set.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace traskel::base::flags {

class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // The current value as text.
  virtual std::string String() const = 0;
  // Parses one occurrence of the flag.
  virtual core::Error Set(std::string_view text) = 0;
  // The label in help.
  virtual std::string Type() const = 0;

  // True once the command line gave the flag (a default does not count).
  bool WasSet() const { return was_set_; }
  void MarkSet() { was_set_ = true; }

 private:
  bool was_set_ = false;
};

// Sets `value` from a default text at registration. The text must be valid:
// a failure is a programming error (std::logic_error).
template <class T>
T& WithDefault(T& value, std::string_view text) {
  if (core::Error err = value.Set(text)) {
    throw std::logic_error("invalid default " + std::string(text) + ": " + err.Message());
  }
  return value;
}

// Registers `value` under `names` ("-p,--port" or "--port"); each occurrence
// on the command line calls its Set, in command-line order.
CLI::Option* AddFlag(CLI::App& app, const std::string& names, FlagValue& value,
                     const std::string& help);

// A count: each occurrence adds one (-vvv is 3), "--verbosity=2" sets the
// number (later occurrences add to it).
class PflagCount final : public FlagValue {
 public:
  std::string String() const override { return std::to_string(value_); }
  // "" or "+1" adds one; a number sets it.
  core::Error Set(std::string_view text) override;
  std::string Type() const override { return "count"; }
  int64_t Value() const { return value_; }
  void SetValue(int64_t v) { value_ = v; }

 private:
  int64_t value_ = 0;
};

// Registers a count flag ("-v,--verbosity").
CLI::Option* AddCountFlag(CLI::App& app, const std::string& names, PflagCount& value,
                          const std::string& help);

// Rewrites "-c=value" (a short name of an option of `app` or of one of its
// subcommands, with "=") into "--<long name>=value", so that "-v=2" and
// "-p=22" read as they do with long names. Arguments after "--" stay.
std::vector<std::string> NormalizeShortFlagValues(const CLI::App& app, std::vector<std::string> args);

// The long names (without dashes) of the flags of `app` that the command line
// gave; help flags are not counted.
text::StringSet ListSetFlags(const CLI::App& app);
// The long names of all flags of `app`, hidden ones included, help excepted.
text::StringSet ListAllFlags(const CLI::App& app);

}  // namespace traskel::base::flags
