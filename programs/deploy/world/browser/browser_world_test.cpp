// plenk-deploy ui over three simulated hosts, used from headless Chromium: the
// form filled for the hosts, the run's prompts answered in the page, the
// final state shown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "ops/set_role/world_testing.h"
#include "programs/deploy/root.h"
#include "tests/support/program_session.h"
#include "tests/support/ssh_hosts.h"

namespace traskel::programs::deploy::world::browser {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace tests::support::world_testing;

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Chromium drops page loads when the machine's interfaces change, as the
// test worlds' do: the browser runs in a network namespace of its own, and
// this relay carries the connections that reach its listener (a Unix socket,
// which both namespaces see) to the server on the machine's loopback.
class Relay {
 public:
  Relay(int listener, int target) : listener_(listener), target_(target), accepting_([this] { Accept(); }) {}
  ~Relay() {
    stop_ = true;
    accepting_.join();
    ::close(listener_);
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = Loopback(target_);
      if (::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(in);
        ::close(out);
        continue;
      }
      std::thread(Pump, in, out).detach();
    }
  }
  // Copies both ways until either side closes.
  static void Pump(int a, int b) {
    char buf[16384];
    for (;;) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 60000) <= 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) done = true;
        for (ssize_t off = 0; n > 0 && off < n && !done;) {
          ssize_t w = ::write(p[1 - i].fd, buf + off, size_t(n - off));
          if (w <= 0) done = true;
          off += w;
        }
      }
      if (done) break;
    }
    ::close(a);
    ::close(b);
  }

  int listener_;
  int target_;
  std::atomic<bool> stop_{false};
  std::thread accepting_;
};

std::string RunShell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(BrowserWorld, AClusterDescribedInTheFormIsSetUpWithItsPromptsAnsweredInThePage) {
  REQUIRE_SSH_HOSTS();
  const char* src = std::getenv("TRASKEL_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::string tests_dir = std::string(src) + "/tests";
  if (::access("/usr/bin/chromium", X_OK) != 0 ||
      !std::filesystem::exists(tests_dir + "/node_modules/playwright-core")) {
    GTEST_SKIP() << "needs chromium and the tests' npm packages (scripts/install-deps.sh)";
  }
  // The run asks for the root password, which the page answers.
  ::unsetenv("DRAVIK_PASSWORD");
  for (const char* h : {"h1", "h2", "h3"}) ops::set_role::Sim("set", h, {"aliases=[\"" + Ip(h) + "\"]"});
  tests::support::ProgramSession s("plenk-deploy", deploy::AddCommands, {});
  int port = FreePort();
  auto served = std::async(std::launch::async, [&] {
    return s.Run({"--yes", "ui", "--port", std::to_string(port), "--success-shutdown", "20s"});
  });
  std::string key;
  for (int i = 0; i < 200 && key.empty(); ++i) {
    std::smatch m;
    std::string out = s.world().out->str();
    if (out.find("Listening on") != std::string::npos &&
        std::regex_search(out, m, std::regex("authentication token: ([A-Za-z0-9+/=]+)"))) {
      key = m[1];
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(key.empty()) << s.world().out->str();

  json hosts = json::array();
  for (const char* h : {"h1", "h2", "h3"}) {
    hosts.push_back(
        {{"hostname", Ip(h)}, {"user", tests::support::kSudoUser}, {"identity", SshHosts::Get()->PrivateKey()}});
  }
  // The runner's home goes with the world: failures leave their screenshots
  // in a folder of their own under /tmp.
  char shots_template[] = "/tmp/traskel-ui-browser-XXXXXX";
  ASSERT_NE(::mkdtemp(shots_template), nullptr);
  std::string shots = shots_template;

  // The browser gets a network namespace of its own (an unprivileged user
  // namespace's) where that is allowed; its connections come through a Unix
  // socket to the relay.
  std::string sock = shots + "/relay.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un unix_addr{};
  unix_addr.sun_family = AF_UNIX;
  std::snprintf(unix_addr.sun_path, sizeof unix_addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&unix_addr), sizeof unix_addr), 0) << sock;
  ASSERT_EQ(::listen(listener, 64), 0);
  Relay relay(listener, port);
  const bool own_network = std::system("unshare -rn true >/dev/null 2>&1") == 0;
  std::string drive =
      fmt::format("node {}/programs/deploy/ui/browser_drive.mjs {} 'http://localhost:{}/#{}' {} '{}' world", src,
                  tests_dir, port, key, shots, hosts.dump());
  std::string printed =
      own_network ? RunShell(fmt::format("TRASKEL_UI_RELAY={} timeout 240 unshare -rn sh -c "
                                         "'ip link set lo up && exec \"$0\" \"$@\"' {} 2>&1",
                                         sock, drive))
                  : RunShell("timeout 240 " + drive + " 2>&1");

  // Which Node.js drove the browser, and from where.
  std::cout << printed.substr(0, printed.find('\n')) << (own_network ? ", own network" : ", machine's network") << "\n";
  EXPECT_THAT(printed, HasSubstr("passed world\n")) << printed << "\nScreenshots in " << shots;
  if (printed.find("passed world\n") != std::string::npos) std::filesystem::remove_all(shots);
  EXPECT_THAT(SshHosts::Get()->DravikctlCalls("h1"), ::testing::Contains(HasSubstr("create-node")));
  ASSERT_EQ(served.wait_for(90s), std::future_status::ready);
  auto ran = served.get();
  EXPECT_FALSE(ran.err) << ran.err.Message();
  EXPECT_THAT(s.world().out->str(), ::testing::Not(HasSubstr("secret-root")));
}

}  // namespace
}  // namespace traskel::programs::deploy::world::browser

int main(int argc, char** argv) { return traskel::tests::support::RunWithSshHosts(argc, argv, {"h1", "h2", "h3"}); }
