#include "ops/uninstall/uninstall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ops/package_utils/hosts_testing.h"

namespace deploy::uninstall {
namespace {

using ::testing::HasSubstr;
using traskel::package_utils::testing::TestEnv;
using traskel::system::pkg::Dpkg;

class FakeRemover final : public OneRemover, public AllRemover {
 public:
  std::set<std::string> failing;
  util::Error UninstallOne(const util::ContextPtr&, Env&, const HostPtr& host, Type,
                           const std::string&) override {
    return Result(host);
  }
  util::Error UninstallAll(const util::ContextPtr&, Env&, const HostPtr& host, Type) override {
    return Result(host);
  }

 private:
  util::Error Result(const HostPtr& host) {
    if (failing.count(host->Hostname())) return util::Errorf("rpm failed on {}", host->Hostname());
    return {};
  }
};

// Runs the removal on `names`; the one-version form (a non-empty `version`)
// uses a channel with room for every report, as its callers do.
util::Error RunRemoval(TestEnv& t, const std::vector<std::string>& names, FakeRemover& remover,
                const std::string& version) {
  auto reports = std::make_shared<Reports>(version.empty() ? 0 : names.size());
  std::vector<util::ParallelWorkUnit> units;
  for (const auto& name : names) {
    auto host = t.AddHost(name, [](const commander::FakeCall&) { return commander::FakeReply{}; });
    units.push_back(version.empty() ? AllHelper(t.env, host, Dpkg, remover, reports)
                                    : OneHelper(t.env, host, Dpkg, remover, reports, version));
  }
  auto finished = util::ParallelExecuteWithCancel(util::Context::Background(), 1, std::move(units),
                                                  util::NewDoneChan());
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
    for (const auto& line : c.lines) EXPECT_THAT(t.Out(), HasSubstr(line + "\n"));
  }
}

}  // namespace
}  // namespace deploy::uninstall
