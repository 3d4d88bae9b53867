// Test helper: a throwaway MariaDB server on a free loopback port, in a
// temporary directory, started by the test and stopped (and removed) when the
// object goes. Used by the tests of the SQL helpers only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

// POSIX leaves this declaration to the program. Spawn passes it on so that the servers inherit the
// test's environment.
extern char** environ;

namespace util::sqltest {

// The constructor returns only once the server answers and the test user exists, so Port and
// Connect can be used at once; a step that fails on the way throws.
class MariaDBTestServer {
 public:
  static constexpr const char* kUser = "tester";
  static constexpr const char* kPassword = "pw-Test1";

  MariaDBTestServer() {
    port_ = FreePort();
    std::string cnf = dir_ / "my.cnf";
    // A temporary directory of its own: servers bootstrapping side by side in
    // one tmpdir collide on their temporary table names.
    mkdir((dir_ / "tmp").c_str(), 0700);
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // mariadb-install-db reads it.
    std::ofstream(cnf) << "[server]\n"
                       << "datadir=" << (dir_ / "data") << "\n"
                       << "tmpdir=" << (dir_ / "tmp") << "\n"
                       << "socket=" << (dir_ / "mysqld.sock") << "\n"
                       << "port=" << port_ << "\n"
                       << "bind-address=127.0.0.1\n"
                       << "pid-file=" << (dir_ / "mysqld.pid") << "\n"
                       << "log-error=" << (dir_ / "error.log") << "\n"
                       << "user=root\nskip-name-resolve\ninnodb-buffer-pool-size=32M\n"
                       << "skip-log-bin\n";
    if (Run({"mariadb-install-db", "--defaults-file=" + cnf, "--skip-test-db",
             "--auth-root-authentication-method=socket"},
            dir_ / "install.log") != 0) {
      // The log's text goes into the exception because the directory that holds it is a temporary
      // one.
      std::ifstream log(dir_ / "install.log");
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      throw std::runtime_error("mariadb-install-db failed:\n" + text);
    }
    // Spawn returns while the server is still starting; the loop below finds out when it accepts
    // connections.
    pid_ = Spawn({"mariadbd", "--defaults-file=" + cnf}, dir_ / "stdout.log");
    // As root through the socket, then a password user for TCP.
    MYSQL* root = nullptr;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (root == nullptr) {
      // Each try gets a new handle and closes it on failure; tries are 50 ms apart until 60
      // seconds have passed.
      root = mysql_init(nullptr);
      std::string socket = dir_ / "mysqld.sock";
      // A null host with a socket path makes the client use the Unix socket. Root needs no
      // password there because the install step chose socket authentication.
      if (mysql_real_connect(root, nullptr, "root", nullptr, nullptr, 0, socket.c_str(), 0) == nullptr) {
        mysql_close(root);
        root = nullptr;
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("mariadbd did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    std::string create = std::string("CREATE USER ") + kUser + "@'%' IDENTIFIED BY '" + kPassword +
                         "'";
    std::string grant = std::string("GRANT ALL ON *.* TO ") + kUser + "@'%'";
    if (mysql_query(root, create.c_str()) != 0 || mysql_query(root, grant.c_str()) != 0) {
      // The error text belongs to the handle, so it is copied before the handle is closed.
      std::string err = mysql_error(root);
      mysql_close(root);
      throw std::runtime_error("creating the test user failed: " + err);
    }
    mysql_close(root);
  }

  ~MariaDBTestServer() {
    // The server is stopped and reaped in this body, before the member dir_ is destroyed, so its
    // files are not removed while it runs. The test matters because kill with -1 would signal
    // every process it may.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // A bounded wait, then the hard way.
      for (int i = 0; i < 200; ++i) {
        // Up to 200 rounds of 25 ms, about 5 seconds. The call that sees the exit also reaps the
        // child, so no zombie is left.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  int Port() const { return port_; }

  // A new TCP connection as the test user, in the database "mysql";
  // multiple statements allowed.
  MYSQL* Connect() const {
    // The caller owns the returned handle and must close it with mysql_close; on failure it is
    // closed here.
    MYSQL* conn = mysql_init(nullptr);
    unsigned int timeout = 10;
    mysql_options(conn, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    if (mysql_real_connect(conn, "127.0.0.1", kUser, kPassword, "mysql", static_cast<unsigned>(port_),
                           nullptr, CLIENT_MULTI_STATEMENTS) == nullptr) {
      std::string err = mysql_error(conn);
      mysql_close(conn);
      throw std::runtime_error("connect failed: " + err);
    }
    return conn;
  }

 private:
  static int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed address asks for port 0, which lets the kernel choose a free one; getsockname
    // then reads the choice back, in network byte order.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
  }

  static pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the opening of descriptor 1: the other way round, stderr would go to the test's
    // own stdout and not to the log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the call; posix_spawnp wants a null entry at
    // the end.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number and does not report through errno.
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    return pid;
  }

  static int Run(const std::vector<std::string>& args, const std::string& log) {
    pid_t pid = Spawn(args, log);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and gives -1, so a caller testing for 0 sees a
    // failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  testsupport::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace util::sqltest
