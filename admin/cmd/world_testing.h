// Tests only: plenk-admin command lines run in process as the entry point
// runs them, over an environment of the test world's hosts, and the
// simulated dravikctl steered from the test.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "admin/cmd/root.h"
#include "admin/set_role/world_testing.h"
#include "tests/support/program_session.h"

namespace admin::testing {

using Ran = testsupport::Ran;
// How the hosts are reached and registered.
using AdminOptions = testsupport::SessionOptions;

// plenk-admin's command lines as one process after the other runs them
// (testsupport::ProgramSession).
class AdminSession : public testsupport::ProgramSession {
 public:
  explicit AdminSession(const std::vector<std::string>& names, AdminOptions options = {})
      : ProgramSession("plenk-admin", admin::cmd::AddCommands, names, std::move(options)) {}
};

// One command line over fresh connections to the world hosts `names`.
inline Ran Admin(const std::vector<std::string>& names, const std::vector<std::string>& args,
                 AdminOptions options = {}, const std::string& input = "") {
  return testsupport::RunOnce("plenk-admin", admin::cmd::AddCommands, names, args, std::move(options), input);
}

// A registered host that no SSH connection reaches.
inline traskel::system::HostPtr DeadHost() {
  return traskel::system::NewRemoteHost("dead", "", "", "", "",
                                        traskel::system::Credentials{1, testsupport::kSudoUser, "127.0.0.1", ""});
}

// Runs dravik-sim `action` on `host`'s settings with `args`; its standard
// output.
inline std::string Sim(const std::string& action, const std::string& host, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {action, "--settings", testsupport::SshHosts::Get()->SimSettings(host)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto cmd = commander::NewCommander({commander::Execer})(Long(), testsupport::SshHosts::Get()->SimProgram(), argv);
  auto out = std::make_shared<util::StringWriter>();
  auto err = std::make_shared<util::StringWriter>();
  cmd->SetStdout(out);
  cmd->SetStderr(err);
  EXPECT_TRUE(cmd->Run().ok()) << action << ": " << err->str();
  // New settings may give the host's dravikctl other versions.
  if (action == "set") dravikctl::client::ForgetAllVersions();
  return out->str();
}

// Runs dravik-sim `action` with `args` on `host` itself, over its
// connection: an action that reads the host's own dravikctl files (set-node
// publishes the node again) must see them where the host has them.
inline void SimOnHost(World& w, const std::string& host, const std::string& action,
                      const std::vector<std::string>& args) {
  auto conn = w.env.ConnectionManager->Connection(w.Host(host));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  std::vector<std::string> argv = {action, "--settings", testsupport::SshHosts::Get()->SimSettings(host)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto cmd = (*conn)->Commander()(Long(), testsupport::SshHosts::Get()->SimProgram(), argv);
  auto err = std::make_shared<util::StringWriter>();
  cmd->SetStderr(err);
  auto ran = cmd->Run();
  ASSERT_TRUE(ran.ok()) << action << " on " << host << ": " << err->str() << ran.err.Message();
}

// The next node that `host` creates or registers gets `id`. The simulation
// takes the listed IDs in order, counting those it used, so the ID is
// appended to the list.
inline void NextID(const std::string& host, const std::string& id) {
  nlohmann::json ids = nlohmann::json::array();
  {
    std::ifstream in(testsupport::SshHosts::Get()->SimSettings(host));
    nlohmann::json settings = nlohmann::json::parse(in, nullptr, false);
    if (settings.is_object() && settings.contains("nextIds")) ids = settings["nextIds"];
  }
  ids.push_back(id);
  Sim("set", host, {"nextIds=" + ids.dump()});
}

// The statements that `host`'s dravikctl was given with --sql since its call
// log had `from` lines, exactly as they were sent.
inline std::vector<std::string> SentStatements(const std::string& host, size_t from = 0) {
  std::vector<std::string> out;
  const auto lines = testsupport::SshHosts::ReadLines(testsupport::SshHosts::Get()->DravikctlCallLog(host));
  for (size_t i = from; i < lines.size(); ++i) {
    const nlohmann::json argv = nlohmann::json::parse(lines[i], nullptr, false)["argv"];
    for (size_t a = 0; a + 1 < argv.size(); ++a) {
      if (argv[a] == "--sql") out.push_back(argv[a + 1]);
    }
  }
  return out;
}

}  // namespace admin::testing
