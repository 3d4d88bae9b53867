#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/io/output/formatter.h"

namespace util {
namespace {

// The typed errors that commands share are plain errors for the entry point:
// none renders itself for an output format.
TEST(TypedErrors, NoneRendersItself) {
  const Error errors[] = {
      Make<IncompatibleFlagsError>("add-leaf", "--a", "--b"),
      Make<IncompatibleFlagsError>("add-leaf", "--a", "--b", "since 7.0"),
      Make<RequiredFlagNotSetError>("dravik-id"),
      Make<OneOfFlagsShouldBeSetError>(std::vector<std::string>{"--x", "--y"}),
      Make<OneOfFlagsShouldBeSetError>(std::vector<std::string>{"--x", "--y", "--z"}),
      Make<OneOfFlagsShouldBeSetError>(std::vector<std::string>{"--x"}),
      Make<UnimplementedError>("Chown"),
      Make<HighlightedError>("port in use"),
  };
  for (const Error& err : errors) {
    SCOPED_TRACE(err.Message());
    EXPECT_EQ(dynamic_cast<const output::Formatter*>(err.Info()), nullptr);
  }
}

}  // namespace
}  // namespace util
