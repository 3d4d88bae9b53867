/*
 * Gives the calling thread a new network namespace, whose loopback starts down, and brings that up
 * by ioctl.
 */
#include "tests/support/own_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace traskel::tests::support {

bool EnterOwnNetwork() {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
  // Made after unshare, because the ioctls act on the namespace the socket was created in.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return up;
}

}  // namespace traskel::tests::support
