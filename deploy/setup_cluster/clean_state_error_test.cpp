/*
 * Pins the exact text of the failed clean-state check and that its error is not an output
 * formatter.
 */
#include "deploy/setup_cluster/clean_state_error.h"

#include <gtest/gtest.h>

#include <string>

#include "io/output/formatter.h"

namespace util {
namespace {

TEST(CleanStateError, Message) {
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  // The first argument lands after the colon in the opening line, the second after "because" in
  // the last one.
  const Case cases[] = {
      {"clean state", Make<AssertCleanStateFailedError>("host h1 is registered", "nodes are made"),
       "could not verify Clean State: host h1 is registered\nClean State is a state of cluster "
       "when no hosts are registered and no nodes exist.\nIt is required because nodes are made"},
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
