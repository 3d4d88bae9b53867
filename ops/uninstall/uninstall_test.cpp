/*
 * Runs the helpers and the report printer together against a fake remover, then compares the
 * printed lines and the returned error. Each case names the hosts and which of them fail, and its
 * version chooses between the one-version and the all-versions form.
 */
#include "ops/uninstall/uninstall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ops/package_utils/hosts_testing.h"

namespace traskel::ops::uninstall {
namespace {

using fleet::pkg::Dpkg;
using package_utils::testing::TestEnv;
using ::testing::HasSubstr;

// Implements both remover interfaces, so that one object serves either form; hosts named in the
// failing set get an error and the others succeed.
class FakeRemover final : public OneRemover, public AllRemover {
 public:
  std::set<std::string> failing;
  base::core::Error UninstallOne(const base::core::ContextPtr&, Env&, const HostPtr& host, Type,
                                 const std::string&) override {
    return Result(host);
  }
  base::core::Error UninstallAll(const base::core::ContextPtr&, Env&, const HostPtr& host, Type) override {
    return Result(host);
  }

 private:
  base::core::Error Result(const HostPtr& host) {
    if (failing.count(host->Hostname())) return base::core::Errorf("rpm failed on {}", host->Hostname());
    return {};
  }
};

// Runs the removal on `names`; the one-version form (a non-empty `version`)
// uses a channel with room for every report, as its callers do.
base::core::Error RunRemoval(TestEnv& t, const std::vector<std::string>& names, FakeRemover& remover,
                             const std::string& version) {
  // The two forms test different timing. With no buffer, units hand over their reports while the
  // printer is receiving; with room for every report, all units can finish before the printer
  // starts.
  auto reports = std::make_shared<Reports>(version.empty() ? 0 : names.size());
  std::vector<base::concurrency::ParallelWorkUnit> units;
  for (const auto& name : names) {
    auto host = t.AddHost(name, [](const base::proc::FakeCall&) { return base::proc::FakeReply{}; });
    units.push_back(version.empty() ? AllHelper(t.env, host, fleet::pkg::Dpkg, remover, reports)
                                    : OneHelper(t.env, host, fleet::pkg::Dpkg, remover, reports, version));
  }
  // One worker runs the units in the order of the hosts, which the expected counters such as h1
  // (1/2) and h2 (2/2) rely on.
  auto finished = base::concurrency::ParallelExecuteWithCancel(base::core::Context::Background(), 1, std::move(units),
                                                               base::concurrency::NewDoneChan());
  if (!version.empty()) finished.Wait();  // every unit done before the printer starts
  return PrintReports(t.env, *reports, finished, static_cast<int>(names.size()), version);
}

TEST(PrintReports, LinesAndSummaries) {
  struct Case {
    std::vector<std::string> hosts;
    std::set<std::string> failing;
    std::string version;
    std::vector<std::string> lines;
    std::string err;
  };
  // When both hosts fail, the expected error is that of h2, the last one reported. In the mixed
  // case h2 still uses up number 2, while the summary counts just the 2 hosts that succeeded.
  const Case cases[] = {
      {{"h1", "h2"},
       {"h1", "h2"},
       "",
       {"Failed to uninstall from host h1 (1/2)", "Failed to uninstall from host h2 (2/2)",
        "Failed to uninstall quarneldb-server from any host"},
       "rpm failed on h2"},
      {{"h1", "h2", "h3"},
       {"h2"},
       "7.3.2",
       {"Successfully uninstalled from host h1 (1/3)", "Failed to uninstall from host h2 (2/3)",
        "Successfully uninstalled from host h3 (3/3)",
        "Successfully uninstalled quarneldb-server 7.3.2 from 2 hosts"},
       "rpm failed on h2"},
      {{"h1"}, {}, "", {"Successfully uninstalled all versions of quarneldb-server from 1 host"}, ""},
      {{}, {}, "", {"No hosts to uninstall quarneldb-server from"}, ""},
  };
  for (const auto& c : cases) {
    TestEnv t;
    FakeRemover remover;
    remover.failing = c.failing;
    auto err = RunRemoval(t, c.hosts, remover, c.version);
    EXPECT_EQ(err ? err.Message() : "", c.err);
    // Each expected line is searched for with its line end, so a line with extra text after it
    // does not match.
    for (const auto& line : c.lines) EXPECT_THAT(t.Out(), HasSubstr(line + "\n"));
  }
}

}  // namespace
}  // namespace traskel::ops::uninstall
