// Start and stop tests run as they are, except those over SSH, which need the
// world of test hosts: only a run that may select them starts it.
#include <gtest/gtest.h>

#include <string_view>

#include "tests/support/ssh_hosts.h"

int main(int argc, char** argv) {
  bool over_ssh = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--gtest_filter=")) over_ssh = arg.find("Ssh") != std::string_view::npos;
  }
  if (over_ssh) {
    return testsupport::RunWithSshHosts(argc, argv, {"h1:dravikctl=tar", "h2:dravikctl=tar", "h3"});
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
