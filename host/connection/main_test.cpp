/*
 * Runs the tests through RunWithSshHosts and returns its result as exit status.
 */
#include "tests/support/ssh_hosts.h"

int main(int argc, char** argv) { return traskel::tests::support::RunWithSshHosts(argc, argv); }
