// plenk-deploy ui over three simulated hosts: a description that fails is
// rolled back, one that succeeds builds the cluster, and the server stops
// shortly after the success.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "deploy/cmd/root.h"
#include "deploy/ui/auth.h"
#include "tests/support/program_session.h"
#include "tests/support/ssh_hosts.h"
#include "util/core/json.h"

namespace deploy::ui {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using nlohmann::json;
using testsupport::SshHosts;

std::string Ip(const std::string& name) { return SshHosts::Get()->Host(name).ipv4; }

void Sim(const std::string& action, const std::string& host, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {action, "--settings", SshHosts::Get()->SimSettings(host)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto cmd = commander::NewCommander({commander::Execer})(testsupport::LongContext(), SshHosts::Get()->SimProgram(),
                                                          argv);
  // A failed command is recorded without stopping the test, and the action name tells which call
  // it was.
  EXPECT_TRUE(cmd->Run().ok()) << action;
}

std::string CallLog(const std::string& host) {
  std::string out;
  for (const auto& line : SshHosts::Get()->ReadLines(SshHosts::Get()->DravikctlCallLog(host))) out += line + "\n";
  return out;
}

// The zeroed address asks for port 0, which makes the kernel pick an unused loopback port;
// getsockname then reads the choice back. It returns in network byte order, hence ntohs.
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

json Host(const std::string& name, const std::string& role, int port) {
  // In nlohmann::json a braced list made only of string-keyed pairs becomes an object, and other
  // lists become arrays. The extra braces around the node keep "nodes" a one-element array instead
  // of an object.
  return {{"hostname", Ip(name)},
          {"ssh", {{"user", testsupport::kSudoUser}, {"host", Ip(name)}, {"private_key", SshHosts::Get()->PrivateKey()}}},
          {"nodes", {{{"role", role}, {"config", {{"port", port}}}}}}};
}

// The leaves can share a port because they run on different hosts: base 3606 gives h1 3606, and h2
// and h3 3608.
json Description(int base) {
  return {{"skip_install", true},
          {"skip_validate_env", true},
          {"root_password", "secret-root"},
          {"hosts", {Host("h1", "Master", base), Host("h2", "Leaf", base + 2), Host("h3", "Leaf", base + 2)}}};
}

struct Browser {
  Token token;
  httplib::Client http;
  Browser(const std::string& key, int port) : token(util::Base64Decode(key).value()), http("127.0.0.1", port) {
    http.set_read_timeout(20, 0);
  }
  // The bearer value is the token's own bytes encrypted with the token, then base64-encoded, so
  // the header proves possession of the key without carrying it in the clear.
  httplib::Headers Auth() {
    return {{"Authorization", "Bearer " + util::Base64Encode(token.EncryptBytes(token.Bytes()).value())}};
  }
  // A GET ignores body, while a POST sends it encrypted under the token. A transport failure comes
  // back as an object with "error" and no "data", so the callers' contains("data") checks fail
  // with a readable message.
  json Call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = method == "GET" ? http.Get(("/api/deploy" + path).c_str(), Auth())
                             : http.Post(("/api/deploy" + path).c_str(), Auth(),
                                         token.EncryptBytes(body).value(), "text/plain");
    if (!r) return json{{"error", {{"message", httplib::to_string(r.error())}}}};
    return json::parse(r->body);
  }
  // Polls the run once a second, as the page does, until it ends.
  json Finish(const std::string& id) {
    // With 240 tries and a 500ms pause the wait is about two minutes plus the time of the calls. A
    // reply without a "data" object counts as not finished and is polled again.
    for (int i = 0; i < 240; ++i) {
      json rec = Call("GET", "/clusters/" + id)["data"];
      if (rec.is_object() && rec["status"]["state"] != "running") return rec;
      std::this_thread::sleep_for(500ms);
    }
    ADD_FAILURE() << "the run did not end";
    return {};
  }
};

// Joins the output chunks in record order, so a phrase split between two chunks can still be
// matched. A record without logChunks gives an empty string.
std::string Log(const json& rec) {
  std::string out;
  for (const auto& c : rec.value("logChunks", json::array())) out += c["output"].get<std::string>();
  return out;
}

TEST(UIWorld, AFailedRunRollsBackAndASuccessfulOneStopsTheServerSoonAfter) {
  REQUIRE_SSH_HOSTS();
  for (const char* h : {"h1", "h2", "h3"}) Sim("set", h, {"aliases=[\"" + Ip(h) + "\"]"});
  testsupport::ProgramSession s("plenk-deploy", deploy::cmd::AddCommands, {});
  int port = FreePort();
  // Run blocks until the server stops, so it needs its own thread. The lambda holds s and port by
  // reference; both are declared before served, whose destructor waits for the task, so they
  // outlive it.
  auto served = std::async(std::launch::async, [&] {
    return s.Run({"--yes", "ui", "--port", std::to_string(port), "--success-shutdown", "2s"});
  });
  std::string key;
  for (int i = 0; i < 200 && key.empty(); ++i) {
    std::smatch m;
    // The match refers to characters inside out, so the text must stay in a named string until the
    // key has been copied from m[1].
    std::string out = s.world().out->str();
    if (out.find("Listening on") != std::string::npos &&
        std::regex_search(out, m, std::regex("authentication token: ([A-Za-z0-9+/=]+)"))) {
      key = m[1];
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(key.empty()) << s.world().out->str();
  Browser b(key, port);

  // The rule matches one add-leaf call on h1 and is then used up. The first run therefore fails
  // while adding leaves, and the second gets past the same step.
  Sim("inject", "h1",
      {R"({"match": {"subcommand": "add-leaf"}, "times": 1, "exitStatus": 1, "stderr": "Error: injected\n"})"});
  json started = b.Call("POST", "/clusters", Description(3606).dump());
  ASSERT_TRUE(started.contains("data")) << started.dump();
  json rec = b.Finish(started["data"]["deployId"]);
  EXPECT_EQ(rec["status"]["state"], "error") << Log(rec);
  EXPECT_THAT(rec["status"].value("errorMessage", ""), HasSubstr("injected"));
  EXPECT_THAT(Log(rec), HasSubstr("Starting rollback"));
  EXPECT_THAT(Log(rec), HasSubstr("Rollback succeeded"));
  // The record is served to the browser, so the root password from the description must not appear
  // anywhere in it, error text and log included.
  EXPECT_THAT(rec.dump(), ::testing::Not(HasSubstr("secret-root")));

  // The second run uses base 3706, so its ports 3706 and 3708 differ from those of the run that
  // was rolled back.
  started = b.Call("POST", "/clusters", Description(3706).dump());
  ASSERT_TRUE(started.contains("data")) << started.dump();
  rec = b.Finish(started["data"]["deployId"]);
  EXPECT_EQ(rec["status"]["state"], "success") << Log(rec) << rec["status"].dump();
  EXPECT_THAT(Log(rec), HasSubstr("Created master node"));
  EXPECT_THAT(Log(rec), HasSubstr("Added leaf nodes to the cluster"));
  EXPECT_THAT(CallLog("h1"), HasSubstr("create-node"));

  // The success alone must end the server, since nothing here asks it to stop. The bounded wait
  // turns a server that keeps running into a failure before get() could block on it.
  ASSERT_EQ(served.wait_for(60s), std::future_status::ready);
  auto ran = served.get();
  EXPECT_FALSE(ran.err) << ran.err.Message();
  EXPECT_THAT(ran.out, HasSubstr("Closing connections"));
}

}  // namespace
}  // namespace deploy::ui

int main(int argc, char** argv) { return testsupport::RunWithSshHosts(argc, argv, {"h1", "h2", "h3"}); }
