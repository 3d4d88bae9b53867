// Direct SQL connections to a node over the MySQL wire protocol: the
// connection settings, the pool that `ConnectionPool` opens after falling
// back between TLS and plain connections, and `ConnectableNode`, a node's
// endpoint that keeps one pool while it answers.
//
//   db::dravik::ConnectableNode node(info, &logger);
//   auto conn = node.Connect(ctx);                  // pings a held pool first
//   if (!conn.ok()) return conn.error();
//   auto rows = (*conn)->Query(ctx, "SELECT 1", {});
//
// Every call that talks to the server ends when its context ends: connects,
// pings, statements and the reading of rows. Each statement runs on a
// connection of its own for as long as its rows are read, so concurrent
// statements never share one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "db/dravik/stream_result.h"

namespace traskel::base::io {
class Logger;
}

namespace traskel::db::dravik {

// A TLS client configuration. Without `CAFile` and `CAPath` the server
// certificate is checked against the system's store of authorities. The
// certificate must also name the host that is connected to.
struct TLSConfig {
  std::string CAFile;    // PEM file of trusted authorities
  std::string CAPath;    // directory of hashed authority certificates
  std::string CertFile;  // client certificate (PEM), optional
  std::string KeyFile;   // its key, optional
  std::string CRLFile;   // revocation list, optional
  std::string Ciphers;   // cipher list, empty for the library's default
  std::string Versions;  // e.g. "TLSv1.2,TLSv1.3"; empty for the default
};

// TLS settings that a caller requires or offers as the fallback.
struct SslInfo {
  std::shared_ptr<const TLSConfig> Config;
  // Allows a last attempt with TLS that does not check the certificate.
  bool Insecure = false;
};

struct ConnectionInfo {
  std::string Host;
  int Port = 0;
  std::string User;
  std::string Password;
  // TLS that the caller requires: never given up for a plain connection.
  std::optional<dravik::SslInfo> SslInfo;
  // Tried only when a plain connection is refused for want of TLS.
  dravik::SslInfo DefaultSslInfo;
  // Leaves the strict-mode session variables unset.
  bool DisableStrictMode = false;
};

// A statement argument, written into the statement text in place of a "?"
// outside quotes (strings escaped for the connection's character set).
using SqlValue = std::variant<std::nullptr_t, int64_t, uint64_t, double, bool, std::string>;
using SqlArgs = std::vector<SqlValue>;

struct ExecResult {
  uint64_t RowsAffected = 0;
  uint64_t LastInsertId = 0;
};

// One row read whole: a value per column, none for SQL NULL.
using NullableRow = std::vector<std::optional<std::string>>;

inline const base::core::Error ErrNoRows = base::core::NewSentinel("sql: no rows in result set");

// Rows of the client library that also hand out the current row in place:
// the values (null for SQL NULL) and their lengths stay valid until the next
// call. Readers that copy rows anyway use this to skip one copy.
class RawRows : public dravik::SqlRows {
 public:
  virtual bool NextRaw(const char* const** values, const unsigned long** lengths) = 0;
};

// An open pool of connections.
class Queryable {
 public:
  virtual ~Queryable() = default;
  // Runs a statement; a result set it returns is read and dropped.
  virtual base::core::Result<ExecResult> Exec(const base::core::ContextPtr& ctx, std::string_view query,
                                              const SqlArgs& args) = 0;
  // Runs a statement and returns its rows, read as they are fetched. The rows
  // hold their connection until they are closed; reads fail soon after `ctx`
  // ends. A statement without a result set gives no columns and no rows.
  virtual base::core::Result<std::unique_ptr<dravik::SqlRows>> Query(const base::core::ContextPtr& ctx,
                                                                     std::string_view query, const SqlArgs& args) = 0;
  // The first row of the result (the rest is read and dropped); ErrNoRows
  // when there is none.
  virtual base::core::Result<NullableRow> QueryRow(const base::core::ContextPtr& ctx, std::string_view query,
                                                   const SqlArgs& args) = 0;
  virtual base::core::Error Ping(const base::core::ContextPtr& ctx) = 0;
  // Closes idle connections; connections in use close when released.
  virtual void Close() = 0;
};

// The direct SQL endpoint of a node.
class Connectable {
 public:
  virtual ~Connectable() = default;
  virtual base::core::Result<std::shared_ptr<Queryable>> Connect(const base::core::ContextPtr& ctx) = 0;
  virtual ConnectionInfo GetConnectionInfo() const = 0;
};

// Opens a pool to the node of `info`, trying TLS and plain connections in
// this order:
//  - with `SslInfo`: verified TLS with its configuration; when the server
//    certificate fails the check and `SslInfo.Insecure` is set, TLS without
//    the check. Never a plain connection.
//  - without: plain (with authentication methods that never send the
//    password); when the server refuses it for want of TLS (2455), verified
//    TLS with `DefaultSslInfo.Config` (when set), then TLS without the check
//    when `DefaultSslInfo.Insecure` is set.
// Each attempt is logged (password masked) at the plain level of `logger`
// (may be null); each must connect within 10 seconds and answer a ping.
base::core::Result<std::shared_ptr<Queryable>> ConnectionPool(const base::core::ContextPtr& ctx,
                                                              base::io::Logger* logger, const ConnectionInfo& info);
// The same with another limit for each attempt's connection.
base::core::Result<std::shared_ptr<Queryable>> ConnectionPool(const base::core::ContextPtr& ctx,
                                                              base::io::Logger* logger, const ConnectionInfo& info,
                                                              std::chrono::milliseconds connect_timeout);

// An attempt's connection as the log shows it:
// "user:*****@tcp(host:port)/information_schema?parseTime=true&
// interpolateParams=true&timeout=10s", then "&name=value" for each
// strict-mode variable unless strict mode is off, then "&tls=<tls>" unless
// `tls` is empty. An empty password shows as empty; host "0.0.0.0" as
// "127.0.0.1". The password itself is never in it.
std::string LoggedConnection(const ConnectionInfo& info, std::string_view tls);

// A node's endpoint that keeps one pool and reuses it while it answers a
// ping. One task calls Connect at a time.
class ConnectableNode : public Connectable {
 public:
  ConnectableNode(ConnectionInfo info, base::io::Logger* logger) : info_(std::move(info)), logger_(logger) {}
  base::core::Result<std::shared_ptr<Queryable>> Connect(const base::core::ContextPtr& ctx) override;
  ConnectionInfo GetConnectionInfo() const override { return info_; }

 private:
  ConnectionInfo info_;
  base::io::Logger* logger_;
  std::shared_ptr<Queryable> pool_;
};

}  // namespace traskel::db::dravik
