// The set-up page in headless Chromium against a server whose runs are
// scripted: the form, its checks, the run view and its prompts, a failing
// run and the way back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/io/action_with_plan.h"
#include "base/io/manager.h"
#include "base/text/outline/outline.h"
#include "model/env/env.h"
#include "ops/setup_cluster/engine.h"
#include "programs/deploy/ui/server.h"
#include "tests/support/own_network.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace traskel::programs::deploy::ui {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using nlohmann::json;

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

// Where a run of the page leaves its screenshots: beside the test program,
// a folder per test, made anew; below TRASKEL_UI_SHOTS when that is set
// (programs/deploy/ui/screenshots.sh).
std::string OutputDir(const std::string& name) {
  const char* keep = std::getenv("TRASKEL_UI_SHOTS");
  auto dir = (keep ? std::filesystem::path(keep) : std::filesystem::current_path() / "browser-output") / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// The set-up engine as the page meets it: its plan, status lines, a log line
// of its own, an ssh error with its carriage return, the environment
// validation's yes/no question after its findings, a password and a text
// prompt, and the final state's tables. A root password "fail" makes it fail
// and roll back; "fail-nodes" fails the nodes of a high-availability plan
// (which lists enabling it before the nodes, as the engine's plan does) and
// rolls back; "unreachable" fails as the engine does for a host whose key
// changed.
base::core::Error ScriptedSetup(const ops::cluster_config::ClusterConfig& c,
                                const std::shared_ptr<base::io::Manager>& io, std::vector<std::string>* answers) {
  const std::string root = c.RootPassword.value_or("");
  if (root == "package") return base::core::MakeError("the description was taken");
  if (root == "unreachable") {
    return base::core::MakeError(fmt::format(
        "SSH Master process failed to start:\nError: error running command: /usr/bin/ssh -oControlMaster=yes "
        "-oControlPath=/tmp/cm-1 -oBatchMode=yes {0}: exit status 255\nStdout: \nStderr: "
        "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
        "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n"
        "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
        "IT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY!\n"
        "Host key for {0} has changed and you have requested strict checking.\n"
        "Host key verification failed.\n",
        c.Hosts.at(1).Hostname));
  }
  base::text::outline::Tree plan;
  plan.Add("Register Hosts");
  plan.Add(base::text::outline::OutlineStrings({"Host: " + c.Hosts.at(0).Hostname}));
  plan.Add("Create Master Node");
  plan.Add("Bootstrap MA");
  if (root == "fail-nodes") plan.Add("Run 'dravikctl enable-high-availability'");
  plan.Add("Create Node");
  plan.Add("Add Leaves");
  plan.Add("After executing the above actions the cluster is going to be in the following state:");
  plan.Add(base::text::outline::OutlineStrings({"1 Master Aggregator", "2 Leaves"}));
  io->Println(base::io::DryRunMessage("plenk-deploy will perform the following actions:", plan)).Ignore();
  io->Succeed("Registered hosts").Ignore();
  if (root == "fail") {
    io->Fail("Failed to create master node").Ignore();
    io->Write("Starting rollback\n").Ignore();
    io->Succeed("Unregistered hosts").Ignore();
    io->Succeed("Rollback succeeded").Ignore();
    return base::core::MakeError("the master aggregator could not be created");
  }
  if (root == "fail-nodes") {
    io->Succeed("Created master node").Ignore();
    io->Succeed("Bootstrapped master aggregator").Ignore();
    io->Fail("Failed to create nodes").Ignore();
    io->Write("Starting rollback\n").Ignore();
    io->Succeed("Successfully deleted Quarnel DB nodes").Ignore();
    io->Succeed("Unregistered hosts").Ignore();
    io->Succeed("Rollback succeeded").Ignore();
    return base::core::MakeError("error running dravikctl: the node failed to start (disk full)");
  }
  io->Logf("Could not load the snapshot: {}", "no such file");
  io->Write("getaddrinfo h9: Name or service not known\r\n").Ignore();
  base::text::outline::Tree findings;
  findings.Add(std::vector<std::string>{"Some checks have failed: transparentHugepageChecker"});
  auto go_on =
      io->Confirm(base::io::DryRunMessage(
                      "\nSome issues occurred while validating environment\nFor more information, please refer to "
                      "https://docs.test/validate-your-environment/",
                      findings),
                  false);
  if (!go_on.ok()) return go_on.error();
  auto pw = io->PromptPassword("sudo password for " + c.Hosts.at(0).Hostname);
  if (!pw.ok()) return pw.error();
  io->Write("Name of the cluster: ").Ignore();
  auto name = io->Readline();
  if (!name.ok()) return name.error();
  *answers = {*go_on ? "yes" : "no", *pw, *name};
  for (const char* done : {"Created master node", "Bootstrapped master aggregator", "Created all Nodes",
                           "Added leaf nodes to the cluster"}) {
    io->Succeed(done).Ignore();
  }
  io->Println("The Final Cluster State").Ignore();
  io->Println("Hosts").Ignore();
  std::string wide = "| Host | Local | SSH user | Identity file " + std::string(150, '-') + " |";
  io->Println(wide).Ignore();
  io->Println("Nodes").Ignore();
  io->Println("| " + c.Hosts.at(0).Hostname + " | Master | 3306 | online |").Ignore();
  return {};
}

class Browser : public ::testing::TestWithParam<bool> {};

// The page in use: an address without its token, a description the page
// refuses, a deploy from the form with its prompts answered, a failed run
// and the way back to its description.
TEST_P(Browser, DescribesDeploysAnswersAndGoesBackToTheDescription) {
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
  tests::support::EnterOwnNetwork();

  std::mutex mu;
  std::vector<ops::cluster_config::ClusterConfig> seen;
  std::vector<std::string> answers;
  auto setup = [&](const ops::cluster_config::ClusterConfig& c,
                   const std::shared_ptr<base::io::Manager>& io) -> base::core::Error {
    {
      std::lock_guard lock(mu);
      seen.push_back(c);
    }
    std::vector<std::string> got;
    auto err = ScriptedSetup(c, io, &got);
    std::lock_guard lock(mu);
    if (!got.empty()) answers = got;
    return err;
  };

  model::env::Env env;
  auto out = std::make_shared<base::core::StringWriter>();
  auto log = std::make_shared<base::core::StringWriter>();
  env.Io = base::io::NewManager(std::make_shared<base::core::StringReader>(""), out, log);
  env.BackgroundCtx = base::core::Context::Background();
  ops::setup_cluster::DeployCommander commander;
  Config config = NewConfig().value();
  config.Host = "127.0.0.1";
  config.Port = 0;
  config.ServerTTL = 1h;
  config.AfterSuccessTTL = 1h;
  tests::support::TempDir certs;
  tests::support::TestCA ca(certs.path());
  if (https) {
    ASSERT_EQ(ca.error(), "");
    auto cert = ca.Issue("server");
    config.HTTPSCertificateFile = cert.cert;
    config.HTTPSCertificateKeyFile = cert.key;
  }
  ServeParts parts;
  parts.VersionsGet = [](const std::string&) -> base::core::Result<HTTPAnswer> {
    return HTTPAnswer{200, R"({"versions":["6.8.0","7.1.2","6.7.0"]})"};
  };
  parts.ReleaseBase = "https://release.test";
  parts.Setup = setup;
  parts.Interrupts = std::make_shared<base::core::Channel<int>>(1);
  std::promise<int> listening;
  auto port_future = listening.get_future();
  parts.OnListening = [&](int p) { listening.set_value(p); };
  auto served = std::async(std::launch::async, [&] {
    return ServeWithListen(env, config, commander, IndexVars{"2030-01-02T03:04Z", "http://127.0.0.1:9"}, parts);
  });
  ASSERT_EQ(port_future.wait_for(10s), std::future_status::ready);
  int port = port_future.get();

  std::string shots = OutputDir(https ? "https" : "http");
  std::string address =
      fmt::format("{}://localhost:{}/#{}", https ? "https" : "http", port, config.AuthToken.ToBase64());
  json hosts = json::array();
  for (const char* h : {"h1", "h2", "h3"}) hosts.push_back({{"hostname", h}, {"user", "trsudo"}});
  std::string printed =
      RunShell(fmt::format("timeout 280 node {}/programs/deploy/ui/browser_drive.mjs {} '{}' {} '{}' 2>&1", src,
                           tests_dir, address, shots, hosts.dump()));
  parts.Interrupts->Send(2);
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(served.get());

  // Which Node.js drove the browser.
  std::cout << printed.substr(0, printed.find('\n')) << "\n";
  for (const char* scenario : {"no-token", "refused", "deploy", "failed", "rolled-back", "unreachable", "package"}) {
    EXPECT_THAT(printed, HasSubstr(std::string("passed ") + scenario + "\n"))
        << printed << "\nScreenshots in " << shots;
  }

  // The server got what the form was filled with, the JSON view's edit too.
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 5u) << printed;
  const auto& c = seen[0];
  EXPECT_EQ(c.DravikServerVersion, "6.8.0");
  EXPECT_EQ(c.RootPassword, "secret-root");
  EXPECT_TRUE(c.AllowDuplicateHostFingerprints);
  ASSERT_EQ(c.Hosts.size(), 3u);
  EXPECT_EQ(c.Hosts[1].Hostname, "h2");
  EXPECT_EQ(c.Hosts[1].SSH.User, "trsudo");
  ASSERT_EQ(c.Hosts[0].Nodes.size(), 1u);
  EXPECT_EQ(c.Hosts[0].Nodes[0].Role, db::dravik::Role::Master);
  EXPECT_EQ(c.Hosts[0].Nodes[0].Config.Port, 3306);
  ASSERT_EQ(c.Hosts[2].Nodes.size(), 1u);
  EXPECT_EQ(c.Hosts[2].Nodes[0].Role, db::dravik::Role::Leaf);
  EXPECT_EQ(c.Hosts[2].Nodes[0].Config.Port, 3308);
  EXPECT_EQ(seen[1].Hosts.at(1).SSH.User, "edited-user");
  // The package file goes as the cluster file's key, without a version.
  EXPECT_EQ(seen[4].DravikServerFilePath, "/srv/pkg/quarneldb-server-8.5.10.deb");
  EXPECT_EQ(seen[4].DravikServerVersion, "");
  // The server ends each answer with its line break.
  EXPECT_EQ(answers, (std::vector<std::string>{"yes", "sudo-secret\n", "blue cluster\n"}));
  for (const char* shot :
       {"form.png", "refused.png", "prompt.png", "success.png", "error.png", "rolled-back.png", "unreachable.png"}) {
    EXPECT_TRUE(std::filesystem::exists(shots + "/" + shot)) << shot;
  }
}

INSTANTIATE_TEST_SUITE_P(OverHTTPAndHTTPS, Browser, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HTTPS" : "HTTP"; });

}  // namespace
}  // namespace traskel::programs::deploy::ui
