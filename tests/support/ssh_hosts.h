// Real SSH test hosts for a test program.
//
// A test program that talks to hosts defines its own main as
//
//   int main(int argc, char** argv) { return tests::support::RunWithSshHosts(argc, argv); }
//
// Run as root, that main starts a world of hosts (tests/world/up), runs the
// program's tests again in a child process as the unprivileged user trrun,
// and stops the world and everything the tests left running when they end.
// The child has:
//   - a home of its own (a private mount over trrun's home) with the client
//     key that the hosts' login users accept (not a default identity of ssh,
//     so that only a command that names it logs in with it), an empty
//     known-hosts file and a TMPDIR inside it;
//   - a pseudo-terminal as its controlling terminal, driven through `Tty()`
//     (ssh and sudo prompt there);
//   - the hosts' passwords.
// Each host runs its own sshd in namespaces of its own, with private views of
// what root writes there, the simulated dravikctl and the systemctl doubles
// (tests/README.md). Run without root, or for listing the tests, no world is
// started and the tests that need it skip. Benchmark programs run the same
// way (their own runner in place of the tests).
#pragma once

#include <unistd.h>

#include <chrono>
#include <map>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace traskel::tests::support {

struct TestHost {
  std::string name;
  std::string ipv4;
  std::string ipv6;
  std::string netns;
  int max_sessions = 10;
  std::string host_key_pub;  // path of the host's public key
  std::string dir;           // the host's directory in the world (on this machine)
  bool systemctl = true;     // the systemctl/journalctl doubles are installed
  std::string dravikctl;     // the simulated dravikctl's path on the host; empty: none
  std::string tar_install_dir;  // the tar install directory; empty: a package install
};

// The controlling terminal of the test process, seen from its other side.
class Terminal {
 public:
  explicit Terminal(int master_fd);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Waits until `text` appears in what was written to the terminal after the
  // previous match; true when it did before `timeout`.
  bool Expect(std::string_view text, std::chrono::milliseconds timeout);
  // Types `text` as if on the keyboard.
  void Type(std::string_view text);
  // Everything written to the terminal so far.
  std::string Transcript();

 private:
  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string transcript_;
  size_t matched_ = 0;
  bool closed_ = false;
  std::thread reader_;
};

// The login users of the hosts (tests/world/setup-users).
inline constexpr const char* kLoginUser = "trlogin";     // plain, key login
inline constexpr const char* kSudoUser = "trsudo";       // sudo without password
inline constexpr const char* kSudoPwUser = "trsudopw";   // sudo with its password
inline constexpr const char* kPasswordUser = "trpass";   // password login only
inline constexpr const char* kNoScpUser = "trnoscp";     // PATH without scp
inline constexpr const char* kDravikGroupUser = "trdravik";  // in the group dravik
inline constexpr const char* kDravikUser = "dravik";     // owns the nodes (no login)
inline constexpr const char* kRunner = "trrun";          // who the tests run as

class SshHosts {
 public:
  // The hosts of this run, or null when the tests run without them.
  static SshHosts* Get();

  const std::vector<TestHost>& Hosts() const { return hosts_; }
  const TestHost& Host(std::string_view name) const;
  // The password of a login user (kPasswordUser, kSudoPwUser).
  std::string Password(std::string_view user) const;
  // This machine's addresses on the world's bridge: a server that a test
  // binds there (an HTTPS double, an emulator, a database) is reached from
  // every host at that address.
  const std::string& BridgeIPv4() const { return bridge_ipv4_; }
  const std::string& BridgeIPv6() const { return bridge_ipv6_; }
  // The world's directory; a host's /tmp shows on this machine at HostTmp.
  const std::string& Dir() const { return dir_; }
  std::string HostTmp(std::string_view name) const;
  // What a host wrote "as root" into its private views (/etc, /usr/bin,
  // /lib/systemd/system, /var/lib, the files of /sys/kernel/mm/...): the tree
  // of their upper layers. HostFile maps one of the host's paths into it; the
  // file exists there only when the host wrote (or was given) it, and a
  // character device 0,0 there is a file the host removed.
  std::string HostRoot(std::string_view name) const;
  std::string HostFile(std::string_view name, std::string_view path) const;
  // What the mount table of every process on host `name` holds, and no
  // other host's: its views' upper layers (for WaitForProcessWith).
  std::string HostMounts(std::string_view name) const { return "upperdir=" + HostRoot(name) + "/"; }
  // The simulated dravikctl's settings file of a host (this runner may change
  // it with dravik-sim set/inject/clear-inject) and its call log (JSON lines).
  std::string SimSettings(std::string_view name) const;
  std::string DravikctlCallLog(std::string_view name) const;
  // The dravikctl subcommands with their flags ("delete-node --dravik-id X
  // --stop") that host `name` ran after its call log had `from` lines; the
  // global flags (--json, --yes, --verbose-json, --config P) are left out.
  std::vector<std::string> DravikctlCalls(std::string_view name, size_t from = 0) const;
  // Waits (a minute at most) until a dravikctl call on host `name` has taken
  // one of its injected rules: the call is then in the rule's delay, or
  // about to fail as the rule says. Seeing the program's ssh with the
  // subcommand is not enough: its remote dravikctl may not have begun.
  bool WaitForInjectionTaken(std::string_view name) const;
  // Waits (`limit` at most) until one of the hosts of `since` (a host's
  // name and the lines its call log had before) has run dravikctl
  // `subcommand` to its end. A call too short for a look at the processes
  // always shows here.
  bool WaitForDravikctlCall(const std::map<std::string, size_t>& since, std::string_view subcommand,
                            std::chrono::seconds limit) const;
  // The lines of each host's call log now: `since` for WaitForDravikctlCall.
  std::map<std::string, size_t> CallLogLengths(const std::vector<std::string>& names) const;
  // Whether one has been taken by now (no wait).
  bool InjectionTaken(std::string_view name) const;
  // The systemctl double's directory of a host: settings.json (rules,
  // canned journal lines), state.json, calls.jsonl, journal/.
  std::string SystemctlDir(std::string_view name) const;
  // The world's copy of dravik-sim, which steers the simulated hosts.
  std::string SimProgram() const { return dir_ + "/tools/dravikctl/dravik-sim"; }
  // The lines of a JSON-lines log; none when it does not exist yet.
  static std::vector<std::string> ReadLines(const std::string& path);
  // The runner's home, its known-hosts file and private key.
  const std::string& Home() const { return home_; }
  std::string KnownHosts() const { return home_ + "/.ssh/known_hosts"; }
  std::string PrivateKey() const { return home_ + "/.ssh/world_key"; }
  Terminal* Tty() { return tty_.get(); }

 private:
  SshHosts() = default;
  std::string dir_;
  std::string home_;
  std::string bridge_ipv4_, bridge_ipv6_;
  std::vector<TestHost> hosts_;
  std::unique_ptr<Terminal> tty_;
  friend SshHosts* LoadSshHosts();
};

// The hosts of the default world: h1 (also reached by IPv6), h2 (MaxSessions
// 3), h3 and h4 (one host key for both), all with the defaults of
// tests/world/up: the simulated dravikctl as a package, the systemctl doubles.
// A program that needs other hosts passes its own specs, "NAME[:OPT,...]"
// with the options of tests/world/up, for instance
// "h2:dravikctl=tar,systemctl=no,nproc=4,memkb=8388608,lsb=CentOS/7.9,os=centos7,api=10".
std::vector<std::string> DefaultHostSpecs();

// What runs in the child: by default the program's GoogleTest tests; a
// benchmark program passes its own.
using TestRunner = std::function<int(int argc, char** argv)>;
int RunGoogleTests(int argc, char** argv);

int RunWithSshHosts(int argc, char** argv,
                    const std::vector<std::string>& host_specs = DefaultHostSpecs(),
                    const TestRunner& run = RunGoogleTests);

// As RunWithSshHosts, but the world starts only when the run may select a
// test over SSH (one whose name holds "Ssh"): a run of every test, or a
// --gtest_filter that names one. Other runs go straight to GoogleTest.
int RunWithSshHostsIfSelected(int argc, char** argv,
                              const std::vector<std::string>& host_specs = DefaultHostSpecs());

}  // namespace traskel::tests::support

// Skips the current test when it runs without hosts and not as root. As root
// a missing world is a fault of the program (its main does not start the
// world, or a filter kept it from starting): the test fails rather than
// passing unseen.
#define REQUIRE_SSH_HOSTS()                                                       \
  do {                                                                            \
    if (!::traskel::tests::support::SshHosts::Get()) {                            \
      if (::geteuid() == 0)                                                       \
        FAIL() << "this test needs the SSH test hosts, and its program did not "  \
                  "start the test world (main: tests::support::RunWithSshHosts)"; \
      GTEST_SKIP() << "no SSH test hosts (run as root)";                          \
    }                                                                             \
  } while (0)
