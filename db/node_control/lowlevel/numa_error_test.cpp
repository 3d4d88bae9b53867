#include "db/node_control/lowlevel/numa_error.h"

#include <gtest/gtest.h>

#include <string>

#include "base/io/output/formatter.h"

namespace traskel::db::node_control::lowlevel {
namespace {

TEST(NumaError, Message) {
  const base::core::Error err = base::core::Make<InvalidNumaArgumentsError>();
  EXPECT_EQ(err.Message(), "numactl arguments are not valid");
  // A plain error for the entry point: it does not render itself.
  EXPECT_EQ(dynamic_cast<const base::io::output::Formatter*>(err.Info()), nullptr);
}

}  // namespace
}  // namespace traskel::db::node_control::lowlevel
