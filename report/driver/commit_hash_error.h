// The error of a report program found on a host whose version could not be
// validated.
#pragma once

#include <string>

#include "util/core/error.h"

namespace util {

// The report tool found on a host whose version could not be checked; the
// verification failure is the cause.
class WrongCommitHashError final : public ErrorInfo {
 public:
  explicit WrongCommitHashError(Error verify_err)
      : ErrorInfo(verify_err), VerifyErr(std::move(verify_err)) {}
  std::string Message() const override;
  Error VerifyErr;
};

}  // namespace util
