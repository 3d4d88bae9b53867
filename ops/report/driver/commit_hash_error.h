// The error of a report program found on a host whose version could not be
// validated.
#pragma once

#include <string>

#include "base/core/error.h"

namespace traskel::ops::report::driver {

// The report tool found on a host whose version could not be checked; the
// verification failure is the cause.
class WrongCommitHashError final : public base::core::ErrorInfo {
 public:
  explicit WrongCommitHashError(base::core::Error verify_err)
      : base::core::ErrorInfo(verify_err), VerifyErr(std::move(verify_err)) {}
  std::string Message() const override;
  base::core::Error VerifyErr;
};

}  // namespace traskel::ops::report::driver
