#include "dravikctl/lowlevel/numa_error.h"

#include <gtest/gtest.h>

#include <string>

#include "io/output/formatter.h"

namespace util {
namespace {

TEST(NumaError, Message) {
  const Error err = Make<InvalidNumaArgumentsError>();
  EXPECT_EQ(err.Message(), "numactl arguments are not valid");
  // A plain error for the entry point: it does not render itself.
  EXPECT_EQ(dynamic_cast<const output::Formatter*>(err.Info()), nullptr);
}

}  // namespace
}  // namespace util
