// The connector tests run over the world of test hosts; the others run as
// they are.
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
    return testsupport::RunWithSshHosts(argc, argv, {"h1", "h2:dravikctl=tar", "h3", "h4"});
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
