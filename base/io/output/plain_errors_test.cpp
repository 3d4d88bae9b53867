#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/io/output/formatter.h"

namespace traskel::base::io::output {
namespace {

// The typed errors that commands share are plain errors for the entry point:
// none renders itself for an output format.
TEST(TypedErrors, NoneRendersItself) {
  const core::Error errors[] = {
      core::Make<core::IncompatibleFlagsError>("add-leaf", "--a", "--b"),
      core::Make<core::IncompatibleFlagsError>("add-leaf", "--a", "--b", "since 7.0"),
      core::Make<core::RequiredFlagNotSetError>("dravik-id"),
      core::Make<core::OneOfFlagsShouldBeSetError>(std::vector<std::string>{"--x", "--y"}),
      core::Make<core::OneOfFlagsShouldBeSetError>(std::vector<std::string>{"--x", "--y", "--z"}),
      core::Make<core::OneOfFlagsShouldBeSetError>(std::vector<std::string>{"--x"}),
      core::Make<core::UnimplementedError>("Chown"),
      core::Make<core::HighlightedError>("port in use"),
  };
  for (const core::Error& err : errors) {
    SCOPED_TRACE(err.Message());
    EXPECT_EQ(dynamic_cast<const output::Formatter*>(err.Info()), nullptr);
  }
}

}  // namespace
}  // namespace traskel::base::io::output
