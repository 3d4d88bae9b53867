// Opening a node's pool: the plain and TLS attempts in their order, each
// one logged; and the node endpoint that keeps its pool.
#include "dravik/connection.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "constant/constant.h"
#include "dravik/client_errors.h"
#include "dravik/conn.h"
#include "dravik/errors.h"
#include "dravik/pool.h"
#include "io/api.h"
#include "util/core/textcompat.h"

namespace dravik {
namespace {

using internal::Conn;
using internal::kConnectTimeout;
using internal::kSkipVerify;
using internal::WithStack;
using util::ContextPtr;
using util::Error;

// ---------------------------------------------------------------------------
// TLS configuration registry.

std::mutex& RegistryMutex() {
  // A function-local static is built on first use, so registration also works from another file's
  // static initialisers.
  static std::mutex mu;
  return mu;
}
// Callers must hold RegistryMutex() for as long as they use the returned reference. Entries are
// shared pointers, so replacing one leaves a configuration already handed out alive.
std::map<std::string, std::shared_ptr<const TLSConfig>>& Registry() {
  static std::map<std::string, std::shared_ptr<const TLSConfig>> registry;
  return registry;
}

// ---------------------------------------------------------------------------
// Attempts and their order.

std::string NormalizedHost(const std::string& host) { return host == "0.0.0.0" ? "127.0.0.1" : host; }

// Builds one statement for all parameters: a=1 and b=2 give "SET a=1, b=2". With no parameters the
// result is empty.
std::string StrictModeInit() {
  std::string out;
  for (const auto& [name, value] : constant::StrictModeParams()) {
    out += out.empty() ? "SET " : ", ";
    out += name + "=" + value;
  }
  return out;
}

// These parameters only describe the connection as text. Attempt connects from Conn::Settings, so
// a change to strict mode has to be made both here and in StrictModeInit.
std::string DescriptorParams(const ConnectionInfo& info) {
  std::string params = "parseTime=true&interpolateParams=true&timeout=10s";
  if (!info.DisableStrictMode) {
    for (const auto& [name, value] : constant::StrictModeParams()) params += "&" + name + "=" + value;
  }
  return params;
}

// Holds what stays the same between the attempts on one node, so that each differs only in its TLS
// name. It keeps a reference to the ConnectionInfo, which must outlive it, and doesn't own the
// logger, which may be null.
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
    // An empty name and kSkipVerify need no registered configuration. Any other name must already
    // be in the registry, or the attempt ends before a pool is opened.
    if (!tls.empty() && tls != kSkipVerify) {
      s.config = LookupTLSConfig(tls);
      if (!s.config) return util::Errorf("invalid value / unknown config name: {}", tls);
    }
    util::Result<std::shared_ptr<Queryable>> pool = internal::OpenPool(ctx_, std::move(s));
    if (!pool.ok()) return WithStack(pool.error());
    return pool;
  }

  // Registration has to come first because Attempt finds the configuration by name. If it is
  // refused, for instance for a null config, no connection is tried.
  util::Result<std::shared_ptr<Queryable>> Register(const std::string& name,
                                                    const std::shared_ptr<const TLSConfig>& config) {
    if (Error err = RegisterTLSConfig(name, config)) return err;
    return Attempt(name);
  }

  std::string BaseName() const { return fmt::format("dravikctl_{}_{}", host_, info_.Port); }

  template <class... Args>
  void Log(fmt::format_string<Args...> format, Args&&... args) {
    if (logger_ == nullptr || !logger_->LogEnabled(io::LogPlain)) return;
    // The finished text is passed as an argument, so braces in a host name or server message
    // aren't read as format fields.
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

// Plain comes first, and only a server error numbered 2455 moves on to TLS; other failures are
// returned as they are. Then the default configuration is tried, if there is one, and last
// skip-verify, if Insecure is set.
util::Result<std::shared_ptr<Queryable>> ConnectionPoolSystemCA(Attempter& a, const SslInfo& fallback) {
  auto plain = a.Attempt("");
  if (plain.ok()) return plain;
  a.Log("Connection to Quarnel DB node {}:{} without TLS failed: {}", a.host(), a.port(),
        plain.error().Message());
  // Attempt wraps its errors with WithStack, so the server's own error has to be looked for at the
  // innermost cause.
  const auto* server = InnermostCause(plain.error()).As<MySQLError>();
  if (server == nullptr || server->Number != 2455) return plain;
  // Keeps the error of the latest attempt, so the caller learns why TLS failed once it was tried,
  // and otherwise sees the plain error.
  Error last = plain.error();
  if (fallback.Config) {
    auto tls = a.Register(a.BaseName() + "_system", fallback.Config);
    if (tls.ok()) return tls;
    a.Log("Connection to Quarnel DB node {}:{} over TLS using default system certificates failed: {}", a.host(),
          a.port(), tls.error().Message());
    last = tls.error();
  }
  // Unlike ConnectionPoolSsl, this step doesn't depend on the kind of TLS failure, and it also
  // runs when no default configuration was given.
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
  // An existing name is overwritten, not refused, because reconnecting to a node registers the
  // same name again.
  Registry()[name] = std::move(config);
  return {};
}

// Gives null for an unknown name. The shared pointer is copied under the lock, so the caller can
// use it after the lock is released.
std::shared_ptr<const TLSConfig> LookupTLSConfig(const std::string& name) {
  std::lock_guard lock(RegistryMutex());
  auto it = Registry().find(name);
  return it == Registry().end() ? nullptr : it->second;
}

// The result holds the password in clear text, so it must go through HidePassword before it is
// logged.
std::string ConnectionDescriptor(const ConnectionInfo& info) {
  return fmt::format("{}:{}@tcp({}:{})/information_schema?{}", info.User, info.Password, NormalizedHost(info.Host),
                     info.Port, DescriptorParams(info));
}

// Masks from the first colon to the last '@', so a password containing '@' is covered whole:
// root:p@ss@tcp(h:3306)/ becomes root:*****@tcp(h:3306)/. An empty password, as in
// root:@tcp(h:3306)/, leaves the text unchanged.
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
  // An explicit SslInfo makes TLS mandatory. Without one, the plain attempt comes first and
  // DefaultSslInfo serves only as the fallback.
  if (info.SslInfo) return ConnectionPoolSsl(a, *info.SslInfo);
  return ConnectionPoolSystemCA(a, info.DefaultSslInfo);
}

util::Result<std::shared_ptr<Queryable>> ConnectableNode::Connect(const ContextPtr& ctx) {
  // Ping returns an error, so a true value means the kept pool no longer works. It is closed and
  // dropped so that the next block opens a new one.
  if (pool_ && pool_->Ping(ctx)) {
    pool_->Close();
    pool_.reset();
  }
  if (!pool_) {
    auto pool = ConnectionPool(ctx, logger_, info_);
    // On failure pool_ stays empty, so the next Connect starts again from the first attempt.
    if (!pool.ok()) return pool.error();
    pool_ = std::move(*pool);
  }
  return pool_;
}

}  // namespace dravik

