#include <gtest/gtest.h>

#include "traskel-config/system/private_host_test.h"

// The private mount namespace must be entered while the process has a single
// thread.
int main(int argc, char** argv) {
  traskel_config::system::testing::EnterPrivateMountNamespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
