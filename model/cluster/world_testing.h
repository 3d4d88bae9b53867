// Test helpers for the cluster model's tests over the test world: commands
// on a host as one of its login users, nodes made with chosen IDs and roles,
// and the simulated dravikctl's call log. Header-only; tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/shellquote.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"

namespace traskel::model::cluster::world_testing {

// Runs `command` on a host as `user` with `input` on its standard input; its
// exit status (its error output shows in the test's).
inline int Ssh(const std::string& host, const std::string& user, const std::string& command,
               const std::string& input = "") {
  tests::support::TempDir dir;
  std::ofstream(dir.path() + "/in") << input;
  tests::support::SshHosts* hosts = tests::support::SshHosts::Get();
  return std::system(("ssh -F /dev/null -i " + hosts->PrivateKey() +
                      " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                      " -o LogLevel=ERROR " +
                      user + "@" + hosts->Host(host).ipv4 + " " + base::text::Shellquote(command) + " <" + dir.path() +
                      "/in >/dev/null")
                         .c_str());
}

// A stopped node on a host with the given ID, reporting the given role.
inline void MakeNode(const std::string& host, const std::string& id, int port, const std::string& role) {
  tests::support::SshHosts* world = tests::support::SshHosts::Get();
  const std::string sim = world->SimProgram() + " ";
  const std::string settings = " --settings " + world->SimSettings(host) + " ";
  // The double hands out the entry at its count of IDs given so far: a list
  // of the one ID, long enough for every node a test program makes.
  std::string ids = "nextIds=[";
  for (int i = 0; i < 32; ++i) ids += (i ? ",\"" : "\"") + id + "\"";
  ASSERT_EQ(std::system((sim + "set" + settings + base::text::Shellquote(ids + "]")).c_str()), 0);
  ASSERT_EQ(Ssh(host, tests::support::kSudoUser,
                "sudo -n -u dravik " + world->Host(host).dravikctl + " --json --yes create-node --no-start --port " +
                    std::to_string(port)),
            0);
  // On the host, which sees its own dravikctl.hcl.
  ASSERT_EQ(Ssh(host, tests::support::kSudoUser,
                "sudo -n -u dravik " + sim + "set-node" + settings + "--dravik-id " + id + " " +
                    base::text::Shellquote("role=\"" + role + "\"")),
            0);
}

// Deletes every node on a host, stopping it first (as MakeNode's user): what
// a test that made nodes does when it ends, so that the next one can make
// its own on the same ports. True when the host's dravikctl did.
inline bool DeleteEveryNode(const std::string& host) {
  return Ssh(host, tests::support::kSudoUser,
             "sudo -n -u dravik " + tests::support::SshHosts::Get()->Host(host).dravikctl +
                 " --json --yes delete-node --all --stop") == 0;
}

// The host's dravikctl calls of one subcommand: "<user>: <subcommand> <rest>".
inline std::vector<std::string> CtlCalls(const std::string& host, const std::string& subcommand) {
  std::vector<std::string> found;
  for (const auto& line :
       tests::support::SshHosts::ReadLines(tests::support::SshHosts::Get()->DravikctlCallLog(host))) {
    auto call = nlohmann::json::parse(line);
    const auto& argv = call["argv"];
    for (size_t i = 0; i < argv.size(); ++i) {
      if (argv[i] != subcommand) continue;
      std::string text = call["user"].get<std::string>() + ": " + subcommand;
      for (size_t j = i + 1; j < argv.size(); ++j) text += " " + argv[j].get<std::string>();
      found.push_back(text);
      break;
    }
  }
  return found;
}

}  // namespace traskel::model::cluster::world_testing
