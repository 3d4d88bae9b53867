#include "ops/report/driver/commit_hash_error.h"

#include <gtest/gtest.h>

#include <string>

#include "base/io/output/formatter.h"

namespace traskel::ops::report::driver {
namespace {

TEST(CommitHashError, Message) {
  const base::core::Error err = base::core::Make<WrongCommitHashError>(base::core::MakeError("exit status 3"));
  EXPECT_EQ(err.Message(),
            "plenk-report binary found, but its version could not be validated: exit status 3");
  // A plain error for the entry point: it does not render itself.
  EXPECT_EQ(dynamic_cast<const base::io::output::Formatter*>(err.Info()), nullptr);
}

}  // namespace
}  // namespace traskel::ops::report::driver
