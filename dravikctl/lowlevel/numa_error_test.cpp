#include "dravikctl/lowlevel/numa_error.h"

#include <gtest/gtest.h>

#include <string>

#include "io/output/formatter.h"

namespace util {
namespace {

TEST(NumaError, Message) {
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  const Case cases[] = {
      {"numa", Make<InvalidNumaArgumentsError>(), "numactl arguments are not valid"},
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
