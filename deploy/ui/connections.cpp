/*
 * Serves HTTP connections, plain or over TLS, with a deadline on every wait for the peer. The
 * guard admits a socket, wraps it in a stream and loops over its requests, moving the descriptor
 * from the idle to the busy set and back around each one. A gentle stop shuts down the idle
 * sockets and lets busy ones finish their request; a forced stop shuts down both. The sets and the
 * stopping flag are shared by the connection threads under one mutex.
 */
#include "deploy/ui/connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

namespace deploy::ui {

namespace {

using Clock = std::chrono::steady_clock;

// Clamps the time left to 0 to 60000 ms for poll: 90 s left gives 60000, a passed deadline gives
// 0.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60000 ? 60000 : int(left);
}

// Waits until `fd` is ready for `events` or the deadline has passed.
bool WaitUntil(int fd, short events, Clock::time_point deadline) {
  while (true) {
    int left = MillisLeft(deadline);
    // The time left is worked out anew on each pass, so a signal does not extend the wait. With 90
    // s to go the first poll lasts 60 s and the next about 30 s. A passed deadline still gets one
    // poll without waiting.
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, left);
    if (n > 0) return true;  // ready, or an error the next call reports
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && left > 0 && Clock::now() < deadline) continue;  // the 60 s step
    return false;
  }
}

// For an address family other than IPv4 and IPv6 the text is empty and the port is left as it was.
std::string AddressText(const sockaddr_storage& addr, int& port) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    port = ntohs(in->sin6_port);
  }
  return text;
}

// One connection as the library reads and writes it, plain or over TLS,
// with the deadlines of the request it is in.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, SSL* ssl, const ConnectionLimits& limits) : fd_(fd), ssl_(ssl), limits_(limits) {}

  // A new request starts now: its headers are due by the header deadline.
  void BeginRequest() {
    read_deadline_ = Clock::now() + limits_.Headers;
    in_headers_ = true;
    // Cleared so that the last bytes of the previous request cannot complete a blank line in this
    // one.
    tail_ = 0;
    writing_ = false;
  }

  // Bytes of the next request already received.
  bool HasBuffered() const { return pos_ < len_ || (ssl_ && SSL_has_pending(ssl_)); }

  bool is_readable() const override {
    // Bytes already taken from the kernel, here or inside OpenSSL, do not show up in poll, so they
    // are asked for first.
    if (HasBuffered()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  bool is_writable() const override {
    pollfd p{fd_, POLLOUT, 0};
    return ::poll(&p, 1, MillisLeft(writing_ ? write_deadline_ : Clock::now() + limits_.Write)) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    // Receives only once the buffer is used up, so one call returns at most what is buffered, even
    // if more was asked for.
    if (pos_ == len_) {
      ssize_t n = Fill();
      if (n <= 0) return n;
    }
    size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    if (in_headers_) {
      for (size_t i = 0; i < n && in_headers_; ++i) {
        // Keeps the last four bytes across calls, so a blank line split as CR LF CR and then LF is
        // still found as 0x0d0a0d0a.
        tail_ = (tail_ << 8) | static_cast<unsigned char>(ptr[i]);
        // The blank line after the headers (CRLF, or a bare LF as the
        // library also takes): the body has a deadline of its own.
        if (tail_ == 0x0d0a0d0a || (tail_ & 0xffff) == 0x0a0a) {
          in_headers_ = false;
          read_deadline_ = Clock::now() + limits_.Body;
        }
      }
    }
    return ssize_t(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    // The deadline is set by the first write of a response and covers all of it; later writes do
    // not renew it.
    if (!writing_) {
      writing_ = true;
      write_deadline_ = Clock::now() + limits_.Write;
    }
    if (size == 0) return 0;
    while (true) {
      if (ssl_) {
        size_t written = 0;
        // A retry passes the same pointer and size, as OpenSSL requires after a WANT result.
        int rc = SSL_write_ex(ssl_, ptr, size, &written);
        if (rc == 1) return ssize_t(written);
        int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_WANT_WRITE && WaitUntil(fd_, POLLOUT, write_deadline_)) continue;
        if (err == SSL_ERROR_WANT_READ && WaitUntil(fd_, POLLIN, write_deadline_)) continue;
        return -1;
      }
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE for the
      // process. A short count is returned as it is.
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitUntil(fd_, POLLOUT, write_deadline_)) continue;
      return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = AddressText(addr, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = AddressText(addr, port);
  }

  socket_t socket() const override { return fd_; }

 private:
  // One receive into the buffer, waiting at most until the read deadline:
  // the count, 0 at the end of the input, -1 for an error or a deadline.
  ssize_t Fill() {
    // Emptied first, so a failed receive leaves no old bytes to be read again.
    pos_ = len_ = 0;
    while (true) {
      if (ssl_) {
        size_t got = 0;
        int rc = SSL_read_ex(ssl_, buf_, sizeof buf_, &got);
        if (rc == 1) {
          len_ = got;
          return ssize_t(got);
        }
        int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_ZERO_RETURN) return 0;
        if (err == SSL_ERROR_WANT_READ && WaitUntil(fd_, POLLIN, read_deadline_)) continue;
        if (err == SSL_ERROR_WANT_WRITE && WaitUntil(fd_, POLLOUT, read_deadline_)) continue;
        return -1;
      }
      ssize_t n = ::recv(fd_, buf_, sizeof buf_, MSG_DONTWAIT);
      if (n > 0) {
        len_ = size_t(n);
        return n;
      }
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitUntil(fd_, POLLIN, read_deadline_)) continue;
      return -1;
    }
  }

  // Descriptor and TLS object are borrowed; Serve frees both after the stream is gone.
  int fd_;
  SSL* ssl_;
  const ConnectionLimits& limits_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
  Clock::time_point read_deadline_{};
  Clock::time_point write_deadline_{};
  bool in_headers_ = true;
  bool writing_ = false;
  uint32_t tail_ = 0;
};

// The TLS handshake of a new connection, within the header deadline.
bool Handshake(SSL* ssl, int fd, Clock::time_point deadline) {
  while (true) {
    int rc = SSL_accept(ssl);
    if (rc == 1) return true;
    int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ && WaitUntil(fd, POLLIN, deadline)) continue;
    if (err == SSL_ERROR_WANT_WRITE && WaitUntil(fd, POLLOUT, deadline)) continue;
    return false;
  }
}

// Runs each task on a detached thread and counts those unfinished, so that shutdown can wait for
// zero. The counter lives in shared state of which each task holds a copy, so a thread's last
// unlock does not depend on this object still existing.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    auto state = state_;
    {
      std::lock_guard lock(state->mu);
      // Counted before the thread starts; otherwise shutdown could see zero while a task is about
      // to run.
      ++state->running;
    }
    auto task = [state, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(state->mu);
      if (--state->running == 0) state->done.notify_all();
    };
    try {
      // The thread gets a copy, which leaves the task usable in the handler below.
      std::thread(task).detach();
    } catch (const std::system_error&) {
      task();  // no thread to be had: served here, the accepts wait meanwhile
    }
  }

  void shutdown() override {
    std::unique_lock lock(state_->mu);
    state_->done.wait(lock, [&] { return state_->running == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable done;
    int running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

httplib::TaskQueue* NewConnectionThreads() { return new ConnectionThreads(); }

// SO_REUSEADDR lets the server bind again soon after a restart. SO_REUSEPORT is not set, so on
// Linux a second server cannot share the listening port.
void ExclusiveSocketOptions(int fd) {
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

bool ConnectionGuard::Enter(int fd) {
  std::lock_guard lock(mu_);
  // Idle and busy connections count together: with a limit of 2, one of each refuses the third.
  if (stopping_ || int(idle_.size() + busy_.size()) >= limits_.MaxConnections) return false;
  idle_.insert(fd);
  return true;
}

// Marking busy fails once a stop has begun. Marking idle always moves the descriptor, and the
// result says whether to go on.
bool ConnectionGuard::SetBusy(int fd, bool busy) {
  std::lock_guard lock(mu_);
  if (busy) {
    if (stopping_) return false;
    idle_.erase(fd);
    busy_.insert(fd);
    return true;
  }
  busy_.erase(fd);
  idle_.insert(fd);
  return !stopping_;
}

void ConnectionGuard::Leave(int fd) {
  std::lock_guard lock(mu_);
  idle_.erase(fd);
  busy_.erase(fd);
}

void ConnectionGuard::BeginStop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  // Wakes their wait for a request: they see the end and close.
  for (int fd : idle_) ::shutdown(fd, SHUT_RDWR);
}

void ConnectionGuard::ForceStop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  for (int fd : idle_) ::shutdown(fd, SHUT_RDWR);
  for (int fd : busy_) ::shutdown(fd, SHUT_RDWR);
}

void ConnectionGuard::Serve(int fd, SSL_CTX* tls, size_t max_requests, const ServeOne& serve) {
  // OpenSSL's calls take no per-call flag, so the socket itself must not block or the deadlines
  // would not hold.
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (!Enter(fd)) {
    // A TLS client is still waiting for a handshake and could not read this plain answer, so it
    // just sees the connection close.
    if (!tls) {
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
      (void)!::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    return;
  }
  SSL* ssl = nullptr;
  bool open = true;
  if (tls) {
    ssl = SSL_new(tls);
    open = ssl && SSL_set_fd(ssl, fd) == 1 && Handshake(ssl, fd, Clock::now() + limits_.Headers);
  }
  if (open) {
    ConnStream stream(fd, ssl, limits_);
    for (size_t served = 0; served < max_requests;) {
      // Idle: a request must begin within the idle limit.
      if (!stream.HasBuffered() && !WaitUntil(fd, POLLIN, Clock::now() + limits_.Idle)) break;
      // A stop can come between the wait and this line; the request is then not begun.
      if (!SetBusy(fd, true)) break;
      stream.BeginRequest();
      ++served;
      bool closed = false;
      // The counter has already been raised, so with a limit of 5 the fifth call is told it is the
      // last.
      bool ok = serve(stream, served >= max_requests, closed);
      if (!SetBusy(fd, false) || !ok || closed) break;
    }
    if (ssl) SSL_shutdown(ssl);
  }
  // Must come before the close: the system may give the number to a new connection at once, and a
  // stop would then shut down the wrong one.
  Leave(fd);
  if (ssl) SSL_free(ssl);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace deploy::ui
