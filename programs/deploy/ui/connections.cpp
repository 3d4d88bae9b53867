#include "programs/deploy/ui/connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <fmt/format.h>

#include "base/core/textcompat.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace traskel::programs::deploy::ui {

namespace {

using Clock = std::chrono::steady_clock;

int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60000 ? 60000 : int(left);
}

// Waits until `fd` is ready for `events` or the deadline has passed.
bool WaitUntil(int fd, short events, Clock::time_point deadline) {
  while (true) {
    int left = MillisLeft(deadline);
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, left);
    if (n > 0) return true;  // ready, or an error the next call reports
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && left > 0 && Clock::now() < deadline) continue;  // the 60 s step
    return false;
  }
}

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

// Set while this thread answers a request whose body was cut off for its size.
thread_local bool body_over_limit = false;
// Set once the library has taken the line and headers of this thread's
// request.
thread_local bool request_parsed = false;

// The methods and versions the library serves; it refuses any other.
constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                         "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};

// After a refusal the peer may still be sending the rest of its request:
// so much of it is read and dropped, for so long, so that the refusal
// reaches a peer that reads only once it has sent all.
constexpr size_t kLingerBytes = 16 << 20;
constexpr auto kLingerTime = std::chrono::seconds(2);

// A chunk's size line or the line after its data; longer ones are no chunk.
constexpr size_t kMaxChunkLineBytes = 4096;

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A character of a header name (a token).
bool IsTokenChar(char c) {
  if (IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view TrimBlanks(std::string_view v) {
  while (!v.empty() && IsBlankOrTab(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsBlankOrTab(v.back())) v.remove_suffix(1);
  return v;
}

// The elements of a comma-separated header value, each without the blanks
// around it.
std::vector<std::string_view> ListElements(std::string_view v) {
  std::vector<std::string_view> out;
  while (true) {
    size_t comma = v.find(',');
    out.push_back(TrimBlanks(v.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    v.remove_prefix(comma + 1);
  }
}

// The request the library is reading, byte by byte as it takes them: the
// library reads the request line, the headers and the chunk lines one byte
// at a time and a body no further than its framing says, so what passes
// here is exactly what it has taken. The headers are bounded here, and the
// body by the payload limit whatever its framing: a body that reaches the
// limit is cut off here, one with such a Content-Length before a byte of it
// is read, a chunked one or one that runs to the end of the connection once
// its data reach the limit.
//
// The framing is held to the one reading that leaves no doubt, whatever
// else in front of this server reads: a line that does not end with CR LF,
// a folded or nameless header line, blanks before a header's colon, a
// Transfer-Encoding with a Content-Length, any coding but a single
// "chunked", Content-Length values that are not one and the same number, a
// body on a method the library reads none for, a chunk size that is not
// hexadecimal digits (with an optional extension), chunk data not ended by
// CR LF and trailer fields (which the library does not take) are refused as
// BadFraming before the library sees the request.
//
// What the library itself would refuse is refused here too, and as bad
// framing, so that the connection ends with it: a request line or header
// line longer than the library takes, more header lines than kMaxHeaderLines,
// a request line that is not a known method, a target and HTTP/1.0 or
// HTTP/1.1, and a CR or NUL byte inside any of those lines. A
// Content-Length that reaches the body limit is TooLarge as soon as the
// headers end: the request is refused without a byte of its body read.
class RequestFraming {
 public:
  enum class Step { More, Received, OverLimit, TooLarge, Malformed, BadFraming };

  // The answer to a request refused as BadFraming.
  struct Refusal {
    std::string_view status = "400 Bad Request";
    std::string text = "the request's framing is not acceptable";
  };
  const Refusal& Refused() const { return refusal_; }

  void Begin(size_t max_body) {
    *this = RequestFraming();
    max_body_ = max_body;
  }
  bool InHeaders() const { return state_ == State::RequestLine || state_ == State::HeaderLine; }
  bool Received() const { return state_ == State::Done; }

  // The next byte the library takes. Received once the request has arrived
  // whole; OverLimit and Malformed: it is cut off.
  Step Take(char c) {
    switch (state_) {
      case State::RequestLine:
      case State::HeaderLine:
        if (++header_bytes_ > kMaxHeaderBytes) return Step::Malformed;
        if (c == '\n') return EndOfHeaderLine();
        // The line so far and its LF to come.
        if (line_.size() + 2 > kMaxHeaderLineBytes) {
          return state_ == State::RequestLine
                     ? Refuse("414 URI Too Long",
                              fmt::format("the request line is longer than {} bytes", kMaxHeaderLineBytes))
                     : Refuse("431 Request Header Fields Too Large",
                              fmt::format("a header line is longer than {} bytes", kMaxHeaderLineBytes));
        }
        line_.push_back(c);
        return Step::More;
      case State::Length:
        if (--left_ == 0) return Finish();
        return Step::More;
      case State::UntilClose:
        if (++body_ >= max_body_) return Step::OverLimit;
        return Step::More;
      case State::ChunkSize:
      case State::ChunkDataEnd:
      case State::ChunkTrailer:
        if (c != '\n') return Keep(c, kMaxChunkLineBytes);
        return EndOfChunkLine();
      case State::ChunkData:
        if (--left_ == 0) state_ = State::ChunkDataEnd;
        return Step::More;
      case State::Done:
        // The library reads nothing past a request it has: should it, that
        // too is bounded.
        if (++body_ > max_body_) return Step::OverLimit;
        return Step::More;
    }
    return Step::Malformed;
  }

 private:
  enum class State {
    RequestLine,
    HeaderLine,
    Length,
    UntilClose,
    ChunkSize,
    ChunkData,
    ChunkDataEnd,
    ChunkTrailer,
    Done
  };

  Step Refuse(std::string_view status, std::string text) {
    refusal_ = Refusal{status, std::move(text)};
    return Step::BadFraming;
  }

  Step Keep(char c, size_t bound) {
    if (line_.size() >= bound) return Step::Malformed;
    line_.push_back(c);
    return Step::More;
  }

  Step Finish() {
    state_ = State::Done;
    body_ = 0;
    return Step::Received;
  }

  Step EndOfHeaderLine() {
    std::string line = std::move(line_);
    line_.clear();
    // Every line ends with CR LF, and "\r\n" alone ends the headers.
    if (line.empty() || line.back() != '\r') return Step::BadFraming;
    line.pop_back();
    if (line.find_first_of(std::string_view("\r\0", 2)) != std::string::npos) {
      return Refuse("400 Bad Request", "a line of the request holds a CR or NUL byte");
    }
    if (state_ == State::RequestLine) return RequestLine(line);
    if (line.empty()) return StartBody();
    if (++header_lines_ > kMaxHeaderLines) {
      return Refuse("431 Request Header Fields Too Large",
                    fmt::format("the request has more than {} header lines", kMaxHeaderLines));
    }
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) return Step::BadFraming;
    std::string_view name(line.data(), colon);
    std::string_view value(line.data() + colon + 1, line.size() - colon - 1);
    // A folded line begins with a blank, and no blank may come before the
    // colon: neither is a name.
    for (char c : name) {
      if (!IsTokenChar(c)) return Step::BadFraming;
    }
    if (name.size() == 17 && strncasecmp(name.data(), "transfer-encoding", 17) == 0) {
      if (!encodings_.empty()) encodings_ += ",";
      encodings_ += value;
      seen_encoding_ = true;
    } else if (name.size() == 14 && strncasecmp(name.data(), "content-length", 14) == 0) {
      for (std::string_view element : ListElements(value)) {
        if (element.empty() || element.size() > 18) return Step::BadFraming;
        for (char c : element) {
          if (!IsDigit(c)) return Step::BadFraming;
        }
        uint64_t length = std::strtoull(std::string(element).c_str(), nullptr, 10);
        if (length_ && *length_ != length) return Step::BadFraming;
        length_ = length;
      }
    }
    return Step::More;
  }

  // "<method> <target> <version>", each part as the library takes it.
  Step RequestLine(const std::string& line) {
    size_t first = line.find(' ');
    size_t last = line.rfind(' ');
    if (first == std::string::npos || first == last || first == 0 || last + 1 == line.size() ||
        line.find(' ', first + 1) != last || last == first + 1) {
      return Refuse("400 Bad Request", "the request line is not a method, a target and a version");
    }
    method_ = line.substr(0, first);
    if (std::find(std::begin(kMethods), std::end(kMethods), method_) == std::end(kMethods)) {
      return Refuse("400 Bad Request", "the request's method is not one this server knows");
    }
    std::string_view version(line.data() + last + 1, line.size() - last - 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
      return Refuse("400 Bad Request", "the request's HTTP version is not 1.0 or 1.1");
    }
    state_ = State::HeaderLine;
    return Step::More;
  }

  // The body the library reads for this request: none for the methods it
  // reads none for, else chunked, by its length or to the end.
  Step StartBody() {
    if (seen_encoding_) {
      std::vector<std::string_view> codings = ListElements(encodings_);
      chunked_ = codings.size() == 1 && strncasecmp(std::string(codings[0]).c_str(), "chunked", 8) == 0;
      if (!chunked_ || length_) return Step::BadFraming;
    }
    static constexpr const char* kWithBody[] = {"POST", "PUT", "PATCH", "PRI", "DELETE"};
    bool with_body = false;
    for (const char* m : kWithBody) with_body = with_body || method_ == m;
    if (!with_body) {
      // Its body would be read as the next request.
      if (chunked_ || length_.value_or(0) > 0) return Step::BadFraming;
      return Finish();
    }
    if (chunked_) {
      state_ = State::ChunkSize;
      return Step::More;
    }
    if (length_) {
      if (*length_ == 0) return Finish();
      if (*length_ >= max_body_) return Step::TooLarge;
      left_ = *length_;
      state_ = State::Length;
      return Step::More;
    }
    state_ = State::UntilClose;
    return Step::More;
  }

  Step EndOfChunkLine() {
    std::string line = std::move(line_) + "\n";
    line_.clear();
    switch (state_) {
      case State::ChunkSize: {
        // Hexadecimal digits, then an extension or nothing, then CR LF.
        size_t digits = 0;
        while (digits < line.size() && IsHexDigit(line[digits])) ++digits;
        if (digits == 0 || digits > 15 || line.size() < digits + 2 || line[line.size() - 2] != '\r') {
          return Step::BadFraming;
        }
        if (line[digits] != '\r' && line[digits] != ';') return Step::BadFraming;
        unsigned long size = std::strtoul(line.substr(0, digits).c_str(), nullptr, 16);
        if (size == 0) {
          state_ = State::ChunkTrailer;
          return Step::More;
        }
        bool over = size >= max_body_ - std::min<uint64_t>(body_, max_body_);
        body_ += size;
        left_ = size;
        state_ = State::ChunkData;
        return over ? Step::OverLimit : Step::More;
      }
      case State::ChunkDataEnd:
        if (line != "\r\n") return Step::BadFraming;
        state_ = State::ChunkSize;
        return Step::More;
      default:
        // The last chunk ends the body at once: the library takes no
        // trailer fields.
        if (line != "\r\n") return Step::BadFraming;
        return Finish();
    }
  }

  State state_ = State::RequestLine;
  size_t max_body_ = 0;
  std::string line_;
  size_t header_bytes_ = 0;
  size_t header_lines_ = 0;
  Refusal refusal_;
  std::string method_;
  bool seen_encoding_ = false;
  std::string encodings_;  // every Transfer-Encoding value, joined by commas
  bool chunked_ = false;
  std::optional<uint64_t> length_;
  uint64_t left_ = 0;  // of the length, or of the chunk
  uint64_t body_ = 0;  // data bytes so far (past the request, in Done)
};

// One connection as the library reads and writes it, plain or over TLS,
// with the deadlines and the bounds of the request it is in.
class ConnStream final : public httplib::Stream {
 public:
  // `received` runs once a request has arrived whole.
  ConnStream(int fd, SSL* ssl, const ConnectionLimits& limits, size_t max_body, std::function<void()> received)
      : fd_(fd), ssl_(ssl), limits_(limits), max_body_(max_body), received_(std::move(received)) {}

  // A new request starts now: its headers are due by `headers_due`.
  void BeginRequest(Clock::time_point headers_due) {
    read_deadline_ = headers_due;
    framing_.Begin(max_body_);
    cut_off_ = false;
    refused_ = false;
    body_over_limit = false;
    writing_ = false;
  }

  // The request was cut off: the connection cannot go on.
  bool CutOff() const { return cut_off_; }
  // The library has taken the whole request, and no more.
  bool TakenWhole() const { return framing_.Received(); }

  // Ends a connection whose request was refused: no more is sent, and what
  // the peer still sends is read and dropped, within bounds.
  void Linger() {
    ::shutdown(fd_, SHUT_WR);
    const auto until = Clock::now() + kLingerTime;
    char buf[16384];
    for (size_t dropped = 0; dropped < kLingerBytes && WaitUntil(fd_, POLLIN, until);) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        break;
      }
      dropped += size_t(n);
    }
  }

  // When the last bytes of the answer began to go out (now, without an
  // answer): the connection has been idle since then from its peer's view,
  // whenever this thread gets back to it. Taken before they are sent, so a
  // peer that has read them and sent its next request elsewhere has had it
  // answered later.
  Clock::time_point AnswerEnded() const { return writing_ ? last_write_ : Clock::now(); }

  // Bytes of the next request already received.
  bool HasBuffered() const { return pos_ < len_ || (ssl_ && SSL_has_pending(ssl_)); }

  bool is_readable() const override {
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
    if (cut_off_) return -1;
    if (pos_ == len_) {
      ssize_t n = Fill();
      if (n <= 0) return n;
    }
    if (cut_off_) return -1;
    size_t n = std::min(size, len_ - pos_);
    for (size_t i = 0; i < n; ++i) {
      bool in_headers = framing_.InHeaders();
      auto step = framing_.Take(buf_[pos_ + i]);
      // The end of the headers: the body has a deadline of its own.
      if (in_headers && !framing_.InHeaders()) read_deadline_ = Clock::now() + limits_.Body;
      if (step == RequestFraming::Step::Received && received_) received_();
      if (step == RequestFraming::Step::OverLimit) return RefuseOverLimit();
      if (step == RequestFraming::Step::TooLarge) {
        // The headers go to the library, which then finds no body to read
        // and answers 413.
        std::memcpy(ptr, buf_ + pos_, i + 1);
        pos_ = len_ = 0;
        cut_off_ = true;
        body_over_limit = true;
        return ssize_t(i + 1);
      }
      if (step == RequestFraming::Step::Malformed) {
        cut_off_ = true;
        return -1;
      }
      if (step == RequestFraming::Step::BadFraming) return RefuseFraming();
    }
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return ssize_t(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    // Refused for its framing: the refusal is the whole answer.
    if (refused_) return -1;
    if (!writing_) {
      writing_ = true;
      write_deadline_ = Clock::now() + limits_.Write;
    }
    if (size == 0) return 0;
    last_write_ = Clock::now();
    while (true) {
      if (ssl_) {
        size_t written = 0;
        int rc = SSL_write_ex(ssl_, ptr, size, &written);
        if (rc == 1) return ssize_t(written);
        int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_WANT_WRITE && WaitUntil(fd_, POLLOUT, write_deadline_)) continue;
        if (err == SSL_ERROR_WANT_READ && WaitUntil(fd_, POLLIN, write_deadline_)) continue;
        return -1;
      }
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
  // A body over the limit: nothing more of it is read (the linger after the
  // answer takes some of what follows), the request fails and its answer
  // says why.
  ssize_t RefuseOverLimit() {
    cut_off_ = true;
    body_over_limit = true;
    pos_ = len_ = 0;
    return -1;
  }

  // A request refused here (for its framing, or for what the library would
  // refuse): answered before the library has seen it, and the connection
  // closes after the answer (what follows on it cannot be told apart from
  // this request's rest).
  ssize_t RefuseFraming() {
    const RequestFraming::Refusal& refusal = framing_.Refused();
    return Refuse(refusal.status, refusal.text);
  }

  ssize_t Refuse(std::string_view status, const std::string& text) {
    const std::string answer = fmt::format(
        "HTTP/1.1 {}\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
        "{}\r\n\r\n{}\r\n",
        status, text.size() + 2, text);
    for (size_t sent = 0; sent < answer.size();) {
      ssize_t n = write(answer.data() + sent, answer.size() - sent);
      if (n <= 0) break;
      sent += size_t(n);
    }
    refused_ = true;
    cut_off_ = true;
    pos_ = len_ = 0;
    return -1;
  }

  // One receive into the buffer, waiting at most until the read deadline:
  // the count, 0 at the end of the input, -1 for an error or a deadline
  // (also when the bytes keep coming: the deadline holds for a fast peer),
  // the deadline answered 408 first.
  ssize_t Fill() {
    pos_ = len_ = 0;
    if (Clock::now() >= read_deadline_) return RefuseLate();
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
        if (err == SSL_ERROR_WANT_READ) {
          if (WaitUntil(fd_, POLLIN, read_deadline_)) continue;
          return RefuseLate();
        }
        if (err == SSL_ERROR_WANT_WRITE) {
          if (WaitUntil(fd_, POLLOUT, read_deadline_)) continue;
          return RefuseLate();
        }
        return -1;
      }
      ssize_t n = ::recv(fd_, buf_, sizeof buf_, MSG_DONTWAIT);
      if (n > 0) {
        len_ = size_t(n);
        return n;
      }
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (WaitUntil(fd_, POLLIN, read_deadline_)) continue;
        return RefuseLate();
      }
      return -1;
    }
  }

  // The request's headers (or its body) did not arrive within their time:
  // answered as such, and the connection closes after the answer (the rest
  // of the request may still be on its way).
  ssize_t RefuseLate() {
    const bool headers = framing_.InHeaders();
    const std::string text = fmt::format("the request's {} did not arrive within {}", headers ? "headers" : "body",
                                         base::core::FormatDuration(headers ? limits_.Headers : limits_.Body));
    return Refuse("408 Request Timeout", text);
  }

  int fd_;
  SSL* ssl_;
  const ConnectionLimits& limits_;
  size_t max_body_;
  std::function<void()> received_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
  Clock::time_point read_deadline_{};
  Clock::time_point write_deadline_{};
  Clock::time_point last_write_{};
  RequestFraming framing_;
  bool cut_off_ = false;
  bool refused_ = false;
  bool writing_ = false;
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

class ConnectionThreads final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    auto state = state_;
    {
      std::lock_guard lock(state->mu);
      ++state->running;
    }
    auto task = [state, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(state->mu);
      if (--state->running == 0) state->done.notify_all();
    };
    try {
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

void ExclusiveSocketOptions(int fd) {
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

bool RequestBodyOverLimit() { return body_over_limit; }

void RequestParsed() { request_parsed = true; }

bool ConnectionGuard::Enter(int fd) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  if (int(open_.size()) >= limits_.MaxConnections) {
    // Room is made by a connection that holds a place without a request
    // to answer: the one idle longest after an answer, else the one whose
    // request has been arriving longest (a peer that drips its headers).
    // Its thread sees the socket end and leaves; the place is this one's
    // at once. An idle one whose request is already waiting to be read
    // counts as one that has just begun to arrive, and a new one as
    // arriving from its accept: closed as idle, a peer that connected a
    // moment ago would lose its place before it could send a byte.
    auto waiting = [](int fd) {
      pollfd p{fd, POLLIN, 0};
      return ::poll(&p, 1, 0) > 0;
    };
    auto victim = open_.end();
    for (int pass = 0; pass < 2 && victim == open_.end(); ++pass) {
      for (auto it = open_.begin(); it != open_.end(); ++it) {
        const Slot& slot = it->second;
        bool idle = slot.phase == Phase::Idle && !slot.fresh && !waiting(it->first);
        bool candidate = pass == 0 ? idle : slot.phase != Phase::Answering;
        if (candidate && (victim == open_.end() || slot.since < victim->second.since)) victim = it;
      }
    }
    if (victim == open_.end()) return false;
    ::shutdown(victim->first, SHUT_RDWR);
    open_.erase(victim);
  }
  open_[fd] = Slot{Phase::Idle, Clock::now(), true};
  return true;
}

bool ConnectionGuard::SetPhase(int fd, Phase phase, std::optional<std::chrono::steady_clock::time_point> since) {
  std::lock_guard lock(mu_);
  auto it = open_.find(fd);
  if (it == open_.end()) return false;  // closed to make room
  if (it->second.phase != phase) it->second = Slot{phase, since.value_or(Clock::now())};
  return !stopping_ || phase == Phase::Answering;
}

void ConnectionGuard::Leave(int fd) {
  std::lock_guard lock(mu_);
  open_.erase(fd);
}

void ConnectionGuard::BeginStop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  // Wakes their wait for a request: they see the end and close.
  for (const auto& [fd, slot] : open_) {
    if (slot.phase == Phase::Idle) ::shutdown(fd, SHUT_RDWR);
  }
}

void ConnectionGuard::ForceStop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  for (const auto& [fd, slot] : open_) ::shutdown(fd, SHUT_RDWR);
}

void ConnectionGuard::Serve(int fd, SSL_CTX* tls, size_t max_requests, size_t max_body, const ServeOne& serve) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  auto accepted = Clock::now();
  if (!Enter(fd)) {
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
    open = ssl && SSL_set_fd(ssl, fd) == 1 && Handshake(ssl, fd, accepted + limits_.Headers);
  }
  if (open) {
    ConnStream stream(fd, ssl, limits_, max_body, [this, fd] { SetPhase(fd, Phase::Answering); });
    bool refused = false;
    for (size_t served = 0; served < max_requests;) {
      // Idle: a request must begin within the idle limit, and the first
      // one's headers are due by the header limit from the connection on.
      auto idle_until = Clock::now() + limits_.Idle;
      auto headers_due = Clock::now() + limits_.Headers;
      if (served == 0) {
        headers_due = accepted + limits_.Headers;
        idle_until = std::min(idle_until, headers_due);
      }
      if (!stream.HasBuffered() && !WaitUntil(fd, POLLIN, idle_until)) break;
      if (!SetPhase(fd, Phase::Receiving)) break;
      stream.BeginRequest(headers_due);
      ++served;
      bool closed = false;
      request_parsed = false;
      bool ok = serve(stream, served >= max_requests, closed);
      // A request the library refused, or answered without taking all of
      // it, leaves bytes that are no request of their own.
      refused = stream.CutOff() || (ok && (!request_parsed || !stream.TakenWhole()));
      if (!SetPhase(fd, Phase::Idle, stream.AnswerEnded()) || !ok || closed || refused) break;
    }
    if (ssl) SSL_shutdown(ssl);
    if (refused) stream.Linger();
  }
  Leave(fd);
  if (ssl) SSL_free(ssl);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace traskel::programs::deploy::ui
