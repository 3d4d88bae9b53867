#include "tests/support/ssh_hosts.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace traskel::tests::support {
namespace {

void NeedsHosts() { REQUIRE_SSH_HOSTS(); }

// This program never starts the world. As root, a test that needs it must
// fail instead of skipping, so that a program that forgets to start the
// world cannot pass with its tests unrun.
TEST(RequireSshHosts, FailsAsRootWhenTheProgramStartedNoWorld) {
  if (geteuid() != 0) GTEST_SKIP() << "only root starts worlds";
  EXPECT_FATAL_FAILURE(NeedsHosts(), "did not start the test world");
}

}  // namespace
}  // namespace traskel::tests::support
