// A TCP listener on a free loopback port, for the servers that tests play
// themselves. Its connections are taken one by one with Accept, which
// looks every 50 ms whether the server is stopping, so that a server's
// thread never waits on it past its destruction. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace traskel::tests::support {

class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, backlog) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~LoopbackListener() { ::close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // 0 when the listener could not be made.
  int Port() const { return port_; }
  // Whether a connection waits to be taken.
  bool Pending() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // The next connection, or -1 once `stop` is set (or the listener fails).
  int Accept(const std::atomic<bool>& stop) const {
    pollfd p{fd_, POLLIN, 0};
    while (!stop && ::poll(&p, 1, 50) >= 0) {
      if (!(p.revents & POLLIN)) continue;
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return fd;
    }
    return -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace traskel::tests::support
