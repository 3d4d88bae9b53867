// One direct SQL connection of a pool: opened with non-blocking calls of the
// client library, its blocking calls (ping, statements) ended soon after
// their context ends. For the connection files of dravik/ only.
#pragma once

#include <mysql.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/core/result.h"
#include "db/dravik/connection.h"

namespace traskel::db::dravik::internal {

inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};

struct Interruptible;

class Conn {
 public:
  enum class Tls {
    kOff,         // plain, with authentication methods that never send the password
    kUnverified,  // TLS without the check of the server certificate
    kVerified,    // TLS with `config`
  };
  struct Settings {
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
    std::string init_command;  // the strict-mode SET, or empty
    Tls tls = Tls::kOff;
    std::shared_ptr<const TLSConfig> config;  // for kVerified
    std::chrono::milliseconds connect_timeout = kConnectTimeout;
  };

  static base::core::Result<std::unique_ptr<Conn>> Open(const base::core::ContextPtr& ctx, const Settings& s);

  ~Conn() { Close(); }

  MYSQL* handle() const { return m_; }
  base::core::Clock::time_point created() const { return created_; }
  bool broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }

  // Whether an idle connection still stands: its socket has nothing to read
  // (a closed or killed connection reads as end of file).
  bool Alive() const;

  // The error of the last call; the context's error when it ended the call.
  base::core::Error LastError(const base::core::ContextPtr& ctx);

  base::core::Error Ping(const base::core::ContextPtr& ctx);

  // Sends a statement and reads the server's answer up to its rows.
  base::core::Error Send(const base::core::ContextPtr& ctx, const std::string& sql);

  void Close();

 private:
  Conn();

  // Runs `fn` (a blocking call of the client library) so that it fails soon
  // after `ctx` ends: the socket is shut down then, and the connection is
  // marked broken.
  template <class F>
  auto Guarded(const base::core::ContextPtr& ctx, F&& fn);

  // Drives a non-blocking call of the client library to its end, waiting on
  // the socket. Gives up when `ctx` ends or `deadline` passes; the connection
  // is then broken.
  template <class Cont>
  base::core::Error Drive(const base::core::ContextPtr& ctx, int status, base::core::Clock::time_point deadline,
                          Cont&& cont);

  MYSQL* m_;
  base::core::Clock::time_point created_;
  bool broken_ = false;
  std::string host_;
  int port_ = 0;
  std::chrono::milliseconds timeout_{kConnectTimeout};
  std::shared_ptr<Interruptible> intr_;
};

}  // namespace traskel::db::dravik::internal
