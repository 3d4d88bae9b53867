#include "tests/support/ssh_hosts.h"

// h1 runs systemd (the world's systemctl double), h2 has no systemctl, h3
// tells its distribution only through lsb_release.
int main(int argc, char** argv) {
  return traskel::tests::support::RunWithSshHosts(
      argc, argv, {"h1:os=debian12", "h2:systemctl=no,os=ubuntu22", "h3:os=empty,lsb=CentOS/7.9"});
}
