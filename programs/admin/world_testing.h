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

#include "ops/set_role/world_testing.h"
#include "programs/admin/root.h"
#include "tests/support/program_session.h"

namespace traskel::programs::admin {

using Ran = tests::support::Ran;
// How the hosts are reached and registered.
using AdminOptions = tests::support::SessionOptions;

// plenk-admin's command lines as one process after the other runs them
// (tests::support::ProgramSession).
class AdminSession : public tests::support::ProgramSession {
 public:
  explicit AdminSession(const std::vector<std::string>& names, AdminOptions options = {})
      : tests::support::ProgramSession("plenk-admin", admin::AddCommands, names, std::move(options)) {}
};

// One command line over fresh connections to the world hosts `names`.
inline Ran Admin(const std::vector<std::string>& names, const std::vector<std::string>& args,
                 AdminOptions options = {}, const std::string& input = "") {
  return tests::support::RunOnce("plenk-admin", admin::AddCommands, names, args, std::move(options), input);
}

// A registered host that no SSH connection reaches.
inline fleet::system::HostPtr DeadHost() {
  return fleet::system::NewRemoteHost("dead", "", "", "", "",
                                      fleet::system::Credentials{1, tests::support::kSudoUser, "127.0.0.1", ""});
}

}  // namespace traskel::programs::admin
