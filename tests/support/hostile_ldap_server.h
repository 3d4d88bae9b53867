// A loopback LDAP server of a test's own that answers as no directory
// should: StartTLS accepted and then silence, or paging without end.
// Header-only.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_listener.h"

namespace traskel::tests::support {

// BER of the few LDAP messages a test server sends.
namespace ldap_ber {
inline std::string BerLength(size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string bytes;
  for (; n > 0; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xff));
  return static_cast<char>(0x80 | bytes.size()) + bytes;
}
inline std::string Ber(unsigned char tag, const std::string& value) {
  return static_cast<char>(tag) + BerLength(value.size()) + value;
}
inline std::string BerInt(int n) {
  std::string bytes;
  do {
    bytes.insert(bytes.begin(), static_cast<char>(n & 0xff));
    n >>= 8;
  } while (n > 0);
  if (static_cast<unsigned char>(bytes[0]) & 0x80) bytes.insert(bytes.begin(), '\0');
  return Ber(0x02, bytes);
}
// An LDAPResult of success under `tag`.
inline std::string Success(unsigned char tag) {
  return Ber(tag, Ber(0x0a, std::string(1, '\0')) + Ber(0x04, "") + Ber(0x04, ""));
}
}  // namespace ldap_ber

// A loopback LDAP server of the test's own that a directory must not be
// like: binds succeed; with `kSilentAfterStartTLS` a StartTLS request is
// answered with success and then nothing more comes (no handshake); with
// `kSameCookie` every search is answered with one user and, as the paging
// cookie, the same text each time; with `kEndlessEntry` a search is answered
// with the start of an entry that says it is 2 GiB long, and zeros after it. Each connection is held at most `hold`
// (then closed), and a search is answered at most `pages` times, so that a
// client without bounds ends too, with another error.
class HostileLDAPServer {
 public:
  enum class Mode { kSilentAfterStartTLS, kSameCookie, kEndlessEntry };
  HostileLDAPServer(Mode mode, std::chrono::seconds hold, int pages = 50) : mode_(mode), hold_(hold), pages_(pages) {
    if (listener_.Port() != 0) accept_ = std::thread([this] { Accept(); });
  }
  ~HostileLDAPServer() {
    stop_ = true;
    // The connections' threads are all started once the accepting one ended.
    if (accept_.joinable()) accept_.join();
    for (auto& t : threads_) t.join();
  }
  std::string uri() const { return "ldap://127.0.0.1:" + std::to_string(listener_.Port()); }
  // Waits up to a minute for the first StartTLS answered.
  bool WaitForStartTLS() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return tls_answered_ > 0; });
  }
  int searches() const { return searches_; }

 private:
  void Accept() {
    for (int fd; (fd = listener_.Accept(stop_)) >= 0;) threads_.emplace_back([this, fd] { Serve(fd); });
  }

  // One message of the client: its ID and operation tag; false at the end.
  static bool ReadMessage(int fd, std::string* buffer, int* id, unsigned char* op) {
    // A whole message is buffered: its tag, its length and its content.
    if (buffer->size() < 2) return false;
    size_t at = 1, length = static_cast<unsigned char>((*buffer)[at++]);
    if (length & 0x80) {
      const size_t n = length & 0x7f;
      if (buffer->size() < at + n) return false;
      length = 0;
      for (size_t i = 0; i < n; ++i) length = length << 8 | static_cast<unsigned char>((*buffer)[at++]);
    }
    if (buffer->size() < at + length) return false;
    const std::string content = buffer->substr(at, length);
    buffer->erase(0, at + length);
    const size_t id_length = static_cast<unsigned char>(content[1]);
    *id = 0;
    for (size_t i = 0; i < id_length; ++i) *id = *id << 8 | static_cast<unsigned char>(content[2 + i]);
    *op = static_cast<unsigned char>(content[2 + id_length]);
    (void)fd;
    return true;
  }

  void Serve(int fd) {
    using namespace ldap_ber;
    const auto until = std::chrono::steady_clock::now() + hold_;
    std::string buffer;
    bool silent = false;
    int answered = 0;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      int id = 0;
      unsigned char op = 0;
      while (!silent && ReadMessage(fd, &buffer, &id, &op)) {
        std::string answer;
        if (op == 0x60) answer = Ber(0x30, BerInt(id) + Success(0x61));  // bind
        if (op == 0x77) {                                                // extended: StartTLS
          answer = Ber(0x30, BerInt(id) + Success(0x78));
          silent = mode_ == Mode::kSilentAfterStartTLS;
        }
        if (op == 0x63 && mode_ == Mode::kEndlessEntry) {
          answer = "\x30\x84\x7f\xff\xff\xff" + BerInt(id) + std::string("\x64\x84\x7f\xff\xff\xf0", 6);
          answer += std::string(1 << 16, '\0');
          silent = true;
        } else if (op == 0x63 && ++answered <= pages_) {  // search
          ++searches_;
          const std::string attributes =
              Ber(0x30, Ber(0x04, "objectClass") + Ber(0x31, Ber(0x04, "posixAccount"))) +
              Ber(0x30, Ber(0x04, "uid") + Ber(0x31, Ber(0x04, "u" + std::to_string(answered))));
          answer = Ber(0x30, BerInt(id) + Ber(0x64, Ber(0x04, "uid=u" + std::to_string(answered) + ",dc=x") +
                                                        Ber(0x30, attributes)));
          const std::string paging = Ber(0x30, BerInt(0) + Ber(0x04, "SAME"));
          const std::string control = Ber(0x30, Ber(0x04, "1.2.840.113556.1.4.319") + Ber(0x04, paging));
          answer += Ber(0x30, BerInt(id) + Success(0x65) + Ber(0xa0, control));
        }
        if (!answer.empty() && ::write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
        if (op == 0x77) {
          std::lock_guard lock(mu_);
          ++tls_answered_;
          cv_.notify_all();
        }
      }
      if (answered > pages_) break;
    }
    ::close(fd);
  }

  Mode mode_;
  std::chrono::seconds hold_;
  int pages_;
  LoopbackListener listener_{8};
  std::atomic<bool> stop_{false};
  std::atomic<int> searches_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int tls_answered_ = 0;
  std::thread accept_;
  std::vector<std::thread> threads_;
};

}  // namespace traskel::tests::support
