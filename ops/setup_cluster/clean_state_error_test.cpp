#include "ops/setup_cluster/clean_state_error.h"

#include <gtest/gtest.h>

#include <string>

#include "base/io/output/formatter.h"

namespace traskel::ops::setup_cluster {
namespace {

TEST(CleanStateError, Message) {
  const base::core::Error err =
      base::core::Make<AssertCleanStateFailedError>("host h1 is registered", "nodes are made");
  EXPECT_EQ(err.Message(),
            "could not verify Clean State: host h1 is registered\nClean State is a state of cluster "
            "when no hosts are registered and no nodes exist.\nIt is required because nodes are made");
  // A plain error for the entry point: it does not render itself.
  EXPECT_EQ(dynamic_cast<const base::io::output::Formatter*>(err.Info()), nullptr);
}

}  // namespace
}  // namespace traskel::ops::setup_cluster
