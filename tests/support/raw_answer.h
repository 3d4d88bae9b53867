// A loopback server that answers raw bytes, for peers that no HTTP library
// would play: header lines without end, a header dripped a byte at a time.
// It takes one connection, reads the request's headers, then sends the
// pieces `pieces` gives (0, 1, ...), each followed by `pause`, until it
// gives none, the peer stops reading or the server is destroyed. With
// `AtTheEnd::kHold` it then keeps the connection open and silent until the
// peer closes it or the server is destroyed: a peer that stops in the middle
// of its answer, so that only a client's own bound ends the exchange at once.
//
//   tests::support::RawAnswer up([](size_t i) -> std::optional<std::string> {
//     return i == 0 ? "HTTP/1.1 200 OK\r\n" : "X-a: b\r\n";  // headers without end
//   });
//   ... ask "http://127.0.0.1:" + std::to_string(up.Port()) + "/x"
//
// With `Speaks::kFirst` it is a peer that talks before the client does (a
// mail server's greeting): it reads nothing, and takes connection after
// connection, each sent the pieces from 0 again.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/loopback_listener.h"

namespace traskel::tests::support {

class RawAnswer {
 public:
  using Pieces = std::function<std::optional<std::string>(size_t i)>;
  enum class Speaks { kAfterTheRequest, kFirst };
  enum class AtTheEnd { kClose, kHold };
  explicit RawAnswer(Pieces pieces, std::chrono::milliseconds pause = std::chrono::milliseconds(0),
                     Speaks speaks = Speaks::kAfterTheRequest, AtTheEnd at_the_end = AtTheEnd::kClose)
      : pieces_(std::move(pieces)), pause_(pause), speaks_(speaks), at_the_end_(at_the_end) {
    thread_ = std::thread([this] { Run(); });
  }
  ~RawAnswer() {
    stop_ = true;
    thread_.join();
  }
  RawAnswer(const RawAnswer&) = delete;
  RawAnswer& operator=(const RawAnswer&) = delete;

  // 0 when the listener could not be made.
  int Port() const { return listener_.Port(); }
  // Bytes of the pieces sent so far.
  size_t Sent() const { return sent_; }

 private:
  void Run() {
    do {
      const int peer = listener_.Accept(stop_);
      if (peer < 0) return;
      if (speaks_ == Speaks::kAfterTheRequest) ReadTheRequest(peer);
      if (Answer(peer) && at_the_end_ == AtTheEnd::kHold) Hold(peer);
      ::close(peer);
    } while (speaks_ == Speaks::kFirst);
  }

  static void ReadTheRequest(int peer) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
  }

  // True once every piece went out.
  bool Answer(int peer) {
    for (size_t i = 0; !stop_; ++i) {
      std::optional<std::string> piece = pieces_(i);
      if (!piece) return true;
      // A peer that stops reading holds the send only until the server stops.
      pollfd p{peer, POLLOUT, 0};
      while (!stop_ && ::poll(&p, 1, 50) == 0) {
      }
      if (stop_) break;
      if (::send(peer, piece->data(), piece->size(), MSG_NOSIGNAL) != ssize_t(piece->size())) break;
      sent_ += piece->size();
      // In steps, so that the destructor need not wait out a long pause.
      for (auto until = std::chrono::steady_clock::now() + pause_;
           !stop_ && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return false;
  }

  // Sends nothing more; whatever the peer sends is read and dropped.
  void Hold(int peer) {
    char buf[4096];
    pollfd p{peer, POLLIN, 0};
    while (!stop_) {
      int ready = ::poll(&p, 1, 50);
      if (ready < 0 && errno != EINTR) return;
      if (ready > 0 && ::recv(peer, buf, sizeof buf, 0) <= 0) return;
    }
  }

  Pieces pieces_;
  std::chrono::milliseconds pause_;
  Speaks speaks_;
  AtTheEnd at_the_end_;
  LoopbackListener listener_{4};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
};

}  // namespace traskel::tests::support
