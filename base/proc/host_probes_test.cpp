/*
 * Checks the loopback test twice: with a canned resolver, so that the answer depends on the
 * address list alone, and with the platform's resolver, which asks the name service of the machine
 * running the tests.
 */
#include "base/proc/host_probes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace traskel::base::proc {
namespace {

class FakeResolver : public Resolver {
 public:
  // Takes a plain address list or an error, since both convert to the result type, so one fake
  // serves the successful and the failed look-ups.
  explicit FakeResolver(core::Result<std::vector<std::string>> answer) : answer_(std::move(answer)) {}
  core::Result<std::vector<std::string>> LookupHost(const core::ContextPtr&, const std::string&) override {
    return answer_;
  }

 private:
  core::Result<std::vector<std::string>> answer_;
};

TEST(IsLocalhostTest, LoopbackAddressesAreLocal) {
  struct Case {
    std::vector<std::string> addrs;
    bool local;
  };
  for (const auto& c : {Case{{"127.0.1.1"}, true}, Case{{"10.0.0.5", "::1"}, true},
                        Case{{"10.0.0.5", "fe80::1"}, false}, Case{{}, false}}) {
    FakeResolver r(c.addrs);
    auto local = IsLocalhost(core::Context::Background(), "db1", r);
    ASSERT_TRUE(local.ok());
    EXPECT_EQ(*local, c.local) << ::testing::PrintToString(c.addrs);
  }
  FakeResolver failing(core::MakeError("no such host"));
  EXPECT_EQ(IsLocalhost(core::Context::Background(), "db1", failing).error().Message(),
            "error looking up address db1: no such host");
}

TEST(IsLocalhostTest, TheSystemResolver) {
  auto local = IsLocalhost(core::Context::Background(), "localhost", DefaultResolver());
  ASSERT_TRUE(local.ok()) << local.error().Message();
  EXPECT_TRUE(*local);
  // An address from a range reserved for documentation, given as a literal, so no name has to
  // exist for it.
  auto remote = IsLocalhost(core::Context::Background(), "203.0.113.9", DefaultResolver());
  ASSERT_TRUE(remote.ok()) << remote.error().Message();
  EXPECT_FALSE(*remote);
  // Fails, by the name service or by the deadline.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(3));
  EXPECT_FALSE(IsLocalhost(ctx, "no-such-host.invalid", DefaultResolver()).ok());
  cancel();
}

}  // namespace
}  // namespace traskel::base::proc
