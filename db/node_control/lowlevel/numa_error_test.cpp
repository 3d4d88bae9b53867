#include "db/node_control/lowlevel/numa_error.h"

#include <gtest/gtest.h>

#include <string>

#include "base/io/output/formatter.h"

namespace dravikctl::lowlevel {
namespace {

TEST(NumaError, Message) {
  const util::Error err = util::Make<InvalidNumaArgumentsError>();
  EXPECT_EQ(err.Message(), "numactl arguments are not valid");
  // A plain error for the entry point: it does not render itself.
  EXPECT_EQ(dynamic_cast<const output::Formatter*>(err.Info()), nullptr);
}

}  // namespace
}  // namespace dravikctl::lowlevel
