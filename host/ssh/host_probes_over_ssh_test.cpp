// The host probes run through a remote host's command runner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/proc/cpu/cpu.h"
#include "base/proc/virtual_memory/virtual_memory.h"
#include "tests/support/ssh_session.h"

namespace ssh {
namespace {

TEST(HostProbesOverSshTest, CoresAndMemoryOfARemoteHost) {
  REQUIRE_SSH_HOSTS();
  testsupport::SshSession s("h1");
  ASSERT_TRUE(s.Start().ok());
  auto ctx = util::WithTimeout(util::Context::Background(), std::chrono::seconds(30)).first;
  // The hosts share this machine's processors and memory.
  auto cores = util::cpu::CountCores(ctx, s.Remote());
  ASSERT_TRUE(cores.ok()) << cores.error().Message();
  auto local_cores = util::cpu::CountCores(ctx, s.Base());
  ASSERT_TRUE(local_cores.ok());
  EXPECT_EQ(*cores, *local_cores);
  auto memory = util::virtual_memory::GetTotalMemory(ctx, s.Remote());
  ASSERT_TRUE(memory.ok()) << memory.error().Message();
  EXPECT_EQ(*memory, *util::virtual_memory::GetTotalMemory(ctx, s.Base()));
}

}  // namespace
}  // namespace ssh
