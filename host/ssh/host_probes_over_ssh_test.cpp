// The host probes run through a remote host's command runner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/proc/cpu/cpu.h"
#include "base/proc/virtual_memory/virtual_memory.h"
#include "tests/support/ssh_session.h"

namespace traskel::host::ssh {
namespace {

TEST(HostProbesOverSshTest, CoresAndMemoryOfARemoteHost) {
  REQUIRE_SSH_HOSTS();
  tests::support::SshSession s("h1");
  ASSERT_TRUE(s.Start().ok());
  auto ctx = base::core::WithTimeout(base::core::Context::Background(), std::chrono::seconds(30)).first;
  // The hosts share this machine's processors and memory.
  auto cores = base::proc::cpu::CountCores(ctx, s.Remote());
  ASSERT_TRUE(cores.ok()) << cores.error().Message();
  auto local_cores = base::proc::cpu::CountCores(ctx, s.Base());
  ASSERT_TRUE(local_cores.ok());
  EXPECT_EQ(*cores, *local_cores);
  auto memory = base::proc::virtual_memory::GetTotalMemory(ctx, s.Remote());
  ASSERT_TRUE(memory.ok()) << memory.error().Message();
  EXPECT_EQ(*memory, *base::proc::virtual_memory::GetTotalMemory(ctx, s.Base()));
}

}  // namespace
}  // namespace traskel::host::ssh
