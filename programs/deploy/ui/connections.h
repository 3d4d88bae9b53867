// The UI server's connections: each accepted connection gets a thread of its
// own, up to a bound, so no peer can hold the threads that serve the others;
// every request must arrive within its deadlines (headers, then body), its
// headers and body are bounded in size whatever their framing, an idle
// connection is closed after a while, a full server makes room by closing
// the connections that have not delivered a request yet, and the port is
// bound for this server alone.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace traskel::programs::deploy::ui {

struct ConnectionLimits {
  // From the first byte of a request to the end of its headers; for the
  // first request of a connection, from the connection (a TLS handshake
  // included).
  std::chrono::milliseconds Headers = std::chrono::seconds(10);
  // From the end of the headers to the end of the body.
  std::chrono::milliseconds Body = std::chrono::seconds(10);
  // For the whole answer, from its first byte.
  std::chrono::milliseconds Write = std::chrono::seconds(10);
  // Without a request, a connection is closed after this.
  std::chrono::milliseconds Idle = std::chrono::seconds(5);
  // Connections open at once. One more closes the idle connection that has
  // waited longest since an answer, else the one whose request has been
  // arriving longest (a new one's from its accept);
  // when every connection is being answered, it is answered 503 and closed.
  int MaxConnections = 128;
};

// The bytes of a request's headers that a connection reads, in all; past
// them the request is cut off.
inline constexpr size_t kMaxHeaderBytes = 4 << 20;
// The request line and each header line, its CR LF included, at most as
// long as the library takes them; and at most so many header lines. A
// request past them is refused (414 for the request line, 431 for the
// headers) and its connection closed.
inline constexpr size_t kMaxHeaderLineBytes = 8192;
inline constexpr size_t kMaxHeaderLines = 100;

// True while this thread answers a request whose body the connection cut
// off for being over the server's payload limit (chunked, or sent without a
// length): the error handler answers it as the library answers a
// Content-Length over the limit.
bool RequestBodyOverLimit();

// Called by the library for a request whose line and headers it took: one
// it refused before that (as malformed, too long, of an unknown method or
// version) ends the connection.
void RequestParsed();

// Serves one request over the stream: the library's request processing.
using ServeOne = std::function<bool(httplib::Stream& stream, bool close_connection, bool& connection_closed)>;

// The connections of one server: their count, their state and their end.
class ConnectionGuard {
 public:
  explicit ConnectionGuard(ConnectionLimits limits) : limits_(limits) {}

  // Serves the accepted socket `fd` until the peer leaves, a deadline
  // passes, the keep-alive count is reached, a request is refused (its
  // rest cannot be told from the next one) or the server stops, then
  // closes it. `tls`, when set, is the context of a TLS handshake first.
  // A request body over `max_body` bytes is cut off, whatever its framing.
  void Serve(int fd, SSL_CTX* tls, size_t max_requests, size_t max_body, const ServeOne& serve);

  // Where a connection is: waiting for a request (or its TLS handshake),
  // receiving one, or being answered.
  enum class Phase { Idle, Receiving, Answering };
  // No new request starts: idle connections close now, busy ones after the
  // answer they are writing.
  void BeginStop();
  // Every connection closes now, busy or not.
  void ForceStop();
  const ConnectionLimits& Limits() const { return limits_; }

 private:
  bool Enter(int fd);
  // Moves `fd` to `phase`, entered at `since` (by default now); false when
  // the server is stopping (or `fd` was closed to make room).
  bool SetPhase(int fd, Phase phase, std::optional<std::chrono::steady_clock::time_point> since = std::nullopt);
  void Leave(int fd);

  struct Slot {
    Phase phase = Phase::Idle;
    std::chrono::steady_clock::time_point since;
    // Accepted, and no request begun on it yet.
    bool fresh = false;
  };

  ConnectionLimits limits_;
  std::mutex mu_;
  std::map<int, Slot> open_;
  bool stopping_ = false;
};

// A task queue of one thread per task (one per accepted connection); its
// shutdown waits for them all.
httplib::TaskQueue* NewConnectionThreads();

// Socket options of the listening socket: SO_REUSEADDR for a quick restart
// and nothing that lets a second server share the port.
void ExclusiveSocketOptions(int fd);

// An httplib server (plain or TLS) whose connections the guard serves.
template <class Base>
class GuardedServer final : public Base {
 public:
  template <class... Args>
  explicit GuardedServer(std::shared_ptr<ConnectionGuard> guard, Args&&... args)
      : Base(std::forward<Args>(args)...), guard_(std::move(guard)) {
    this->new_task_queue = [] { return NewConnectionThreads(); };
    this->set_socket_options(ExclusiveSocketOptions);
  }

  // After the bind: a queue of pending connections as long as the bound on
  // open ones (the library's is 5), so a burst of them does not make the
  // next peers' handshakes wait for a retry.
  void WidenBacklog() { ::listen(this->svr_sock_, guard_->Limits().MaxConnections); }

  // Ends the accepting: the library's loop sees the socket fail, closes it
  // and waits for the connections. Unlike the library's stop(), answers in
  // the making are written to their end (stop() cuts a streamed one short).
  void CloseListener() { ::shutdown(this->svr_sock_, SHUT_RDWR); }
  // Once serving has ended: the library closed the socket, so its number
  // is no longer this server's.
  void ForgetListener() { this->svr_sock_ = INVALID_SOCKET; }

 private:
  bool process_and_close_socket(socket_t sock) override {
    SSL_CTX* tls = nullptr;
    if constexpr (std::is_base_of_v<httplib::SSLServer, Base>) tls = this->ssl_context();
    guard_->Serve(sock, tls, this->keep_alive_max_count_, this->payload_max_length_,
                  [this](httplib::Stream& stream, bool close_connection, bool& connection_closed) {
                    return this->process_request(stream, close_connection, connection_closed,
                                                 [](httplib::Request&) { RequestParsed(); });
                  });
    return true;
  }

  std::shared_ptr<ConnectionGuard> guard_;
};

}  // namespace traskel::programs::deploy::ui
