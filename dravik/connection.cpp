#include "dravik/connection.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "constant/constant.h"
#include "dravik/errors.h"
#include "dravik/mariadb.h"
#include "io/api.h"
#include "util/core/textcompat.h"
#include "util/crypto/libcrypto.h"

namespace dravik {
namespace {

using util::Clock;
using util::ContextPtr;
using util::Error;

constexpr std::chrono::milliseconds kConnectTimeout{10'000};
constexpr auto kMaxLifetime = std::chrono::hours(6);
constexpr size_t kMaxIdle = 10;
constexpr const char* kSkipVerify = "skip-verify";
// Methods that never put the password on the wire: the only ones allowed
// without TLS, where the peer is not authenticated.
constexpr const char* kPlainAuthMethods = "mysql_native_password,client_ed25519";

// Adds the current call stack, keeping the message.
Error WithStack(const Error& err) { return err ? util::WrapWithMessage(err, err.Message()) : Error(); }

// ---------------------------------------------------------------------------
// TLS configuration registry.

std::mutex& RegistryMutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::shared_ptr<const TLSConfig>>& Registry() {
  static std::map<std::string, std::shared_ptr<const TLSConfig>> registry;
  return registry;
}

// ---------------------------------------------------------------------------
// Error classification of the client library's TLS failures.

// The texts of a failed certificate check: the chain verification errors
// and the library's own text for a certificate that does not name the host.
bool IsCertificateCheckFailure(std::string_view text) {
  static const std::set<std::string, std::less<>> texts = [] {
    std::set<std::string, std::less<>> out;
    const util::Result<util::CryptoApi>& crypto = util::LoadCrypto();
    for (long code = 1; crypto.ok() && code < 200; ++code) {
      const char* s = crypto->X509_verify_cert_error_string(code);
      if (s == nullptr) continue;
      std::string_view sv(s);
      if (sv.empty() || sv.starts_with("unknown certificate verification error") ||
          sv.starts_with("error number") || sv == "unspecified certificate verification error") {
        continue;
      }
      out.emplace(sv);
    }
    out.emplace("Validation of SSL server certificate failed");
    out.emplace("certificate verify failed");
    return out;
  }();
  constexpr std::string_view kPrefix = "TLS/SSL error: ";
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  return texts.count(text) > 0;
}

Error ClientError(MYSQL* m) {
  unsigned number = MariaDb().mysql_errno(m);
  std::string text = MariaDb().mysql_error(m);
  Error err = util::Make<MySQLError>(static_cast<uint16_t>(number), MariaDb().mysql_sqlstate(m), text);
  if (number == CR_SSL_CONNECTION_ERROR) {
    if (text.find("SSL is required, but the server does not support it") != std::string::npos) {
      return util::WrapWithMessage(ErrServerNoTLS, err.Message());
    }
    if (IsCertificateCheckFailure(text)) return util::Make<CAVerificationError>(err);
  }
  return err;
}

// ---------------------------------------------------------------------------
// Waiting on a connection's socket and on a context at once.

// An eventfd that a context's end makes readable.
struct Wake {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ~Wake() {
    if (fd >= 0) close(fd);
  }
  void Signal() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
  }
  void Drain() const {
    uint64_t value;
    [[maybe_unused]] ssize_t n = read(fd, &value, sizeof value);
  }
};

// A connection's socket, shut down from another thread when a context ends
// during a blocking call.
struct Interruptible {
  std::mutex mu;
  int fd = -1;
  bool fired = false;
  void Fire() {
    std::lock_guard lock(mu);
    fired = true;
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
};

// One connection of a pool.
class Conn {
 public:
  struct Settings {
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
    std::string init_command;  // the strict-mode SET, or empty
    std::string tls;           // "", "skip-verify" or a registered name
    std::shared_ptr<const TLSConfig> config;
    std::chrono::milliseconds connect_timeout = kConnectTimeout;
  };

  static util::Result<std::unique_ptr<Conn>> Open(const ContextPtr& ctx, const Settings& s);

  ~Conn() { Close(); }

  MYSQL* handle() const { return m_; }
  Clock::time_point created() const { return created_; }
  bool broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }

  // Whether an idle connection still stands: its socket has nothing to read
  // (a closed or killed connection reads as end of file).
  bool Alive() const {
    if (broken_) return false;
    int fd = MariaDb().mysql_get_socket(m_);
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, 0);
    return rc == 0;
  }

  // Runs `fn` (a blocking call of the client library) so that it fails soon
  // after `ctx` ends: the socket is shut down then, and the connection is
  // marked broken.
  template <class F>
  auto Guarded(const ContextPtr& ctx, F&& fn) {
    {
      std::lock_guard lock(intr_->mu);
      intr_->fd = MariaDb().mysql_get_socket(m_);
      intr_->fired = false;
    }
    util::Subscription sub;
    if (ctx) sub = ctx->OnDone([intr = intr_] { intr->Fire(); });
    auto result = fn();
    sub.Release();
    std::lock_guard lock(intr_->mu);
    intr_->fd = -1;
    if (intr_->fired) broken_ = true;
    return result;
  }

  // The error of the last call; the context's error when it ended the call.
  Error LastError(const ContextPtr& ctx) {
    if (ctx && ctx->Done()) {
      broken_ = true;
      return WithStack(ctx->Err());
    }
    unsigned number = MariaDb().mysql_errno(m_);
    if (number == CR_SERVER_GONE_ERROR || number == CR_SERVER_LOST || number == CR_CONNECTION_ERROR ||
        number == CR_CONN_HOST_ERROR) {
      broken_ = true;
    }
    return ClientError(m_);
  }

  Error Ping(const ContextPtr& ctx) {
    if (Guarded(ctx, [&] { return MariaDb().mysql_ping(m_); }) != 0) return LastError(ctx);
    return {};
  }

  // Sends a statement and reads the server's answer up to its rows.
  Error Send(const ContextPtr& ctx, const std::string& sql) {
    if (Guarded(ctx, [&] { return MariaDb().mysql_real_query(m_, sql.data(), sql.size()); }) != 0) {
      return LastError(ctx);
    }
    return {};
  }

  void Close() {
    if (m_ == nullptr) return;
    if (broken_) {
      // Nothing may wait for a peer that is gone or mid-answer.
      int fd = MariaDb().mysql_get_socket(m_);
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
    MariaDb().mysql_close(m_);
    m_ = nullptr;
  }

 private:
  Conn() : m_(MariaDb().mysql_init(nullptr)), created_(Clock::now()) {}

  // Drives a non-blocking call of the client library to its end, waiting on
  // the socket. Gives up when `ctx` ends or `deadline` passes; the connection
  // is then broken.
  template <class Cont>
  Error Drive(const ContextPtr& ctx, int status, Clock::time_point deadline, Cont&& cont) {
    auto wake = std::make_shared<Wake>();
    util::Subscription sub;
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
        return util::Errorf("could not connect to {}:{} within {}: i/o timeout", host_, port_,
                            util::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout_)));
      }
      if (status & MYSQL_WAIT_TIMEOUT) {
        if (!lib_deadline) lib_deadline = now + std::chrono::milliseconds(MariaDb().mysql_get_timeout_value_ms(m_));
      } else {
        lib_deadline.reset();
      }
      auto until = deadline;
      if (lib_deadline && *lib_deadline < until) until = *lib_deadline;
      int timeout_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
      int fd = MariaDb().mysql_get_socket(m_);
      short events = 0;
      if (status & MYSQL_WAIT_READ) events |= POLLIN;
      if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
      if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
      pollfd fds[2] = {{fd, events, 0}, {wake->fd, POLLIN, 0}};
      if (fd < 0) timeout_ms = std::min(timeout_ms, 10);
      int rc = poll(fds, 2, timeout_ms);
      if (rc < 0 && errno == EINTR) continue;
      int ev = 0;
      if (rc > 0 && fd >= 0) {
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) ev |= MYSQL_WAIT_READ;
        if (fds[0].revents & (POLLOUT | POLLHUP | POLLERR)) ev |= MYSQL_WAIT_WRITE;
        if (fds[0].revents & POLLPRI) ev |= MYSQL_WAIT_EXCEPT;
        ev &= status;
      }
      if (ev == 0 && lib_deadline && Clock::now() >= *lib_deadline) ev = MYSQL_WAIT_TIMEOUT;
      if (ev == 0) continue;
      lib_deadline.reset();
      status = cont(ev);
    }
    return {};
  }

  MYSQL* m_;
  Clock::time_point created_;
  bool broken_ = false;
  std::string host_;
  int port_ = 0;
  std::chrono::milliseconds timeout_{kConnectTimeout};
  std::shared_ptr<Interruptible> intr_ = std::make_shared<Interruptible>();
};

// Sets every connection option for one attempt; nothing is left to the
// library's defaults where TLS, authentication or reconnection is concerned.
void SetOptions(MYSQL* m, const Conn::Settings& s) {
  MariaDb().mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
  my_bool off = 0;
  my_bool on = 1;
  MariaDb().mysql_options(m, MYSQL_OPT_RECONNECT, &off);
  unsigned int no_local_files = 0;
  MariaDb().mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &no_local_files);
  MariaDb().mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!s.init_command.empty()) MariaDb().mysql_options(m, MYSQL_INIT_COMMAND, s.init_command.c_str());
  if (s.tls.empty()) {
    MariaDb().mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &off);
    MariaDb().mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
    MariaDb().mysql_options(m, MARIADB_OPT_RESTRICTED_AUTH, kPlainAuthMethods);
    return;
  }
  MariaDb().mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
  if (s.tls == kSkipVerify || !s.config) {
    MariaDb().mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
    return;
  }
  const TLSConfig& c = *s.config;
  MariaDb().mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
  std::string ca_file = c.CAFile;
  std::string ca_path = c.CAPath;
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

util::Result<std::unique_ptr<Conn>> Conn::Open(const ContextPtr& ctx, const Settings& s) {
  if (!LoadMariaDb().ok()) return WithStack(LoadMariaDb().error());
  std::unique_ptr<Conn> conn(new Conn());
  if (conn->m_ == nullptr) return util::MakeError("could not allocate a connection handle");
  conn->host_ = s.host;
  conn->port_ = s.port;
  conn->timeout_ = s.connect_timeout;
  SetOptions(conn->m_, s);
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
  if (ret == nullptr) {
    conn->broken_ = true;
    return ClientError(conn->m_);
  }
  if (!s.tls.empty() && MariaDb().mysql_get_ssl_cipher(conn->m_) == nullptr) {
    conn->broken_ = true;
    return util::Errorf("TLS was not established with {}:{}", s.host, s.port);
  }
  return conn;
}

// ---------------------------------------------------------------------------
// Client-side arguments.

util::Result<std::string> Interpolate(MYSQL* m, std::string_view query, const SqlArgs& args) {
  if (args.empty()) return std::string(query);
  std::string out;
  out.reserve(query.size() + args.size() * 8);
  size_t next = 0;
  char quote = 0;
  for (size_t i = 0; i < query.size(); ++i) {
    char c = query[i];
    if (quote != 0) {
      out += c;
      if (c == '\\' && quote != '`' && i + 1 < query.size()) {
        out += query[++i];
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
      continue;
    }
    if (c != '?') {
      out += c;
      continue;
    }
    if (next == args.size()) return util::Errorf("sql: expected more than {} arguments", args.size());
    const SqlValue& v = args[next++];
    if (std::holds_alternative<std::nullptr_t>(v)) {
      out += "NULL";
    } else if (auto* i64 = std::get_if<int64_t>(&v)) {
      out += std::to_string(*i64);
    } else if (auto* u64 = std::get_if<uint64_t>(&v)) {
      out += std::to_string(*u64);
    } else if (auto* d = std::get_if<double>(&v)) {
      if (!std::isfinite(*d)) return util::Errorf("sql: unsupported argument value {}", util::FormatFloat(*d));
      out += util::FormatFloat(*d);
    } else if (auto* b = std::get_if<bool>(&v)) {
      out += *b ? "1" : "0";
    } else {
      const std::string& s = std::get<std::string>(v);
      std::string escaped(s.size() * 2 + 1, '\0');
      unsigned long n = MariaDb().mysql_real_escape_string(m, escaped.data(), s.data(), s.size());
      escaped.resize(n);
      out += '\'';
      out += escaped;
      out += '\'';
    }
  }
  if (next != args.size()) return util::Errorf("sql: expected {} arguments, got {}", next, args.size());
  return out;
}

// ---------------------------------------------------------------------------
// The pool.

struct PoolState {
  Conn::Settings settings;
  std::mutex mu;
  std::deque<std::unique_ptr<Conn>> idle;
  bool closed = false;

  // Keeps a connection for reuse, or closes it.
  void Release(std::unique_ptr<Conn> conn, bool reusable) {
    if (!conn) return;
    if (reusable && !conn->broken() && Clock::now() - conn->created() < kMaxLifetime) {
      std::lock_guard lock(mu);
      if (!closed && idle.size() < kMaxIdle) {
        idle.push_back(std::move(conn));
        return;
      }
    }
    conn.reset();
  }
};

// The rows of one statement, read from the server as they are fetched.
// `release` gets the connection back when the rows close: reusable only when
// every row and result set was read without failure.
class Cursor final : public RawRows {
 public:
  Cursor(MYSQL* m, std::function<void(bool reusable)> release) : m_(m), release_(std::move(release)) {
    if (MariaDb().mysql_field_count(m_) > 0) {
      res_ = MariaDb().mysql_use_result(m_);
      if (res_ == nullptr) err_ = ClientError(m_);
    }
    LoadColumns();
  }
  ~Cursor() override { Close().Ignore(); }

  std::vector<std::string> Columns() const override { return columns_; }

  bool Next() override {
    if (res_ == nullptr || set_done_ || err_) return false;
    row_ = MariaDb().mysql_fetch_row(res_);
    if (row_ == nullptr) {
      set_done_ = true;
      if (MariaDb().mysql_errno(m_) != 0) err_ = ClientError(m_);
      return false;
    }
    lengths_ = MariaDb().mysql_fetch_lengths(res_);
    return true;
  }

  bool NextRaw(const char* const** values, const unsigned long** lengths) override {
    if (!Next()) return false;
    *values = row_;
    *lengths = lengths_;
    return true;
  }

  Error Scan(std::vector<std::optional<std::string>>& values) override {
    if (row_ == nullptr) return util::MakeError("sql: Scan called without calling Next");
    if (values.size() != columns_.size()) {
      return util::Errorf("sql: expected {} destination arguments in Scan, not {}", columns_.size(), values.size());
    }
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (row_[i] == nullptr) {
        values[i].reset();
      } else if (values[i]) {
        values[i]->assign(row_[i], lengths_[i]);
      } else {
        values[i].emplace(row_[i], lengths_[i]);
      }
    }
    return {};
  }

  bool NextResultSet() override {
    if (err_) return false;
    while (Next()) {
    }
    if (err_) return false;
    FreeResult();
    while (MariaDb().mysql_more_results(m_)) {
      int rc = MariaDb().mysql_next_result(m_);
      if (rc > 0) {
        err_ = ClientError(m_);
        return false;
      }
      if (rc < 0) break;
      if (MariaDb().mysql_field_count(m_) == 0) continue;  // a statement's status, no rows
      res_ = MariaDb().mysql_use_result(m_);
      if (res_ == nullptr) {
        err_ = ClientError(m_);
        return false;
      }
      set_done_ = false;
      LoadColumns();
      return true;
    }
    return false;
  }

  Error Err() const override { return err_; }

  Error Close() override {
    std::function<void(bool)> release;
    bool reusable = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
      reusable = !interrupted_ && !err_ && (res_ == nullptr || set_done_) && !MariaDb().mysql_more_results(m_);
      if (!reusable) Shutdown();  // never wait to read an answer that is not wanted
      FreeResult();
      release = std::move(release_);
    }
    if (release) release(reusable);
    return {};
  }

  void Interrupt() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    interrupted_ = true;
    Shutdown();
  }

 private:
  void LoadColumns() {
    columns_.clear();
    if (res_ == nullptr) return;
    unsigned n = MariaDb().mysql_num_fields(res_);
    MYSQL_FIELD* fields = MariaDb().mysql_fetch_fields(res_);
    for (unsigned i = 0; i < n; ++i) columns_.emplace_back(fields[i].name, fields[i].name_length);
  }
  void Shutdown() {
    int fd = MariaDb().mysql_get_socket(m_);
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
  void FreeResult() {
    if (res_ != nullptr) MariaDb().mysql_free_result(res_);
    res_ = nullptr;
    row_ = nullptr;
  }

  MYSQL* m_;
  std::function<void(bool)> release_;
  MYSQL_RES* res_ = nullptr;
  std::vector<std::string> columns_;
  MYSQL_ROW row_ = nullptr;
  unsigned long* lengths_ = nullptr;
  bool set_done_ = false;
  Error err_;
  std::mutex mu_;
  bool closed_ = false;
  bool interrupted_ = false;
};

// Rows that keep their connection until closed, and whose reads end soon
// after the statement's context ends.
class GuardedRows final : public RawRows {
 public:
  GuardedRows(std::unique_ptr<Cursor> inner, const ContextPtr& ctx) : state_(std::make_shared<State>()) {
    raw_ = inner.get();
    state_->inner = std::move(inner);
    if (ctx) {
      sub_ = ctx->OnDone([weak = std::weak_ptr<State>(state_)] {
        if (auto s = weak.lock()) {
          std::lock_guard lock(s->mu);
          if (s->inner) s->inner->Interrupt();
        }
      });
    }
  }
  ~GuardedRows() override { Close().Ignore(); }

  std::vector<std::string> Columns() const override { return state_->inner ? state_->inner->Columns() : std::vector<std::string>{}; }
  bool Next() override { return state_->inner && state_->inner->Next(); }
  bool NextRaw(const char* const** values, const unsigned long** lengths) override {
    return state_->inner && raw_->NextRaw(values, lengths);
  }
  Error Scan(std::vector<std::optional<std::string>>& values) override {
    if (!state_->inner) return util::MakeError("sql: Rows are closed");
    return state_->inner->Scan(values);
  }
  bool NextResultSet() override { return state_->inner && state_->inner->NextResultSet(); }
  Error Err() const override { return state_->inner ? state_->inner->Err() : Error(); }
  Error Close() override {
    sub_.Release();
    std::unique_ptr<util::SqlRows> inner;
    {
      std::lock_guard lock(state_->mu);
      inner = std::move(state_->inner);
    }
    return inner ? inner->Close() : Error();
  }
  void Interrupt() override {
    std::lock_guard lock(state_->mu);
    if (state_->inner) state_->inner->Interrupt();
  }

 private:
  struct State {
    std::mutex mu;
    std::unique_ptr<util::SqlRows> inner;
  };
  std::shared_ptr<State> state_;
  Cursor* raw_ = nullptr;  // the inner rows while they are held
  util::Subscription sub_;
};

class Pool final : public Queryable {
 public:
  explicit Pool(Conn::Settings settings) : state_(std::make_shared<PoolState>()) {
    state_->settings = std::move(settings);
  }
  ~Pool() override { Close(); }

  util::Result<ExecResult> Exec(const ContextPtr& ctx, std::string_view query, const SqlArgs& args) override {
    ExecResult counts;
    auto rows = Run(ctx, query, args, &counts);
    if (!rows.ok()) return rows.error();
    if (Error err = Drain(**rows, ctx)) return err;
    return counts;
  }

  util::Result<std::unique_ptr<util::SqlRows>> Query(const ContextPtr& ctx, std::string_view query,
                                                     const SqlArgs& args) override {
    return Run(ctx, query, args, nullptr);
  }

  util::Result<NullableRow> QueryRow(const ContextPtr& ctx, std::string_view query, const SqlArgs& args) override {
    auto rows = Query(ctx, query, args);
    if (!rows.ok()) return rows.error();
    util::SqlRows& r = **rows;
    std::optional<NullableRow> first;
    if (r.Next()) {
      NullableRow values(r.Columns().size());
      if (Error err = r.Scan(values)) {
        r.Close().Ignore();
        return err;
      }
      first = std::move(values);
    }
    if (Error err = Drain(r, ctx)) return err;
    if (!first) return ErrNoRows;
    return *first;
  }

  Error Ping(const ContextPtr& ctx) override {
    for (int attempt = 0;; ++attempt) {
      auto acquired = Acquire(ctx);
      if (!acquired.ok()) return acquired.error();
      auto& [conn, reused] = *acquired;
      Error err = conn->Ping(ctx);
      bool broken = conn->broken();
      state_->Release(std::move(conn), !err);
      // A reused connection that turns out dead is replaced once.
      if (err && broken && reused && attempt == 0 && !(ctx && ctx->Done())) continue;
      return err;
    }
  }

  void Close() override {
    std::deque<std::unique_ptr<Conn>> idle;
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
      idle.swap(state_->idle);
    }
  }

  // Opens the pool's first connection and pings it.
  Error Start(const ContextPtr& ctx) {
    auto conn = Conn::Open(ctx, state_->settings);
    if (!conn.ok()) return conn.error();
    Error err = (*conn)->Ping(ctx);
    state_->Release(std::move(*conn), !err);
    return err;
  }

 private:
  // An idle connection that still stands, or a new one; and whether it was
  // reused.
  util::Result<std::pair<std::unique_ptr<Conn>, bool>> Acquire(const ContextPtr& ctx) {
    for (;;) {
      std::unique_ptr<Conn> conn;
      {
        std::lock_guard lock(state_->mu);
        if (state_->closed) return util::MakeError("sql: database is closed");
        if (state_->idle.empty()) break;
        conn = std::move(state_->idle.back());
        state_->idle.pop_back();
      }
      if (Clock::now() - conn->created() < kMaxLifetime && conn->Alive()) {
        return std::make_pair(std::move(conn), true);
      }
      conn->MarkBroken();
    }
    auto conn = Conn::Open(ctx, state_->settings);
    if (!conn.ok()) return conn.error();
    return std::make_pair(std::move(*conn), false);
  }

  // Sends a statement on a connection of its own and opens its rows.
  util::Result<std::unique_ptr<util::SqlRows>> Run(const ContextPtr& ctx, std::string_view query,
                                                   const SqlArgs& args, ExecResult* counts) {
    auto acquired = Acquire(ctx);
    if (!acquired.ok()) return acquired.error();
    std::unique_ptr<Conn> conn = std::move(acquired->first);
    auto sql = Interpolate(conn->handle(), query, args);
    if (!sql.ok()) {
      state_->Release(std::move(conn), true);
      return sql.error();
    }
    if (Error err = conn->Send(ctx, *sql)) {
      bool reusable = !conn->broken();
      state_->Release(std::move(conn), reusable);
      return err;
    }
    MYSQL* handle = conn->handle();
    if (counts != nullptr) {
      counts->RowsAffected = MariaDb().mysql_affected_rows(handle);
      counts->LastInsertId = MariaDb().mysql_insert_id(handle);
    }
    auto shared = std::make_shared<std::unique_ptr<Conn>>(std::move(conn));
    auto cursor = std::make_unique<Cursor>(handle, [state = state_, shared](bool reusable) {
      if (!reusable && *shared) (*shared)->MarkBroken();
      state->Release(std::move(*shared), reusable);
    });
    if (Error err = cursor->Err()) {
      cursor->Close().Ignore();
      return err;
    }
    return std::unique_ptr<util::SqlRows>(std::make_unique<GuardedRows>(std::move(cursor), ctx));
  }

  // Reads every remaining row and result set, and closes the rows.
  Error Drain(util::SqlRows& rows, const ContextPtr& ctx) {
    do {
      while (rows.Next()) {
      }
    } while (rows.NextResultSet());
    Error err = rows.Err();
    Error close_err = rows.Close();
    if (err) return (ctx && ctx->Done()) ? WithStack(ctx->Err()) : err;
    return close_err;
  }

  std::shared_ptr<PoolState> state_;
};
// ---------------------------------------------------------------------------
// Attempts and their order.

std::string NormalizedHost(const std::string& host) { return host == "0.0.0.0" ? "127.0.0.1" : host; }

std::string StrictModeInit() {
  std::string out;
  for (const auto& [name, value] : constant::StrictModeParams()) {
    out += out.empty() ? "SET " : ", ";
    out += name + "=" + value;
  }
  return out;
}

std::string DescriptorParams(const ConnectionInfo& info) {
  std::string params = "parseTime=true&interpolateParams=true&timeout=10s";
  if (!info.DisableStrictMode) {
    for (const auto& [name, value] : constant::StrictModeParams()) params += "&" + name + "=" + value;
  }
  return params;
}

class Attempter {
 public:
  Attempter(const ContextPtr& ctx, io::Logger* logger, const ConnectionInfo& info,
            std::chrono::milliseconds timeout)
      : ctx_(ctx), logger_(logger), info_(info), host_(NormalizedHost(info.Host)),
        descriptor_(ConnectionDescriptor(info)), timeout_(timeout) {}

  // One attempt with the named TLS configuration ("" for none).
  util::Result<std::shared_ptr<Queryable>> Attempt(const std::string& tls) {
    std::string descriptor = tls.empty() ? descriptor_ : fmt::format("{}&tls={}", descriptor_, tls);
    Log("Connecting to Quarnel DB. The connection string (with the password masked) is: {}",
        HidePassword(descriptor));
    Conn::Settings s;
    s.host = host_;
    s.port = info_.Port;
    s.user = info_.User;
    s.password = info_.Password;
    if (!info_.DisableStrictMode) s.init_command = StrictModeInit();
    s.tls = tls;
    s.connect_timeout = timeout_;
    if (!tls.empty() && tls != kSkipVerify) {
      s.config = LookupTLSConfig(tls);
      if (!s.config) return util::Errorf("invalid value / unknown config name: {}", tls);
    }
    auto pool = std::make_shared<Pool>(std::move(s));
    if (Error err = pool->Start(ctx_)) {
      pool->Close();
      return WithStack(err);
    }
    return std::shared_ptr<Queryable>(pool);
  }

  util::Result<std::shared_ptr<Queryable>> Register(const std::string& name,
                                                    const std::shared_ptr<const TLSConfig>& config) {
    if (Error err = RegisterTLSConfig(name, config)) return err;
    return Attempt(name);
  }

  std::string BaseName() const { return fmt::format("dravikctl_{}_{}", host_, info_.Port); }

  template <class... Args>
  void Log(fmt::format_string<Args...> format, Args&&... args) {
    if (logger_ == nullptr || !logger_->LogEnabled(io::LogPlain)) return;
    logger_->Logf("{}", fmt::format(format, std::forward<Args>(args)...));
  }

  const std::string& host() const { return host_; }
  int port() const { return info_.Port; }

 private:
  ContextPtr ctx_;
  io::Logger* logger_;
  const ConnectionInfo& info_;
  std::string host_;
  std::string descriptor_;
  std::chrono::milliseconds timeout_;
};

util::Result<std::shared_ptr<Queryable>> ConnectionPoolSsl(Attempter& a, const SslInfo& ssl) {
  auto tls = a.Register(a.BaseName(), ssl.Config);
  if (tls.ok()) return tls;
  a.Log("Connection to Quarnel DB node {}:{} over TLS failed: {}", a.host(), a.port(), tls.error().Message());
  // TLS is required: a server without it, or one whose certificate fails the
  // check, never gets a plain connection.
  if (tls.error().As<CAVerificationError>() != nullptr && ssl.Insecure) return a.Attempt(kSkipVerify);
  return tls;
}

util::Result<std::shared_ptr<Queryable>> ConnectionPoolSystemCA(Attempter& a, const SslInfo& fallback) {
  auto plain = a.Attempt("");
  if (plain.ok()) return plain;
  a.Log("Connection to Quarnel DB node {}:{} without TLS failed: {}", a.host(), a.port(),
        plain.error().Message());
  const auto* server = InnermostCause(plain.error()).As<MySQLError>();
  if (server == nullptr || server->Number != 2455) return plain;
  Error last = plain.error();
  if (fallback.Config) {
    auto tls = a.Register(a.BaseName() + "_system", fallback.Config);
    if (tls.ok()) return tls;
    a.Log("Connection to Quarnel DB node {}:{} over TLS using default system certificates failed: {}", a.host(),
          a.port(), tls.error().Message());
    last = tls.error();
  }
  if (fallback.Insecure) return a.Attempt(kSkipVerify);
  return last;
}

}  // namespace

util::Error RegisterTLSConfig(const std::string& name, std::shared_ptr<const TLSConfig> config) {
  if (name == "true" || name == "false" || name == "skip-verify" || name == "preferred") {
    return util::Errorf("config name {} is reserved", util::Quote(name));
  }
  if (!config) return util::Errorf("no TLS configuration given for {}", util::Quote(name));
  std::lock_guard lock(RegistryMutex());
  Registry()[name] = std::move(config);
  return {};
}

std::shared_ptr<const TLSConfig> LookupTLSConfig(const std::string& name) {
  std::lock_guard lock(RegistryMutex());
  auto it = Registry().find(name);
  return it == Registry().end() ? nullptr : it->second;
}

std::string ConnectionDescriptor(const ConnectionInfo& info) {
  return fmt::format("{}:{}@tcp({}:{})/information_schema?{}", info.User, info.Password, NormalizedHost(info.Host),
                     info.Port, DescriptorParams(info));
}

std::string HidePassword(std::string_view descriptor) {
  size_t colon = descriptor.find(':');
  size_t at = descriptor.rfind('@');
  if (colon == std::string_view::npos || at == std::string_view::npos || at <= colon + 1) {
    return std::string(descriptor);
  }
  std::string out(descriptor.substr(0, colon + 1));
  out += "*****";
  out += descriptor.substr(at);
  return out;
}

util::Result<std::shared_ptr<Queryable>> ConnectionPool(const ContextPtr& ctx, io::Logger* logger,
                                                        const ConnectionInfo& info) {
  return ConnectionPool(ctx, logger, info, kConnectTimeout);
}

util::Result<std::shared_ptr<Queryable>> ConnectionPool(const ContextPtr& ctx, io::Logger* logger,
                                                        const ConnectionInfo& info,
                                                        std::chrono::milliseconds connect_timeout) {
  Attempter a(ctx, logger, info, connect_timeout);
  if (info.SslInfo) return ConnectionPoolSsl(a, *info.SslInfo);
  return ConnectionPoolSystemCA(a, info.DefaultSslInfo);
}

util::Result<std::shared_ptr<Queryable>> ConnectableNode::Connect(const ContextPtr& ctx) {
  if (pool_ && pool_->Ping(ctx)) {
    pool_->Close();
    pool_.reset();
  }
  if (!pool_) {
    auto pool = ConnectionPool(ctx, logger_, info_);
    if (!pool.ok()) return pool.error();
    pool_ = std::move(*pool);
  }
  return pool_;
}

}  // namespace dravik
