/*
 * Entry point that delegates to RunWithSshHosts, whose result becomes the exit status.
 */
#include "tests/support/ssh_hosts.h"

int main(int argc, char** argv) { return testsupport::RunWithSshHosts(argc, argv); }
