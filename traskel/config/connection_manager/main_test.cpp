// The tests over SSH need the world of test hosts, which takes seconds to
// start: only a run that may select them starts it (a run of every test, or a
// filter that names them).
#include <gtest/gtest.h>

#include <string_view>

#include "tests/support/ssh_hosts.h"

int main(int argc, char** argv) {
  bool over_ssh = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--gtest_filter=")) over_ssh = arg.find("Ssh") != std::string_view::npos;
  }
  // h1 to h3 with dravikctl installed as a package, h4 without it.
  if (over_ssh) return testsupport::RunWithSshHosts(argc, argv, {"h1", "h2", "h3", "h4:dravikctl=none"});
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
