#include "tests/support/ssh_hosts.h"

// The default world (h3 and h4 share a host key) and a tar-install host.
int main(int argc, char** argv) {
  std::vector<std::string> hosts = traskel::tests::support::DefaultHostSpecs();
  hosts.push_back("h5:dravikctl=tar");
  return traskel::tests::support::RunWithSshHostsIfSelected(argc, argv, hosts);
}
