/*
 * Builds the message by putting the verification failure's own text after a fixed explanation.
 */
#include "ops/report/driver/commit_hash_error.h"

namespace traskel::ops::report::driver {

std::string WrongCommitHashError::Message() const {
  return "plenk-report binary found, but its version could not be validated: " +
         VerifyErr.Message();
}

}  // namespace traskel::ops::report::driver
