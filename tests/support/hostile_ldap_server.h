// A loopback LDAP server of a test's own that answers as no directory
// should: StartTLS accepted and then silence, or paging without end.
// Header-only.
#pragma once

#include <poll.h>
#include <sys/socket.h>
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
// with the start of an entry that says it is 2 GiB long, and zeros after it;
// with `kFreshCookies` each page holds `users_per_page` users (u1, u2, ...)
// and a cookie never sent before, each after `delay`, until page `pages`,
// which ends the search (and holds, with `group`, the posixGroup "everyone"
// that names every user as a member); with `kReferral` a search is answered
// with a referral to `referrals` (none: a referral that names no directory)
// and no entry. Each connection is held at most
// `hold` (then closed), and a search is answered at most `pages` times, so
// that a client without bounds ends too, with another error.
class HostileLDAPServer {
 public:
  enum class Mode { kSilentAfterStartTLS, kSameCookie, kEndlessEntry, kFreshCookies, kReferral };
  struct Options {
    int pages = 50;
    int users_per_page = 1;
    std::chrono::milliseconds delay{0};
    bool group = false;
    std::vector<std::string> referrals;
  };
  HostileLDAPServer(Mode mode, std::chrono::seconds hold, Options options)
      : mode_(mode), hold_(hold), pages_(options.pages), options_(std::move(options)) {
    if (listener_.Port() != 0) accept_ = std::thread([this] { Accept(); });
  }
  HostileLDAPServer(Mode mode, std::chrono::seconds hold, int pages = 50)
      : HostileLDAPServer(mode, hold, Options{.pages = pages}) {}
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

  // The entry of the posixAccount `uid`.
  static std::string User(const std::string& uid) {
    using namespace ldap_ber;
    const std::string attributes = Ber(0x30, Ber(0x04, "objectClass") + Ber(0x31, Ber(0x04, "posixAccount"))) +
                                   Ber(0x30, Ber(0x04, "uid") + Ber(0x31, Ber(0x04, uid)));
    return Ber(0x64, Ber(0x04, "uid=" + uid + ",dc=x") + Ber(0x30, attributes));
  }

  // The entries of page `page` of kFreshCookies, as messages of `id`.
  std::string Page(int id, int page) const {
    using namespace ldap_ber;
    std::string out;
    const int first = (page - 1) * options_.users_per_page + 1;
    for (int u = first; u < first + options_.users_per_page; ++u) out += Ber(0x30, BerInt(id) + User("u" + std::to_string(u)));
    if (options_.group && page == pages_) {
      std::string members;
      for (int u = 1; u <= pages_ * options_.users_per_page; ++u) members += Ber(0x04, "u" + std::to_string(u));
      const std::string attributes = Ber(0x30, Ber(0x04, "objectClass") + Ber(0x31, Ber(0x04, "posixGroup"))) +
                                     Ber(0x30, Ber(0x04, "cn") + Ber(0x31, Ber(0x04, "everyone"))) +
                                     Ber(0x30, Ber(0x04, "memberUid") + Ber(0x31, members));
      out += Ber(0x30, BerInt(id) + Ber(0x64, Ber(0x04, "cn=everyone,dc=x") + Ber(0x30, attributes)));
    }
    return out;
  }

  // The search's final message of `id` with `cookie` (none: the last page).
  static std::string Done(int id, const std::string& cookie) {
    using namespace ldap_ber;
    const std::string paging = Ber(0x30, BerInt(0) + Ber(0x04, cookie));
    const std::string control = Ber(0x30, Ber(0x04, "1.2.840.113556.1.4.319") + Ber(0x04, paging));
    return Ber(0x30, BerInt(id) + Success(0x65) + Ber(0xa0, control));
  }

  // Writes all of `data` before `until`; false when the client is gone or
  // stopped reading.
  bool WriteAll(int fd, const std::string& data, std::chrono::steady_clock::time_point until) const {
    for (size_t at = 0; at < data.size();) {
      if (stop_ || std::chrono::steady_clock::now() >= until) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  // Waits `delay` in short steps; false when the server stops or the
  // connection's time is up first.
  bool Pause(std::chrono::steady_clock::time_point until) const {
    const auto end = std::chrono::steady_clock::now() + options_.delay;
    while (std::chrono::steady_clock::now() < end) {
      if (stop_ || std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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
      bool gone = false;
      while (!silent && !gone && ReadMessage(fd, &buffer, &id, &op)) {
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
        } else if (op == 0x63 && mode_ == Mode::kReferral) {
          ++searches_;
          std::string uris;
          for (const std::string& uri : options_.referrals) uris += Ber(0x04, uri);
          const std::string referral = uris.empty() ? "" : Ber(0xa3, uris);
          answer = Ber(0x30, BerInt(id) + Ber(0x65, Ber(0x0a, "\x0a") + Ber(0x04, "") + Ber(0x04, "") + referral));
        } else if (op == 0x63 && ++answered <= pages_) {  // search
          ++searches_;
          if (mode_ == Mode::kFreshCookies) {
            gone = !Pause(until);
            answer = Page(id, answered) + Done(id, answered < pages_ ? "c" + std::to_string(answered) : "");
          } else {
            answer = Ber(0x30, BerInt(id) + User("u" + std::to_string(answered))) + Done(id, "SAME");
          }
        }
        if (!gone && !answer.empty()) gone = !WriteAll(fd, answer, until);
        if (op == 0x77) {
          std::lock_guard lock(mu_);
          ++tls_answered_;
          cv_.notify_all();
        }
      }
      if (gone || answered > pages_) break;
    }
    ::close(fd);
  }

  Mode mode_;
  std::chrono::seconds hold_;
  int pages_;
  Options options_;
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
