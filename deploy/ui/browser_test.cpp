// The set-up page in headless Chromium against a server whose runs are
// scripted: a successful run with a password and a text prompt, then a
// failing one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "deploy/setup_cluster/engine.h"
#include "deploy/ui/server.h"
#include "io/manager.h"
#include "tests/support/own_network.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "traskel/config/env/env.h"

namespace deploy::ui {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using nlohmann::json;

// Returns what the command wrote to standard output, or an empty string when it could not be
// started. The exit status is dropped, so callers must judge success by the output.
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

// The parameter is true for HTTPS and false for plain HTTP.
class Browser : public ::testing::TestWithParam<bool> {};

TEST_P(Browser, SetsUpAClusterAnsweringItsPromptsAndShowsAFailure) {
  const bool https = GetParam();
  const char* src = std::getenv("TRASKEL_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::string tests_dir = std::string(src) + "/tests";
  if (::access("/usr/bin/chromium", X_OK) != 0 ||
      !std::filesystem::exists(tests_dir + "/node_modules/playwright-core")) {
    GTEST_SKIP() << "needs chromium and the tests' npm packages (scripts/install-deps.sh)";
  }
  // Chromium drops a page load when the machine's interfaces change (the
  // test world's hosts come and go beside this test): keep it off them.
  testsupport::EnterOwnNetwork();

  // Guards the two vectors below: the scripted set-up fills them away from the test's thread.
  std::mutex mu;
  std::vector<config::ClusterConfig> seen;
  std::vector<std::string> answers;
  // One script serves both runs, and the root password chooses the path: "fail" prints a rollback
  // and returns an error, anything else goes through a password prompt and a text prompt.
  auto setup = [&](const config::ClusterConfig& c, const std::shared_ptr<io::Manager>& io) -> util::Error {
    {
      // The lock is released before the prompts, which can wait a long time for the browser.
      std::lock_guard lock(mu);
      seen.push_back(c);
    }
    if (c.RootPassword && *c.RootPassword == "fail") {
      io->Write("Starting rollback\nRollback succeeded\n").Ignore();
      return util::MakeError("the master aggregator could not be created");
    }
    io->Writef("Plan for {} hosts\n", c.Hosts.size()).Ignore();
    auto pw = io->PromptPassword("sudo password for host1");
    if (!pw.ok()) return pw.error();
    io->Write("Name of the cluster: ").Ignore();
    auto name = io->Readline();
    if (!name.ok()) return name.error();
    {
      std::lock_guard lock(mu);
      answers = {*pw, *name};
    }
    io->Write("Final cluster state: 1 master, 2 leaves\n").Ignore();
    return {};
  };

  traskel::config::Env env;
  auto out = std::make_shared<util::StringWriter>();
  auto log = std::make_shared<util::StringWriter>();
  env.Io = io::NewManager(std::make_shared<util::StringReader>(""), out, log);
  env.BackgroundCtx = util::Context::Background();
  setup_cluster::DeployCommander commander;
  Config config = NewConfig().value();
  config.Host = "127.0.0.1";
  // Port 0 lets the system pick a free port; the listening callback below reports which one.
  config.Port = 0;
  // Both timers lie far beyond the driver's 120 seconds, so the interrupt is what ends the server.
  config.ServerTTL = 1h;
  config.AfterSuccessTTL = 1h;
  testsupport::TempDir certs;
  testsupport::TestCA ca(certs.path());
  if (https) {
    ASSERT_EQ(ca.error(), "");
    auto cert = ca.Issue("server");
    config.HTTPSCertificateFile = cert.cert;
    config.HTTPSCertificateKeyFile = cert.key;
  }
  ServeParts parts;
  parts.VersionsGet = [](const std::string&) -> util::Result<HTTPAnswer> {
    return HTTPAnswer{200, R"({"versions":["6.8.0","7.1.2","6.7.0"]})"};
  };
  parts.ReleaseBase = "https://release.test";
  parts.Setup = setup;
  parts.Interrupts = std::make_shared<util::Channel<int>>(1);
  std::promise<int> listening;
  auto port_future = listening.get_future();
  parts.OnListening = [&](int p) { listening.set_value(p); };
  // The future is declared after the objects its closure refers to, so on an early return it is
  // destroyed first and its destructor waits for the server while they still exist.
  auto served = std::async(std::launch::async, [&] {
    return ServeWithListen(env, config, commander, IndexVars{"2030-01-02T03:04Z", "http://127.0.0.1:9"}, parts);
  });
  ASSERT_EQ(port_future.wait_for(10s), std::future_status::ready);
  int port = port_future.get();

  // TRASKEL_UI_SHOTS keeps the screenshots for a look.
  testsupport::TempDir temp;
  const char* keep = std::getenv("TRASKEL_UI_SHOTS");
  // HTTP and HTTPS get separate folders, so the second run does not overwrite the pictures of the
  // first.
  std::string shots = keep ? std::string(keep) + (https ? "/https" : "/http") : temp.path();
  std::filesystem::create_directories(shots);
  // The token travels in the URL fragment, which a browser does not send to the server.
  std::string address =
      fmt::format("{}://localhost:{}/#{}", https ? "https" : "http", port, config.AuthToken.ToBase64());
  // The time limit keeps a stuck browser from hanging the test, and error output is merged in so
  // that a failed assertion can show it.
  std::string printed = RunShell(fmt::format("timeout 120 node {}/deploy/ui/browser_drive.mjs {} '{}' {} 2>&1", src,
                                        tests_dir, address, shots));
  // The server is stopped before the results are checked, so a failed check does not leave it
  // running until its timer.
  parts.Interrupts->Send(2);
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(served.get());

  std::vector<json> runs;
  std::istringstream lines(printed);
  // Lines starting with a brace are parsed as the records of runs; the rest is kept only for the
  // failure message.
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.front() == '{') runs.push_back(json::parse(line));
  }
  ASSERT_EQ(runs.size(), 2u) << printed << "\nThe server's output:\n" << out->str();
  EXPECT_EQ(runs[0]["state"], "success");
  // The prompt is logged with a colon and a blank added to the text the script passed.
  EXPECT_THAT(runs[0]["log"].get<std::string>(), HasSubstr("Plan for 3 hosts\nsudo password for host1: "));
  EXPECT_THAT(runs[0]["log"].get<std::string>(), HasSubstr("Final cluster state: 1 master, 2 leaves\n"));
  EXPECT_EQ(runs[1]["state"], "error");
  EXPECT_EQ(runs[1]["outcome"], "the master aggregator could not be created");
  EXPECT_THAT(runs[1]["log"].get<std::string>(), HasSubstr("Starting rollback\nRollback succeeded\n"));

  // The failing run counts as well, because the script records the configuration before it looks
  // at the password.
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].DravikServerVersion, "6.8.0");
  EXPECT_EQ(seen[0].Hosts.size(), 3u);
  // The server ends each answer with its line break.
  EXPECT_EQ(answers, (std::vector<std::string>{"sudo-secret\n", "blue cluster\n"}));
  for (const char* shot : {"describe.png", "prompt.png", "success.png", "error.png"}) {
    EXPECT_TRUE(std::filesystem::exists(shots + "/" + shot)) << shot;
  }
}

// Names the two instances HTTP and HTTPS instead of by index.
INSTANTIATE_TEST_SUITE_P(OverHTTPAndHTTPS, Browser, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HTTPS" : "HTTP"; });

}  // namespace
}  // namespace deploy::ui
