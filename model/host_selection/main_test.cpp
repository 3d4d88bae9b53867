#include "tests/support/ssh_hosts.h"

// The connector tests run over the world of test hosts; the others run as
// they are.
int main(int argc, char** argv) {
  return traskel::tests::support::RunWithSshHostsIfSelected(argc, argv, {"h1", "h2:dravikctl=tar", "h3", "h4"});
}
