// A real MariaDB server for tests.
//
//   tests::support::MariaDBServer* db = nullptr;
//   REQUIRE_MARIADB_SERVER(db);   // the shared one, started once per test program
//   connect to db->host():db->port() as MariaDBServer::kUser / kPassword
//
// Without a server the test skips, except in CI (CI=true), where a server
// that cannot start is a failure that names it: CI installs MariaDB, and a
// suite that quietly skips its SQL tests must not pass there.
//
// Each server has a directory of its own under $TMPDIR, listens on a free
// loopback port (one that another program takes first is chosen again) and
// (unless asked otherwise) offers TLS with a server certificate for
// 127.0.0.1 and localhost signed by a test CA (`ca_file()`);
// `other_ca_file()` is a CA that signed nothing the server holds. It has two
// accounts: kUser (all privileges, any transport) and kTlsUser (REQUIRE SSL).
// The system tables are installed once per machine into a cached template
// and copied, so a server is up in about a second. The server is killed with
// the test process if that dies first.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace traskel::tests::support {

class TempDir;

class MariaDBServer {
 public:
  static constexpr const char* kUser = "tester";
  static constexpr const char* kPassword = "pw-Test1";
  static constexpr const char* kTlsUser = "tlsuser";
  static constexpr const char* kTlsPassword = "pw-Tls1";

  struct Options {
    bool tls = true;
    // Statements run at start-up, after the accounts are made.
    std::vector<std::string> init_sql;
    // The port to try first (0: a free one); taken already, another is
    // chosen.
    int first_port = 0;
  };

  MariaDBServer();
  explicit MariaDBServer(Options options);
  ~MariaDBServer();
  MariaDBServer(const MariaDBServer&) = delete;
  MariaDBServer& operator=(const MariaDBServer&) = delete;

  // Starts the server and waits until it greets; empty on success, else what
  // failed (with the end of the server's log).
  std::string Start();
  // Stops the server (TERM, then KILL after 10 s) and waits for it.
  void Stop();
  bool running() const { return pid_ > 0; }

  // The program's shared server with the default options, started on first
  // use and stopped at exit; null when it could not start (SharedError says
  // why).
  static MariaDBServer* Shared();
  static const std::string& SharedError();
  // Whether this run must have the server: CI is set and neither "false"
  // nor "0".
  static bool Required();

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  const std::string& dir() const;
  std::string ca_file() const;
  std::string other_ca_file() const;
  std::string socket() const;

  // Runs `sql` with the mariadb client as kUser over TCP without TLS; true on
  // success, with the tab-separated rows (no header) in `out`, or the
  // client's messages on failure.
  bool RunSql(const std::string& sql, std::string* out = nullptr) const;

 private:
  Options options_;
  std::unique_ptr<TempDir> dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A free TCP port on 127.0.0.1 (bound and released).
int FreeLoopbackPort();

// Starts a program in the background with standard output and error going
// to `log_path`; it is killed with the test process. Its PID, or -1.
pid_t SpawnProcess(const std::vector<std::string>& argv, const std::string& log_path);
// Sends TERM, waits up to `timeout_seconds` and then kills; the exit status,
// or -1 when it was killed by a signal.
int StopProcess(pid_t pid, int timeout_seconds = 10);

// A server started by StartOnLoopbackPort: its PID and port, or -1 and what
// failed.
struct ServerOnPort {
  pid_t pid = -1;
  int port = 0;
  std::string problem;
};
// Starts a server that listens on the loopback port it is told and cannot
// take one of its own: `spawn(port)` starts it on a free port (or
// `first_port`, when not 0) and gives its PID, and it is up once it listens
// there itself and `ready(port)` holds. What answers on the port before
// counts for nothing: another program may have taken the port between its
// choice and the server's bind. A server that ends while another program
// listens on its port, or with "Address already in use" in the log at
// `log_path`, is started again on another port, up to five times; one that
// does not answer within 60 s is stopped.
ServerOnPort StartOnLoopbackPort(int first_port, const std::function<pid_t(int port)>& spawn,
                                 const std::function<bool(int port)>& ready, const std::string& log_path);

// Runs a program to its end (at most `timeout_seconds`), with standard output
// and error together in `output`; its exit status, or -1 when it could not
// run or was killed.
int RunProgram(const std::vector<std::string>& argv, std::string* output, int timeout_seconds = 60);

}  // namespace traskel::tests::support

// Sets `db` to the shared server, or ends the test (a void function): a
// failure where the server is required, else a skip.
#define REQUIRE_MARIADB_SERVER(db)                                                                           \
  do {                                                                                                       \
    (db) = ::traskel::tests::support::MariaDBServer::Shared();                                               \
    if ((db) == nullptr) {                                                                                   \
      if (::traskel::tests::support::MariaDBServer::Required())                                              \
        FAIL() << "the MariaDB test server did not start (required under CI): "                              \
               << ::traskel::tests::support::MariaDBServer::SharedError();                                   \
      GTEST_SKIP() << "no MariaDB test server: " << ::traskel::tests::support::MariaDBServer::SharedError(); \
    }                                                                                                        \
  } while (0)
