// plenk-deploy ui over three simulated hosts: a description that fails is
// rolled back, one that succeeds builds the cluster, and the server stops
// shortly after the success; a deploy's environment validation over the
// hosts its run registered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "base/core/json.h"
#include "ops/report/driver/validate_env.h"
#include "ops/set_role/world_testing.h"
#include "programs/deploy/root.h"
#include "programs/deploy/ui/auth.h"
#include "programs/deploy/world/setup/validation_testing.h"
#include "tests/support/processes.h"
#include "tests/support/program_session.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"

namespace traskel::programs::deploy::world::ui {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace ops::set_role::world_testing;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

json Host(const std::string& name, const std::string& role, int port, const std::string& key = "") {
  return {{"hostname", Ip(name)},
          {"ssh",
           {{"user", tests::support::kSudoUser},
            {"host", Ip(name)},
            {"private_key", key.empty() ? SshHosts::Get()->PrivateKey() : key}}},
          {"nodes", {{{"role", role}, {"config", {{"port", port}}}}}}};
}

// `h3_key`: the private key h3 is reached with (by default the world's).
json Description(int base, bool validate = false, const std::string& h3_key = "") {
  return {{"skip_install", true},
          {"skip_validate_env", !validate},
          {"root_password", "secret-root"},
          {"hosts", {Host("h1", "Master", base), Host("h2", "Leaf", base + 2), Host("h3", "Leaf", base + 2, h3_key)}}};
}

struct Browser {
  traskel::programs::deploy::ui::Token token;
  httplib::Client http;
  Browser(const std::string& key, int port) : token(base::core::Base64Decode(key).value()), http("127.0.0.1", port) {
    http.set_read_timeout(20, 0);
  }
  httplib::Headers Auth() {
    return {{"Authorization", "Bearer " + base::core::Base64Encode(token.EncryptBytes(token.Bytes()).value())}};
  }
  json Call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = method == "GET" ? http.Get(("/api/deploy" + path).c_str(), Auth())
                             : http.Post(("/api/deploy" + path).c_str(), Auth(),
                                         token.EncryptBytes(body).value(), "text/plain");
    if (!r) return json{{"error", {{"message", httplib::to_string(r.error())}}}};
    return json::parse(r->body);
  }
  // Polls the run twice a second until it ends, or with `prompt` until it
  // waits for an answer.
  json Finish(const std::string& id, bool prompt = false) {
    for (int i = 0; i < 240; ++i) {
      json rec = Call("GET", "/clusters/" + id)["data"];
      if (rec.is_object() && rec["status"]["state"] != "running") return rec;
      if (prompt && rec.is_object() && rec["status"].value("stdinBlocked", false)) return rec;
      std::this_thread::sleep_for(500ms);
    }
    ADD_FAILURE() << "the run did not end";
    return {};
  }
};

std::string Log(const json& rec) {
  std::string out;
  for (const auto& c : rec.value("logChunks", json::array())) out += c["output"].get<std::string>();
  return out;
}

// The ui command served in process, until a successful run's shutdown;
// `key` is the token it printed.
struct Served {
  tests::support::ProgramSession s{"plenk-deploy", deploy::AddCommands, {}};
  int port = FreePort();
  std::future<tests::support::Ran> ran;
  std::string key;

  Served() {
    ran = std::async(std::launch::async, [this] {
      return s.Run({"--yes", "ui", "--port", std::to_string(port), "--success-shutdown", "2s"});
    });
    for (int i = 0; i < 200 && key.empty(); ++i) {
      std::smatch m;
      std::string out = s.world().out->str();
      if (out.find("Listening on") != std::string::npos &&
          std::regex_search(out, m, std::regex("authentication token: ([A-Za-z0-9+/=]+)"))) {
        key = m[1];
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  // Waits for the shutdown that follows a successful run.
  void ExpectStopped() {
    ASSERT_EQ(ran.wait_for(60s), std::future_status::ready);
    auto done = ran.get();
    EXPECT_FALSE(done.err) << done.err.Message();
    EXPECT_THAT(done.out, HasSubstr("Closing connections"));
  }
};

// Removes, when it goes, the cluster that a test's runs made.
struct RemovesTheCluster {
  ~RemovesTheCluster() { ops::set_role::RemoveEveryNode({"h1", "h2", "h3"}); }
};

TEST(UIWorld, AFailedRunRollsBackAndASuccessfulOneStopsTheServerSoonAfter) {
  REQUIRE_SSH_HOSTS();
  RemovesTheCluster removes;
  for (const char* h : {"h1", "h2", "h3"}) ops::set_role::Sim("set", h, {"aliases=[\"" + Ip(h) + "\"]"});
  // h3 is reached with a key of its own, which can be taken away.
  tests::support::TempDir keys;
  const std::string key = keys.path() + "/h3_key";
  std::filesystem::copy_file(SshHosts::Get()->PrivateKey(), key);
  std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const size_t h1_from = SshHosts::Get()->DravikctlCalls("h1").size();
  Served server;
  ASSERT_FALSE(server.key.empty()) << server.s.world().out->str();
  Browser b(server.key, server.port);
  auto fail_a_leaf = [] {
    ops::set_role::Sim(
        "inject", "h1",
        {R"({"match": {"subcommand": "add-leaf"}, "times": 1, "exitStatus": 1, "stderr": "Error: injected\n"})"});
  };

  fail_a_leaf();
  json started = b.Call("POST", "/clusters", Description(3606, false, key).dump());
  ASSERT_TRUE(started.contains("data")) << started.dump();
  json rec = b.Finish(started["data"]["deployId"]);
  EXPECT_EQ(rec["status"]["state"], "error") << Log(rec);
  EXPECT_THAT(rec["status"].value("errorMessage", ""), HasSubstr("injected"));
  EXPECT_THAT(Log(rec), HasSubstr("Starting rollback"));
  EXPECT_THAT(Log(rec), HasSubstr("Rollback succeeded"));
  EXPECT_THAT(rec.dump(), ::testing::Not(HasSubstr("secret-root")));

  // The earlier run's SSH master to h3 stops answering (as one whose host
  // went away does, before its keepalive gives up): the next run tests it,
  // ends it and connects anew, instead of hanging on it. Once h3 cannot be
  // reached anew either, the run's outcome names h3 and why.
  const std::string address = Ip("h3");
  const std::string sockets = "-oControlPath=" + server.s.world().sockets.path() + "/";
  auto h3_master = [&](const std::vector<std::string>& words) {
    return !words.empty() && words.back() == address &&
           std::any_of(words.begin(), words.end(), [&](const std::string& w) { return w.starts_with(sockets); });
  };
  ASSERT_EQ(tests::support::SignalSshMasters(h3_master, SIGSTOP), 1);
  fail_a_leaf();
  started = b.Call("POST", "/clusters", Description(3636, false, key).dump());
  ASSERT_TRUE(started.contains("data")) << started.dump();
  rec = b.Finish(started["data"]["deployId"]);
  EXPECT_THAT(rec["status"].value("errorMessage", ""), HasSubstr("injected")) << Log(rec);
  EXPECT_THAT(Log(rec), AllOf(HasSubstr("Connection successful to " + address), HasSubstr("Rollback succeeded")));
  // The stopped master is gone; h3 has its new one.
  EXPECT_EQ(tests::support::SignalSshMasters(h3_master, 0), 1);

  ASSERT_EQ(tests::support::SignalSshMasters(h3_master, SIGSTOP), 1);
  std::filesystem::rename(key, key + ".away");
  started = b.Call("POST", "/clusters", Description(3666, false, key).dump());
  ASSERT_TRUE(started.contains("data")) << started.dump();
  rec = b.Finish(started["data"]["deployId"]);
  std::filesystem::rename(key + ".away", key);
  EXPECT_EQ(rec["status"]["state"], "error") << Log(rec);
  EXPECT_THAT(rec["status"].value("errorMessage", ""),
              AllOf(HasSubstr("host " + address +
                              " no longer answers over its earlier SSH connection, and a new one "
                              "failed: "),
                    HasSubstr("Permission denied")))
      << Log(rec);
  EXPECT_THAT(Log(rec), Not(HasSubstr("Connection successful to " + address)));
  EXPECT_EQ(tests::support::SignalSshMasters(h3_master, 0), 0);

  started = b.Call("POST", "/clusters", Description(3706, false, key).dump());
  ASSERT_TRUE(started.contains("data")) << started.dump();
  rec = b.Finish(started["data"]["deployId"]);
  EXPECT_EQ(rec["status"]["state"], "success") << Log(rec) << rec["status"].dump();
  EXPECT_THAT(Log(rec), HasSubstr("Created master node"));
  EXPECT_THAT(Log(rec), HasSubstr("Added leaf nodes to the cluster"));
  EXPECT_THAT(SshHosts::Get()->DravikctlCalls("h1", h1_from), ::testing::Contains(HasSubstr("create-node")));

  server.ExpectStopped();
}

// A deploy from the page validates the hosts that its run has just
// registered: a host that fails a validation checker is named with the
// checker before the page is asked whether to go on (answered no: nothing is
// made, the hosts are let go again); on healthy hosts the validation passes
// and the cluster is made. (The validation's collectors are narrowed to a
// few quick ones; the checkers are all of them.)
TEST(UIWorldValidation, ADeployValidatesTheHostsItRegistered) {
  REQUIRE_SSH_HOSTS();
  RemovesTheCluster removes;
  for (const char* h : {"h1", "h2", "h3"}) ops::set_role::Sim("set", h, {"aliases=[\"" + Ip(h) + "\"]"});
  setup::SameBuildOnPath report;
  ops::report::driver::ValidationCollectorsForTesting() = {"transparentHugepage", "osRelease"};
  Served server;
  ASSERT_FALSE(server.key.empty()) << server.s.world().out->str();
  Browser b(server.key, server.port);

  const size_t h1_from = SshHosts::Get()->DravikctlCalls("h1").size();
  setup::SetHugePages("h2", "[always] madvise never");
  json started = b.Call("POST", "/clusters", Description(3606, true).dump());
  ASSERT_TRUE(started.contains("data")) << started.dump();
  const std::string id = started["data"]["deployId"];
  json rec = b.Finish(id, true);
  setup::SetHugePages("h2", "always [madvise] never");
  ASSERT_TRUE(rec["status"].value("stdinBlocked", false)) << Log(rec) << rec["status"].dump();
  EXPECT_THAT(Log(rec), AllOf(HasSubstr("✓ Registered hosts"), Not(HasSubstr("no host found")),
                              Not(HasSubstr("Failed to validate environment")), HasSubstr("✘ transparentHugepage"),
                              HasSubstr("/sys/kernel/mm/transparent_hugepage/enabled is [always] on " + Ip("h2")),
                              Not(HasSubstr("is [always] on " + Ip("h1"))),
                              HasSubstr("Some checks have failed: [transparentHugepage]")));
  json answered = b.Call("POST", "/clusters/" + id + "/stdin", "n");
  EXPECT_FALSE(answered.contains("error")) << answered.dump();
  rec = b.Finish(id);
  EXPECT_EQ(rec["status"]["state"], "error") << Log(rec);
  EXPECT_EQ(rec["status"].value("errorMessage", ""), "Changes aborted");
  EXPECT_THAT(Log(rec), AllOf(Not(HasSubstr("Passed environment validation")), Not(HasSubstr("Created master node"))));
  EXPECT_THAT(SshHosts::Get()->DravikctlCalls("h1", h1_from), Not(::testing::Contains(HasSubstr("create-node"))));

  started = b.Call("POST", "/clusters", Description(3706, true).dump());
  ASSERT_TRUE(started.contains("data")) << started.dump();
  rec = b.Finish(started["data"]["deployId"]);
  ops::report::driver::ValidationCollectorsForTesting().clear();
  EXPECT_EQ(rec["status"]["state"], "success") << Log(rec) << rec["status"].dump();
  const std::string log = Log(rec);
  size_t registered = log.find("✓ Registered hosts"), validated = log.find("✓ Passed environment validation"),
         master = log.find("Created master node");
  ASSERT_NE(validated, std::string::npos) << log;
  EXPECT_LT(registered, validated);
  EXPECT_LT(validated, master);
  EXPECT_THAT(log, AllOf(Not(HasSubstr("✘ transparentHugepage")), HasSubstr("Added leaf nodes to the cluster")));
  server.ExpectStopped();
}

}  // namespace
}  // namespace traskel::programs::deploy::world::ui

int main(int argc, char** argv) { return traskel::tests::support::RunWithSshHosts(argc, argv, {"h1", "h2", "h3"}); }
