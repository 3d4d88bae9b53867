/*
 * Runs the plan, the question and the action end to end and checks the text shown, the hosts
 * passed to the removal and the list left in the state. The fixture registers hosts, answers the
 * question from a string and replaces the node listing with a canned one. The last test skips the
 * pair and calls the two list changes directly.
 */
#include "ops/host_registration/unregister_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/io/io_testing.h"
#include "model/cluster/discovery.h"
#include "model/config/state.h"
#include "ops/host_registration/registered_hosts.h"

namespace traskel::ops::host_registration {
namespace {

using fleet::system::Credentials;
using fleet::system::HostPtr;
using ::testing::HasSubstr;

std::vector<std::string> Hostnames(const std::vector<HostPtr>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) out.push_back(h->Hostname());
  return out;
}

// Shows identities instead of hostnames, which tells apart two hosts of the same name on different
// ports.
std::vector<std::string> Ids(const std::vector<HostPtr>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) out.push_back(h->ID().String());
  return out;
}

// Registered hosts h1 (local, its listing fails), h2 (one node) and h3
// (none), with a snapshot whose listings are canned.
class Removal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The three hosts give three different re-register lines: a local one with a tar directory, a
    // remote one whose address differs from its hostname, and a plain remote one.
    Register({fleet::system::NewLocalHost("h1", "", "", "/opt/t", ""),
              fleet::system::NewRemoteHost("h2", "", "", "", "", Credentials{2222, "u", "10.0.0.2", "/k"}),
              fleet::system::NewRemoteHost("h3", "", "", "", "", Credentials{0, "", "h3", ""})});
  }
  void Register(std::vector<HostPtr> hosts) {
    // The callback ignores the current list, so this replaces the registered hosts and does not
    // add to them. A failed assertion here leaves Register but not the calling test.
    ASSERT_FALSE(state_.Transaction([&](const auto&) { return hosts; }));
  }

  // Runs the pair as unregister-host does, answering `answer`.
  base::core::Error Run(UnregisterHostOptions options, const std::string& answer,
                        base::core::Error unregister_error = {}) {
    // New streams for each call, so Out and Log show the latest run and not the ones before it.
    streams_ = std::make_unique<base::io::testing::Streams>(answer);
    streams_->io->SetVerbosity(1);
    model::cluster::ListHostFunc lister =
        [this](const base::core::ContextPtr&,
               const HostPtr& host) -> base::core::Result<std::vector<db::dravikctl::outputv1::Node>> {
      // Recorded before the canned failure, so a listing that fails counts as asked for too.
      listed_.push_back(host->Hostname());
      if (host->Hostname() == "h1") return base::core::MakeError("ssh: connection refused");
      std::vector<db::dravikctl::outputv1::Node> nodes;
      if (host->Hostname() == "h2") nodes.emplace_back().DravikID = "ABCDEF0123456789";
      return nodes;
    };
    // The snapshot receives the hosts registered at this moment, so a test that wants other hosts
    // calls Register before Run.
    snapshot_ = std::make_unique<model::cluster::SessionSnapshot>(streams_->io.get(), lister, state_.Read(), 2);
    HostRemoval parts;
    parts.Io = streams_->io.get();
    parts.Snapshot = snapshot_.get();
    parts.State = &state_;
    parts.Ctx = base::core::Context::Background();
    parts.Unregister = [this, unregister_error](const std::vector<HostPtr>& hosts) {
      // Noted before the injected error returns, so removed_ shows what was requested, not what
      // was removed.
      removed_ = Hostnames(hosts);
      if (unregister_error) return unregister_error;
      return RemoveRegisteredHosts(state_, hosts);
    };
    // The snapshot and streams are fixture members because the parts hold bare pointers to them
    // and the tests read the output after the run.
    return UnregisterHostActionWithPlan(parts, options)
        .WithQuestion("Are you sure you want to unregister these hosts?")
        .WithIOManager(*streams_->io)
        .CommitAndExecute();
  }
  std::string Out() const { return streams_->out->str(); }
  std::string Log() const { return streams_->log->str(); }

  model::config::StateManager state_;
  std::unique_ptr<base::io::testing::Streams> streams_;
  std::unique_ptr<model::cluster::SessionSnapshot> snapshot_;
  // Grows over all runs of one test, whereas removed_ is overwritten when the removal is called
  // and stays empty if it never is.
  std::vector<std::string> listed_;
  std::vector<std::string> removed_;
};

// The failed listing of h1 gives the count -1, the single node of h2 gives 1 and the empty listing
// of h3 gives 0. The typed answer is not echoed, so the removal line follows the prompt directly.
TEST_F(Removal, AllHostsWithTheirNodeCountsAndReRegisterLines) {
  ASSERT_FALSE(Run({.All = true}, "y\n"));
  EXPECT_EQ(Out(),
            "Traskel will unregister the following hosts:\n"
            "  · h1 (unknown number of nodes)\n"
            "  · h2 (1 node)\n"
            "  · h3 (0 nodes)\n"
            "\n"
            "Are you sure you want to unregister these hosts? [y/N]: "
            "Removing 3 hosts\n"
            "✓ Successfully unregistered 3 hosts\n"
            "If you want to re-register the hosts use the following commands:\n"
            "\n"
            "plenk-traskel-config register-host '--host' 'h1' '--localhost' '--tar-install-dir' '/opt/t'\n"
            "plenk-traskel-config register-host '--host' 'u@10.0.0.2:2222' '--cluster-hostname' 'h2' "
            "'--identity-file' '/k'\n"
            "plenk-traskel-config register-host '--host' 'h3'\n"
            "\n");
  EXPECT_THAT(Log(), HasSubstr("Unable to list nodes on host h1, error occurred: ssh: connection refused"));
  EXPECT_THAT(removed_, ::testing::ElementsAre("h1", "h2", "h3"));
  EXPECT_TRUE(state_.Read().empty());
}

// One planned host makes the count 1, which selects the singular in both the progress and the
// success line.
TEST_F(Removal, OneHostUsesTheSingularAndKeepsTheOthers) {
  ASSERT_FALSE(Run({.Host = "h2"}, "y\n"));
  EXPECT_THAT(Out(), HasSubstr("  · h2 (1 node)\n\n"));
  EXPECT_THAT(Out(), HasSubstr("Removing 1 host\n✓ Successfully unregistered 1 host\n"));
  EXPECT_THAT(listed_, ::testing::ElementsAre("h2")) << "only the named host is listed";
  EXPECT_THAT(Hostnames(state_.Read()), ::testing::ElementsAre("h1", "h3"));
}

TEST_F(Removal, LookupErrorsEndBeforeAnyQuestion) {
  // Two hosts share a hostname here, and the lookup goes by hostname alone, so h1 is ambiguous
  // even though one is local and the other remote.
  Register({fleet::system::NewLocalHost("h1", "", "", "", ""),
            fleet::system::NewRemoteHost("h1", "", "", "", "", std::nullopt)});
  struct Case {
    std::string host;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{"nope", "no host found with hostname nope"},
                                         {"h1", "found multiple hosts with hostname h1"}}) {
    // The answer would confirm the removal, so the lookup error alone is what holds it back.
    base::core::Error err = Run({.Host = c.host}, "y\n");
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(Out(), "");
    EXPECT_EQ(state_.Read().size(), 2u);
  }
}

// Refusing is reported as an error to the caller, and the action does not start.
TEST_F(Removal, RefusalRemovesNothing) {
  base::core::Error err = Run({.All = true}, "n\n");
  EXPECT_EQ(err.Message(), "Changes aborted");
  EXPECT_TRUE(removed_.empty());
  EXPECT_EQ(state_.Read().size(), 3u);
}

TEST_F(Removal, NoRegisteredHostsGiveNoPlan) {
  // Empties the list that SetUp filled.
  Register({});
  // The answer is empty because no question is expected. Without a plan the action is skipped as
  // well; had it run, it would have printed a line about removing 0 hosts.
  EXPECT_FALSE(Run({.All = true}, ""));
  EXPECT_EQ(Out(), "");
  EXPECT_TRUE(removed_.empty());
}

// Three planned hosts give the plural and one gives the singular. The first failure leaves all
// three registered, so the second round can still find h3.
TEST_F(Removal, FailedRemovalIsReportedInTheSameNumber) {
  for (const auto& [options, line] : std::vector<std::pair<UnregisterHostOptions, std::string>>{
           {{.All = true}, "✘ Failed to unregister hosts\n"},
           {{.Host = "h3"}, "✘ Failed to unregister host\n"}}) {
    base::core::Error err = Run(options, "y\n", base::core::MakeError("disk full"));
    EXPECT_EQ(err.Message(), "disk full");
    EXPECT_THAT(Out(), HasSubstr(line));
    EXPECT_THAT(Out(), ::testing::Not(HasSubstr("re-register")));
    EXPECT_EQ(state_.Read().size(), 3u);
  }
}

// Ending at the success line also shows that the blank line after the commands is left out.
TEST_F(Removal, HiddenUndoHelpEndsAtTheSuccessLine) {
  ASSERT_FALSE(Run({.All = true, .HideUndoActionHelp = true}, "y\n"));
  EXPECT_THAT(Out(), ::testing::EndsWith("✓ Successfully unregistered 3 hosts\n"));
}

// The given identities are the local a, a:22 and c. The first matches nothing. The second matches
// the registered a on port 22 although its credentials name another address, because the identity
// is made of the hostname and the port. The third matches c.
TEST(RemoveRegisteredHosts, OnlyTheGivenIdentitiesGo) {
  model::config::StateManager state;
  ASSERT_FALSE(state.Transaction([](const auto&) {
    return std::vector<HostPtr>{fleet::system::NewRemoteHost("a", "", "", "", "", Credentials{22, "", "a", ""}),
                                fleet::system::NewRemoteHost("b", "", "", "", "", std::nullopt),
                                fleet::system::NewRemoteHost("a", "", "", "", "", Credentials{23, "", "a", ""}),
                                fleet::system::NewLocalHost("c", "", "", "", "")};
  }));
  // The local host "a" is not registered; the plan's a:22 and c go, and the
  // other "a" (port 23) stays.
  ASSERT_FALSE(
      RemoveRegisteredHosts(state, {fleet::system::NewLocalHost("a", "", "", "", ""),
                                    fleet::system::NewRemoteHost("a", "", "", "", "", Credentials{22, "", "other", ""}),
                                    fleet::system::NewLocalHost("c", "", "", "", "")}));
  // The two kept hosts stay in their order. A remote host without credentials has port 0 in its
  // identity, hence b:0.
  EXPECT_THAT(Ids(state.Read()), ::testing::ElementsAre("b:0", "a:23"));
  // The new host lands behind the kept ones, and a local host's identity shows no port.
  ASSERT_FALSE(AppendRegisteredHost(state, fleet::system::NewLocalHost("d", "", "", "", "")));
  EXPECT_THAT(Ids(state.Read()), ::testing::ElementsAre("b:0", "a:23", "d"));
}

}  // namespace
}  // namespace traskel::ops::host_registration
