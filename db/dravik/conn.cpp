/*
 * Opens and uses one MariaDB client connection under a context that can end at any moment. Open
 * sets the options, starts a non-blocking connect and lets Drive wait for the socket, the context
 * and the deadline together. Later calls block, so Ping and Send run inside Guarded, which shuts
 * the socket down from another thread when the context ends. Each path that leaves the protocol in
 * an unknown state sets broken_, which Alive and Close then act on.
 */
#include "db/dravik/conn.h"

#include "db/dravik/stream_result.h"

#include <errmsg.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/core/textcompat.h"
#include "db/dravik/client_errors.h"
#include "db/dravik/mariadb.h"

namespace traskel::db::dravik::internal {

using base::core::Clock;
using base::core::ContextPtr;
using base::core::Error;

// Methods that never put the password on the wire: the only ones allowed
// without TLS, where the peer is not authenticated.
constexpr const char* kPlainAuthMethods = "mysql_native_password,client_ed25519";

// A connection's socket, shut down from another thread when a context ends
// during a blocking call.
struct Interruptible {
  // Guards fd and fired. Fire keeps it during shutdown, so the descriptor cannot be withdrawn by
  // Guarded halfway through, and an fd of -1 means there is no call to interrupt.
  std::mutex mu;
  int fd = -1;
  bool fired = false;
  void Fire() {
    std::lock_guard lock(mu);
    fired = true;
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
};

namespace {

// Waiting on a connection's socket and on a context at once: an eventfd
// that a context's end makes readable.
struct Wake {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ~Wake() {
    if (fd >= 0) close(fd);
  }
  void Signal() const {
    // An eventfd takes writes of exactly 8 bytes, which are added to its counter. A counter above
    // zero makes the descriptor readable and ends the poll in Drive.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
  }
  void Drain() const {
    uint64_t value;
    [[maybe_unused]] ssize_t n = read(fd, &value, sizeof value);
  }
};

}  // namespace

// mysql_init may return null when memory is short, so Open tests m_ before it uses the new object.
Conn::Conn()
    : m_(MariaDb().mysql_init(nullptr)), created_(Clock::now()), intr_(std::make_shared<Interruptible>()) {}

bool Conn::Alive() const {
  if (broken_) return false;
  int fd = MariaDb().mysql_get_socket(m_);
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int rc = poll(&p, 1, 0);
  // An idle connection has nothing to read. If poll reports the socket at once, the peer has
  // closed it or sent something unasked, and the connection must not be reused. A failed poll
  // counts as dead too.
  return rc == 0;
}

// Publishes the socket, runs the blocking call and withdraws the socket again. When the context
// ends meanwhile, the shutdown makes the library call return with an error instead of waiting for
// the server. fn must return a value, because it is kept until the cleanup is done.
template <class F>
auto Conn::Guarded(const ContextPtr& ctx, F&& fn) {
  {
    std::lock_guard lock(intr_->mu);
    intr_->fd = MariaDb().mysql_get_socket(m_);
    intr_->fired = false;
  }
  base::core::Subscription sub;
  // The callback holds its own shared pointer, so the Interruptible stays alive for it regardless
  // of the Conn.
  if (ctx) sub = ctx->OnDone([intr = intr_] { intr->Fire(); });
  auto result = fn();
  sub.Release();
  std::lock_guard lock(intr_->mu);
  intr_->fd = -1;
  // Even when fn succeeded, a socket that was shut down cannot carry another call.
  if (intr_->fired) broken_ = true;
  return result;
}

Error Conn::LastError(const ContextPtr& ctx) {
  // Checked first because an interrupted call shows up in the library as a lost connection, while
  // the caller should get the context's own error.
  if (ctx && ctx->Done()) {
    broken_ = true;
    return WithStack(ctx->Err());
  }
  unsigned number = MariaDb().mysql_errno(m_);
  // These numbers mean that the link itself is gone. Other errors, such as a rejected statement,
  // leave the connection usable.
  if (number == CR_SERVER_GONE_ERROR || number == CR_SERVER_LOST || number == CR_CONNECTION_ERROR ||
      number == CR_CONN_HOST_ERROR) {
    broken_ = true;
  }
  return ClientError(m_);
}

Error Conn::Ping(const ContextPtr& ctx) {
  if (Guarded(ctx, [&] { return MariaDb().mysql_ping(m_); }) != 0) return LastError(ctx);
  return {};
}

Error Conn::Send(const ContextPtr& ctx, const std::string& sql) {
  // The length is passed along, so a statement may contain zero bytes. No rows are fetched here.
  if (Guarded(ctx, [&] { return MariaDb().mysql_real_query(m_, sql.data(), sql.size()); }) != 0) {
    return LastError(ctx);
  }
  return {};
}

void Conn::Close() {
  if (m_ == nullptr) return;
  if (broken_) {
    // Nothing may wait for a peer that is gone or mid-answer.
    int fd = MariaDb().mysql_get_socket(m_);
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
  // The shutdown above has to come first, since this call closes the socket and frees the handle.
  // Setting m_ to null makes a second Close do nothing.
  MariaDb().mysql_close(m_);
  m_ = nullptr;
}

// Runs the library's non-blocking protocol. status holds the MYSQL_WAIT bits the library asks for,
// cont is told which of them happened and returns the next set, and 0 means the operation is
// finished, whether it succeeded or not.
template <class Cont>
Error Conn::Drive(const ContextPtr& ctx, int status, Clock::time_point deadline, Cont&& cont) {
  auto wake = std::make_shared<Wake>();
  base::core::Subscription sub;
  if (ctx) sub = ctx->OnDone([wake] { wake->Signal(); });
  std::optional<Clock::time_point> lib_deadline;
  while (status != 0) {
    if (ctx && ctx->Done()) {
      broken_ = true;
      return WithStack(ctx->Err());
    }
    auto now = Clock::now();
    if (now >= deadline) {
      broken_ = true;
      return base::core::Errorf(
          "could not connect to {}:{} within {}: i/o timeout", host_, port_,
          base::core::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout_)));
    }
    if (status & MYSQL_WAIT_TIMEOUT) {
      // Set once per wait, so that an early wakeup does not start the library's timeout afresh. It
      // is cleared before each call to cont.
      if (!lib_deadline) lib_deadline = now + std::chrono::milliseconds(MariaDb().mysql_get_timeout_value_ms(m_));
    } else {
      lib_deadline.reset();
    }
    auto until = deadline;
    if (lib_deadline && *lib_deadline < until) until = *lib_deadline;
    // Rounded up to whole milliseconds: with 0.4 ms left, a timeout cut to 0 would make the loop
    // spin until the deadline.
    int timeout_ms = static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    int fd = MariaDb().mysql_get_socket(m_);
    short events = 0;
    if (status & MYSQL_WAIT_READ) events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
    pollfd fds[2] = {{fd, events, 0}, {wake->fd, POLLIN, 0}};
    // poll ignores a negative descriptor, so without a socket the loop looks again after at most
    // 10 ms.
    if (fd < 0) timeout_ms = std::min(timeout_ms, 10);
    int rc = poll(fds, 2, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    int ev = 0;
    if (rc > 0 && fd >= 0) {
      // A hangup or error counts as both readable and writable, so the library does its read or
      // write and finds the failure itself. The mask below then keeps only what it asked for.
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) ev |= MYSQL_WAIT_READ;
      if (fds[0].revents & (POLLOUT | POLLHUP | POLLERR)) ev |= MYSQL_WAIT_WRITE;
      if (fds[0].revents & POLLPRI) ev |= MYSQL_WAIT_EXCEPT;
      ev &= status;
    }
    if (ev == 0 && lib_deadline && Clock::now() >= *lib_deadline) ev = MYSQL_WAIT_TIMEOUT;
    // A wakeup from the context also ends up here, and the check at the top of the loop returns
    // its error.
    if (ev == 0) continue;
    lib_deadline.reset();
    status = cont(ev);
  }
  return {};
}

// Sets every connection option for one attempt; nothing is left to the
// library's defaults where TLS, authentication or reconnection is concerned.
void SetOptions(MYSQL* m, const Conn::Settings& s) {
  // Has to be set before mysql_real_connect_start, which works only on a handle in non-blocking
  // mode.
  MariaDb().mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
  my_bool off = 0;
  my_bool on = 1;
  // A silent reconnect would lose session state such as variables and open transactions.
  MariaDb().mysql_options(m, MYSQL_OPT_RECONNECT, &off);
  unsigned int no_local_files = 0;
  MariaDb().mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &no_local_files);
  MariaDb().mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // One answer of the server (a row) no larger than a whole result may be:
  // the library keeps a row whole before it hands it on.
  unsigned long packet_bound = kMaxResultBytes;
  MariaDb().mysql_options(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet_bound);
  if (!s.init_command.empty()) MariaDb().mysql_options(m, MYSQL_INIT_COMMAND, s.init_command.c_str());
  if (s.tls == Conn::Tls::kOff) {
    MariaDb().mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &off);
    MariaDb().mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
    MariaDb().mysql_options(m, MARIADB_OPT_RESTRICTED_AUTH, kPlainAuthMethods);
    return;
  }
  MariaDb().mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
  if (s.tls == Conn::Tls::kUnverified || !s.config) {
    MariaDb().mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
    return;
  }
  const TLSConfig& c = *s.config;
  MariaDb().mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
  std::string ca_file = c.CAFile;
  std::string ca_path = c.CAPath;
  // The system's certificates apply only when neither a file nor a directory is configured. The
  // error_code form of exists keeps a file system error from throwing.
  if (ca_file.empty() && ca_path.empty()) {  // the system's store
    ca_path = "/etc/ssl/certs";
    std::error_code ec;
    if (std::filesystem::exists("/etc/ssl/certs/ca-certificates.crt", ec)) {
      ca_file = "/etc/ssl/certs/ca-certificates.crt";
    }
  }
  if (!ca_file.empty()) MariaDb().mysql_options(m, MYSQL_OPT_SSL_CA, ca_file.c_str());
  if (!ca_path.empty()) MariaDb().mysql_options(m, MYSQL_OPT_SSL_CAPATH, ca_path.c_str());
  if (!c.CertFile.empty()) MariaDb().mysql_options(m, MYSQL_OPT_SSL_CERT, c.CertFile.c_str());
  if (!c.KeyFile.empty()) MariaDb().mysql_options(m, MYSQL_OPT_SSL_KEY, c.KeyFile.c_str());
  if (!c.CRLFile.empty()) MariaDb().mysql_options(m, MYSQL_OPT_SSL_CRL, c.CRLFile.c_str());
  if (!c.Ciphers.empty()) MariaDb().mysql_options(m, MYSQL_OPT_SSL_CIPHER, c.Ciphers.c_str());
  if (!c.Versions.empty()) MariaDb().mysql_options(m, MARIADB_OPT_TLS_VERSION, c.Versions.c_str());
}

base::core::Result<std::unique_ptr<Conn>> Conn::Open(const ContextPtr& ctx, const Settings& s) {
  if (!LoadMariaDb().ok()) return WithStack(LoadMariaDb().error());
  std::unique_ptr<Conn> conn(new Conn());
  if (conn->m_ == nullptr) return base::core::MakeError("could not allocate a connection handle");
  // Drive uses these three fields in its timeout message, so they are set before it runs.
  conn->host_ = s.host;
  conn->port_ = s.port;
  conn->timeout_ = s.connect_timeout;
  SetOptions(conn->m_, s);
  // One deadline covers the whole attempt, including the TLS handshake and the login.
  auto deadline = Clock::now() + s.connect_timeout;
  MYSQL* ret = nullptr;
  int status = MariaDb().mysql_real_connect_start(&ret, conn->m_, s.host.c_str(), s.user.c_str(), s.password.c_str(),
                                        "information_schema", static_cast<unsigned>(s.port), nullptr,
                                        CLIENT_MULTI_RESULTS);
  MYSQL* m = conn->m_;
  if (Error err = conn->Drive(ctx, status, deadline,
                              [&](int ev) { return MariaDb().mysql_real_connect_cont(&ret, m, ev); })) {
    return err;
  }
  // Drive reports only context and deadline errors. A connect that finished but failed leaves ret
  // null, with the reason in the handle.
  if (ret == nullptr) {
    conn->broken_ = true;
    return ClientError(conn->m_);
  }
  // With TLS requested, a connection that has no cipher is turned down even though the login
  // succeeded.
  if (s.tls != Conn::Tls::kOff && MariaDb().mysql_get_ssl_cipher(conn->m_) == nullptr) {
    conn->broken_ = true;
    return base::core::Errorf("TLS was not established with {}:{}", s.host, s.port);
  }
  return conn;
}

}  // namespace traskel::db::dravik::internal
