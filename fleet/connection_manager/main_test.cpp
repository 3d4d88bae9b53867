#include "tests/support/ssh_hosts.h"

// h1 to h3 and h5 to h8 with dravikctl installed as a package, h4 without it.
int main(int argc, char** argv) {
  return traskel::tests::support::RunWithSshHostsIfSelected(
      argc, argv, {"h1", "h2", "h3", "h4:dravikctl=none", "h5", "h6", "h7", "h8"});
}
