// Typed errors whose messages several commands share, the combination of
// several errors into one, and the check of the --host / --all pair.
//
// Each type is an util::ErrorInfo: make one with util::Make<T>(...) and find
// it with err.As<T>(). None renders itself for an output format, so a command
// that returns one prints it as a plain error (exit status 1).
#pragma once

#include <string>
#include <vector>

#include "util/core/error.h"
#include "util/text/semver.h"

namespace util {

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

// The server is older than a command needs.
class LessThanMinimumVersionError final : public ErrorInfo {
 public:
  LessThanMinimumVersionError(std::string command, SemVer min_ver)
      : Command(std::move(command)), MinVer(std::move(min_ver)) {}
  std::string Message() const override;
  std::string Command;
  SemVer MinVer;
};

// The report tool found on a host whose version could not be checked; the
// verification failure is the cause.
class WrongCommitHashError final : public ErrorInfo {
 public:
  explicit WrongCommitHashError(Error verify_err)
      : ErrorInfo(verify_err), VerifyErr(std::move(verify_err)) {}
  std::string Message() const override;
  Error VerifyErr;
};

class InvalidNumaArgumentsError final : public ErrorInfo {
 public:
  std::string Message() const override;
};

// "<Name> is not implemented"
class UnimplementedError final : public ErrorInfo {
 public:
  explicit UnimplementedError(std::string name) : Name(std::move(name)) {}
  std::string Message() const override;
  std::string Name;
};

// The cluster is not in the clean state (no hosts, no nodes) that a set-up needs.
class AssertCleanStateFailedError final : public ErrorInfo {
 public:
  AssertCleanStateFailedError(std::string fail_reason, std::string assert_reason)
      : FailReason(std::move(fail_reason)), AssertReason(std::move(assert_reason)) {}
  std::string Message() const override;
  std::string FailReason;
  std::string AssertReason;
};

// "ERROR: <Msg>"
class HighlightedError final : public ErrorInfo {
 public:
  explicit HighlightedError(std::string msg) : Msg(std::move(msg)) {}
  std::string Message() const override;
  std::string Msg;
};

// A network failure of the release index, so that callers can tell it apart;
// its message is the cause's message unchanged.
class PackageIndexNetworkErr final : public ErrorInfo {
 public:
  explicit PackageIndexNetworkErr(Error download_err)
      : ErrorInfo(download_err), DownloadErr(std::move(download_err)) {}
  std::string Message() const override;
  Error DownloadErr;
};

// The errors that are set: none gives no error, one gives that very error
// (type and rendering kept), several give a plain error of their messages
// joined by line feeds.
Error Combine(const std::vector<Error>& errors);

// Exactly one of --host (a non-empty host list) and --all must be given.
Error CheckAllAndHostsOptions(const std::vector<std::string>& hosts, bool all);

}  // namespace util
