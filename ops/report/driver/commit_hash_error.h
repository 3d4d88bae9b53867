// The error of a report program found on a host whose version could not be
// validated.
#pragma once

#include <string>

#include "base/core/error.h"

namespace report::driver {

// The report tool found on a host whose version could not be checked; the
// verification failure is the cause.
class WrongCommitHashError final : public util::ErrorInfo {
 public:
  explicit WrongCommitHashError(util::Error verify_err)
      : util::ErrorInfo(verify_err), VerifyErr(std::move(verify_err)) {}
  std::string Message() const override;
  util::Error VerifyErr;
};

}  // namespace report::driver
