#include "ops/report/driver/commit_hash_error.h"

#include <gtest/gtest.h>

#include <string>

#include "base/io/output/formatter.h"

namespace report::driver {
namespace {

TEST(CommitHashError, Message) {
  const util::Error err = util::Make<WrongCommitHashError>(util::MakeError("exit status 3"));
  EXPECT_EQ(err.Message(),
            "plenk-report binary found, but its version could not be validated: exit status 3");
  // A plain error for the entry point: it does not render itself.
  EXPECT_EQ(dynamic_cast<const output::Formatter*>(err.Info()), nullptr);
}

}  // namespace
}  // namespace report::driver
