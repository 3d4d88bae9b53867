// Opening a node's pool: the plain and TLS attempts in their order, each
// one logged; and the node endpoint that keeps its pool.
#include "db/dravik/connection.h"

#include <fmt/format.h>

#include <string_view>

#include "base/constant/constant.h"
#include "base/core/textcompat.h"
#include "base/crypto/libcrypto.h"
#include "base/io/api.h"
#include "db/dravik/client_errors.h"
#include "db/dravik/conn.h"
#include "db/dravik/errors.h"
#include "db/dravik/pool.h"

namespace traskel::db::dravik {
namespace {

using base::core::ContextPtr;
using base::core::Error;
using internal::Conn;
using internal::kConnectTimeout;
using internal::WithStack;

// TLS without the check of the server certificate, as the log names it.
constexpr const char* kSkipVerify = "skip-verify";

// ---------------------------------------------------------------------------
// Attempts and their order.

std::string NormalizedHost(const std::string& host) { return host == "0.0.0.0" ? "127.0.0.1" : host; }

// The first pair is preceded by "SET " and later ones by ", ", so pairs a=1 and b=2 give "SET a=1,
// b=2". Values are written in as they stand, so a text value has to carry its own SQL quotes.
std::string StrictModeInit() {
  std::string out;
  for (const auto& [name, value] : base::constant::StrictModeParams()) {
    out += out.empty() ? "SET " : ", ";
    out += name + "=" + value;
  }
  return out;
}

// Keeps a reference to the caller's ConnectionInfo, so it must not outlive it; ConnectionPool
// creates it on its stack for one run through the attempts.
class Attempter {
 public:
  Attempter(const ContextPtr& ctx, base::io::Logger* logger, const ConnectionInfo& info,
            std::chrono::milliseconds timeout)
      : ctx_(ctx), logger_(logger), info_(info), host_(NormalizedHost(info.Host)), timeout_(timeout) {}

  base::core::Result<std::shared_ptr<Queryable>> Plain() { return Attempt(Conn::Tls::kOff, "", nullptr); }
  // TLS without the check of the server certificate.
  base::core::Result<std::shared_ptr<Queryable>> Unverified() {
    return Attempt(Conn::Tls::kUnverified, kSkipVerify, nullptr);
  }
  // TLS with `config`, which the log names `name`.
  base::core::Result<std::shared_ptr<Queryable>> Verified(const std::string& name,
                                                          const std::shared_ptr<const TLSConfig>& config) {
    // Returning before Attempt means that nothing is logged or sent. The error is no
    // CAVerificationError either, so ConnectionPoolSsl hands it back even when Insecure is set.
    if (!config) return base::core::Errorf("no TLS configuration given for {}", base::core::Quote(name));
    return Attempt(Conn::Tls::kVerified, name, config);
  }

  std::string BaseName() const { return fmt::format("dravikctl_{}_{}", host_, info_.Port); }

  template <class... Args>
  void Log(fmt::format_string<Args...> format, Args&&... args) {
    // The null check comes first because the logger is optional, and nothing is formatted for a
    // level that is off.
    if (logger_ == nullptr || !logger_->LogEnabled(base::io::LogPlain)) return;
    // The finished text is passed as an argument of "{}", so braces inside a server's message are
    // not read as placeholders.
    logger_->Logf("{}", fmt::format(format, std::forward<Args>(args)...));
  }

  const std::string& host() const { return host_; }
  int port() const { return info_.Port; }

 private:
  // `name` reaches only the log line; `tls` and `config` decide how the connection is made.
  base::core::Result<std::shared_ptr<Queryable>> Attempt(Conn::Tls tls, std::string_view name,
                                                         std::shared_ptr<const TLSConfig> config) {
    Log("Connecting to Quarnel DB. The connection string (with the password masked) is: {}",
        LoggedConnection(info_, name));
    Conn::Settings s;
    s.host = host_;
    s.port = info_.Port;
    s.user = info_.User;
    s.password = info_.Password;
    if (!info_.DisableStrictMode) s.init_command = StrictModeInit();
    s.tls = tls;
    s.config = std::move(config);
    s.connect_timeout = timeout_;
    base::core::Result<std::shared_ptr<Queryable>> pool = internal::OpenPool(ctx_, std::move(s));
    if (!pool.ok()) return internal::WithStack(pool.error());
    return pool;
  }

  ContextPtr ctx_;
  base::io::Logger* logger_;
  const ConnectionInfo& info_;
  std::string host_;
  std::chrono::milliseconds timeout_;
};

// Only a failed certificate check together with Insecure leads to a second attempt; a timeout or a
// refused login is returned as it is.
base::core::Result<std::shared_ptr<Queryable>> ConnectionPoolSsl(Attempter& a, const SslInfo& ssl) {
  auto tls = a.Verified(a.BaseName(), ssl.Config);
  if (tls.ok()) return tls;
  a.Log("Connection to Quarnel DB node {}:{} over TLS failed: {}", a.host(), a.port(), tls.error().Message());
  // TLS is required: a server without it, or one whose certificate fails the
  // check, never gets a plain connection.
  if (tls.error().As<CAVerificationError>() != nullptr && ssl.Insecure) return a.Unverified();
  return tls;
}

base::core::Result<std::shared_ptr<Queryable>> ConnectionPoolSystemCA(Attempter& a, const SslInfo& fallback) {
  auto plain = a.Plain();
  if (plain.ok()) return plain;
  a.Log("Connection to Quarnel DB node {}:{} without TLS failed: {}", a.host(), a.port(),
        plain.error().Message());
  // Attempt wraps its errors with a stack, so the server's error is looked for at the innermost
  // cause. A failure that did not come from the server, such as a timeout, gives null here and
  // ends the fallback.
  const auto* server = InnermostCause(plain.error()).As<MySQLError>();
  if (server == nullptr || server->Number != 2455) return plain;
  // Holds the error to return: the plain refusal, unless a verified attempt is made and fails,
  // whose error then replaces it.
  Error last = plain.error();
  if (fallback.Config) {
    auto tls = a.Verified(a.BaseName() + "_system", fallback.Config);
    if (tls.ok()) return tls;
    a.Log("Connection to Quarnel DB node {}:{} over TLS using default system certificates failed: {}", a.host(),
          a.port(), tls.error().Message());
    last = tls.error();
  }
  // Reached after any failure of the verified attempt, or when there was no configuration to try,
  // unlike in ConnectionPoolSsl, where only a failed certificate check counts.
  if (fallback.Insecure) return a.Unverified();
  return last;
}

}  // namespace

std::string LoggedConnection(const ConnectionInfo& info, std::string_view tls) {
  std::string out = fmt::format("{}:{}@tcp({}:{})/information_schema?parseTime=true&interpolateParams=true&timeout=10s",
                                info.User, info.Password.empty() ? "" : "*****", NormalizedHost(info.Host), info.Port);
  if (!info.DisableStrictMode) {
    for (const auto& [name, value] : base::constant::StrictModeParams()) out += "&" + name + "=" + value;
  }
  if (!tls.empty()) out += fmt::format("&tls={}", tls);
  return out;
}

base::core::Result<std::shared_ptr<Queryable>> ConnectionPool(const ContextPtr& ctx, base::io::Logger* logger,
                                                              const ConnectionInfo& info) {
  return ConnectionPool(ctx, logger, info, internal::kConnectTimeout);
}

base::core::Result<std::shared_ptr<Queryable>> ConnectionPool(const ContextPtr& ctx, base::io::Logger* logger,
                                                              const ConnectionInfo& info,
                                                              std::chrono::milliseconds connect_timeout) {
  Attempter a(ctx, logger, info, connect_timeout);
  if (info.SslInfo) return ConnectionPoolSsl(a, *info.SslInfo);
  return ConnectionPoolSystemCA(a, info.DefaultSslInfo);
}

base::core::Result<std::shared_ptr<Queryable>> ConnectableNode::Connect(const ContextPtr& ctx) {
  // Ping returns an Error that is true when set, so this branch drops a pool that failed to answer
  // and the next block opens another.
  if (pool_ && pool_->Ping(ctx)) {
    pool_->Close();
    pool_.reset();
  }
  if (!pool_) {
    auto pool = ConnectionPool(ctx, logger_, info_);
    // `pool_` is still empty here, so the next call starts again with a fresh pool.
    if (!pool.ok()) return pool.error();
    pool_ = std::move(*pool);
  }
  // The node and its callers share ownership: a caller's copy stays a valid object after the node
  // drops the pool.
  return pool_;
}

}  // namespace traskel::db::dravik
