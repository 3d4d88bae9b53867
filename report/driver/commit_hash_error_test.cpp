#include "report/driver/commit_hash_error.h"

#include <gtest/gtest.h>

#include <string>

#include "io/output/formatter.h"

namespace util {
namespace {

TEST(CommitHashError, Message) {
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  const Case cases[] = {
      {"wrong commit hash", Make<WrongCommitHashError>(MakeError("exit status 3")),
       "plenk-report binary found, but its version could not be validated: exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.want);
    // A plain error for the entry point: it does not render itself.
    EXPECT_EQ(dynamic_cast<const output::Formatter*>(c.err.Info()), nullptr);
  }
}

}  // namespace
}  // namespace util
