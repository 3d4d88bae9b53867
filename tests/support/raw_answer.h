// A loopback server that answers raw bytes, for peers that no HTTP library
// would play: header lines without end, a header dripped a byte at a time.
// It takes one connection, reads the request's headers, then sends the
// pieces `pieces` gives (0, 1, ...), each followed by `pause`, until it
// gives none, the peer stops reading or the server is destroyed.
//
//   tests::support::RawAnswer up([](size_t i) -> std::optional<std::string> {
//     return i == 0 ? "HTTP/1.1 200 OK\r\n" : "X-a: b\r\n";  // headers without end
//   });
//   ... ask "http://127.0.0.1:" + std::to_string(up.Port()) + "/x"
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace traskel::tests::support {

class RawAnswer {
 public:
  using Pieces = std::function<std::optional<std::string>(size_t i)>;
  explicit RawAnswer(Pieces pieces, std::chrono::milliseconds pause = std::chrono::milliseconds(0))
      : pieces_(std::move(pieces)), pause_(pause) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~RawAnswer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  RawAnswer(const RawAnswer&) = delete;
  RawAnswer& operator=(const RawAnswer&) = delete;

  // 0 when the listener could not be made.
  int Port() const { return port_; }
  // Bytes of the pieces sent so far.
  size_t Sent() const { return sent_; }

 private:
  void Run() {
    int peer = ::accept(fd_, nullptr, nullptr);
    if (peer < 0) return;
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    for (size_t i = 0; !stop_; ++i) {
      std::optional<std::string> piece = pieces_(i);
      if (!piece) break;
      if (::send(peer, piece->data(), piece->size(), MSG_NOSIGNAL) != ssize_t(piece->size())) break;
      sent_ += piece->size();
      // In steps, so that the destructor need not wait out a long pause.
      for (auto until = std::chrono::steady_clock::now() + pause_; !stop_ && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ::close(peer);
  }

  Pieces pieces_;
  std::chrono::milliseconds pause_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
};

}  // namespace traskel::tests::support
