// The tests over SSH need the world of test hosts, which takes seconds to
// start: only a run that may select them starts it (a run of every test, or a
// filter that names them).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/ssh_hosts.h"

int main(int argc, char** argv) {
  bool over_ssh = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--gtest_filter=")) over_ssh = arg.find("Ssh") != std::string_view::npos;
  }
  // The default world (h3 and h4 share a host key) and a tar-install host.
  std::vector<std::string> hosts = testsupport::DefaultHostSpecs();
  hosts.push_back("h5:dravikctl=tar");
  if (over_ssh) return testsupport::RunWithSshHosts(argc, argv, hosts);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
