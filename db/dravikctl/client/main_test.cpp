#include "tests/support/ssh_hosts.h"

// The client's tests run as they are, except those over SSH, which need the
// world of test hosts.
int main(int argc, char** argv) { return traskel::tests::support::RunWithSshHostsIfSelected(argc, argv); }
