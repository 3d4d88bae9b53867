// Tests only: what the tests over the world's hosts share. A test brings
// these names, and the matchers that world tests check with, in with one
// `using namespace tests::support::world_testing;`.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/proc/exec.h"
#include "base/proc/run_output.h"
#include "tests/support/ssh_hosts.h"

namespace traskel::tests::support {

// The world's IPv4 address of host `name`.
inline std::string Ip(const std::string& name) { return SshHosts::Get()->Host(name).ipv4; }

// The standard output of `program` run on this machine with `args`, within
// two minutes; a run that fails fails the test.
inline std::string Exec(const std::string& program, const std::vector<std::string>& args) {
  auto ctx = base::core::WithTimeout(base::core::Context::Background(), std::chrono::seconds(120)).first;
  auto cmd = base::proc::NewCommander({base::proc::Execer})(ctx, program, args);
  auto out = base::proc::RunAndGetOutput(*cmd);
  EXPECT_FALSE(out.err) << program << ": " << out.err.Message();
  return out.out;
}

// The standard output of `command` run on `host` by the sudo login user,
// over a plain ssh with the world's key.
inline std::string OnHost(const std::string& host, const std::string& command) {
  return Exec("/usr/bin/ssh", {"-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                               "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-i",
                               SshHosts::Get()->PrivateKey(), std::string(kSudoUser) + "@" + Ip(host), command});
}

namespace world_testing {
using support::Exec;
using support::Ip;
using support::OnHost;
using support::SshHosts;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
}  // namespace world_testing

}  // namespace traskel::tests::support
