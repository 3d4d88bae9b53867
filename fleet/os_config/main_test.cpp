#include <gtest/gtest.h>

#include "tests/support/private_mounts.h"

// The private mount namespace must be entered while the process has a single
// thread.
int main(int argc, char** argv) {
  traskel::tests::support::EnterPrivateMountNamespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
