#include "tests/support/ssh_hosts.h"

// The snapshot's tests run as they are, except those over SSH, which need the
// world of test hosts.
int main(int argc, char** argv) {
  return traskel::tests::support::RunWithSshHostsIfSelected(argc, argv,
                                                            {"h1", "h2:dravikctl=tar", "h3:dravikctl=none", "h4"});
}
