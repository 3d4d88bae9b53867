// Typed errors whose messages several commands share, the combination of
// several errors into one, and the check of the --host / --all pair.
//
// Each type is a base::core::ErrorInfo: make one with base::core::Make<T>(...) and find
// it with err.As<T>(). None renders itself for an output format, so a command
// that returns one prints it as a plain error (exit status 1).
#pragma once

#include <string>
#include <vector>

#include "base/core/error.h"

namespace traskel::base::core {

// "<cmd>: <a> and <b> may not be used together[ (<s>)]"
class IncompatibleFlagsError final : public ErrorInfo {
 public:
  IncompatibleFlagsError(std::string cmd, std::string a, std::string b, std::string s = "")
      : cmd_(std::move(cmd)), a_(std::move(a)), b_(std::move(b)), s_(std::move(s)) {}
  std::string Message() const override;

 private:
  std::string cmd_, a_, b_, s_;
};

// required flag "<Flag>" not set
class RequiredFlagNotSetError final : public ErrorInfo {
 public:
  explicit RequiredFlagNotSetError(std::string flag) : Flag(std::move(flag)) {}
  std::string Message() const override;
  std::string Flag;
};

// "one of a or b must be set", or for any other count
// "one of the following must be set: a, b, c".
class OneOfFlagsShouldBeSetError final : public ErrorInfo {
 public:
  explicit OneOfFlagsShouldBeSetError(std::vector<std::string> flags) : flags_(std::move(flags)) {}
  std::string Message() const override;

 private:
  std::vector<std::string> flags_;
};

// "<Name> is not implemented"
class UnimplementedError final : public ErrorInfo {
 public:
  explicit UnimplementedError(std::string name) : Name(std::move(name)) {}
  std::string Message() const override;
  std::string Name;
};

// "ERROR: <Msg>"
class HighlightedError final : public ErrorInfo {
 public:
  explicit HighlightedError(std::string msg) : Msg(std::move(msg)) {}
  std::string Message() const override;
  std::string Msg;
};

// The errors that are set: none gives no error, one gives that very error
// (type and rendering kept), several give a plain error of their messages
// joined by line feeds.
Error Combine(const std::vector<Error>& errors);

// Exactly one of --host (a non-empty host list) and --all must be given.
Error CheckAllAndHostsOptions(const std::vector<std::string>& hosts, bool all);

}  // namespace traskel::base::core
