// Cluster start and stop over fake hosts: role order, progress lines, the
// systemd road and its dravikctl fallback, the connectability wait; the
// version stamp over a scripted dravikctl.
#include "ops/start_stop/start_stop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/io/io_testing.h"
#include "base/proc/fake_commander_testing.h"
#include "db/dravikctl/client/client.h"
#include "fleet/systemd_client/systemd_client.h"
#include "tests/support/within.h"

namespace traskel::ops::start_stop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Record = db::dravikctl::outputv1::Node;
using db::dravik::ProcessState;

// kMissing makes FindSystemdClient fail, so the run has to use dravikctl. kDenied lets the client
// be found but has each systemctl call refused, which is a different road to the same fallback:
// the refusal comes only once a node is tried.
enum class Systemd { kMissing, kWorks, kDenied };

// What one fake host does.
struct HostScript {
  // Keyed by full node ID, so a listing comes back sorted by ID. Starts and stops do not change
  // these states: a node scripted as Stopped is still listed as Stopped after a start, and the
  // waits in these tests look at IsConnectable instead.
  std::map<std::string, ProcessState> states;
  // An ID without an entry reads as false, that is, as a unit that is not running.
  std::map<std::string, bool> service_active;
  Systemd systemd = Systemd::kMissing;
  // One below 18, the version from which the first start on a host is verbose, so a script that
  // says nothing gets the plain start-node.
  uint64_t api = 17;
  bool list_fails = false;      // every listing fails
  // Counted per control, not per host: a control made anew starts again from zero. With 2, the
  // first two listings of a control report unconnectable nodes and the third reports connectable
  // ones.
  int connectable_after = 0;    // listings before the nodes are connectable; -1: never
  std::string start_error;      // dravikctl start-node fails with this
  bool start_hangs = false;     // dravikctl start-node answers only when its context ends
  std::vector<std::string> verbose_lines;
};

// Stands in for the fleet: scripts say how a host answers, and the call log says what was asked of
// it. Controls hold a plain pointer back to this object, so it must outlive the factory and the
// controls made from it.
class FakeHosts {
 public:
  // The script is filed under the name that Factory later looks up through Hostname(). This writes
  // the map without the lock, so hosts are added before a run starts, not during one.
  fleet::system::HostPtr Add(const std::string& name, HostScript script) {
    auto host = fleet::system::NewRemoteHost(name, "", "", "", "", fleet::system::Credentials{.Host = name});
    scripts_[name] = std::move(script);
    return host;
  }
  // The name "unreachable" is reserved: the factory refuses it before a control exists, which
  // plays a failed connection. Such a host needs no script and leaves no calls behind.
  NodeControlFactory Factory() {
    return [this](const base::core::ContextPtr&,
                  const fleet::system::HostPtr& host) -> base::core::Result<std::unique_ptr<NodeControl>> {
      if (host->Hostname() == "unreachable") return base::core::Errorf("no connection to unreachable");
      return std::unique_ptr<NodeControl>(new Control(this, host->Hostname()));
    };
  }
  // The calls of one host, in order.
  std::vector<std::string> Calls(const std::string& host) {
    // Returns a copy made under the lock, so a test may read the log from another thread while a
    // run is still appending to it. A host that was never called gives an empty list.
    std::lock_guard lock(mu_);
    return calls_[host];
  }

 private:
  class Control final : public NodeControl {
   public:
    Control(FakeHosts* hosts, std::string name) : hosts_(hosts), name_(std::move(name)) {}
    // The call is logged before the scripted failure is looked at, so a failed listing still shows
    // up in Calls.
    base::core::Result<std::vector<Record>> ListNodes(const base::core::ContextPtr&) override {
      auto& s = Script();
      Log("list-nodes");
      if (s.list_fails) return base::core::Errorf("list-nodes failed on {}", name_);
      // The count is compared before it is raised. With connectable_after = 1 the first listing
      // compares 0 and says no, the second compares 1 and says yes. A negative value stops at the
      // first test and stays unconnectable.
      const bool connectable = s.connectable_after >= 0 && listings_++ >= s.connectable_after;
      std::vector<Record> nodes;
      for (const auto& [id, state] : s.states) {
        Record r;
        r.DravikID = id;
        r.ProcessState = state;
        r.IsConnectable = connectable;
        nodes.push_back(r);
      }
      return nodes;
    }
    uint64_t APIVersion(const base::core::ContextPtr&) override { return Script().api; }
    // Logs the IDs as one comma-joined call, which lets a test tell one start-node for two nodes
    // ("o1,o2") from two separate ones.
    base::core::Error StartNodes(const base::core::ContextPtr& ctx, const std::vector<std::string>& ids,
                                 bool disable) override {
      Log("dravikctl start-node " + Join(ids) + (disable ? " --disable-auto-restart" : ""));
      // Blocks until the caller's context ends, then wraps the context's error instead of
      // replacing it, so the caller can still recognise a cancellation with Is. A context that
      // never ends would hang the test here.
      if (Script().start_hangs) {
        ctx->Wait();
        return base::core::Wrapf(ctx->Err(), "dravikctl start-node on {}", name_);
      }
      if (!Script().start_error.empty()) return base::core::Errorf("{}", Script().start_error);
      return {};
    }
    // The scripted lines are handed over before the scripted error is returned, so a failed start
    // delivers its output too. The auto-restart flag is ignored and does not appear in the log.
    base::core::Error StartNodeVerbose(const base::core::ContextPtr&, const std::string& id, bool,
                                       std::vector<std::string>* lines) override {
      Log("dravikctl start-node --verbose-json " + id);
      *lines = Script().verbose_lines;
      if (!Script().start_error.empty()) return base::core::Errorf("{}", Script().start_error);
      return {};
    }
    base::core::Error StopNodes(const base::core::ContextPtr&, const std::vector<std::string>& ids) override {
      Log("dravikctl stop-node " + Join(ids));
      return {};
    }
    base::core::Error FindSystemdClient(const base::core::ContextPtr&) override {
      if (Script().systemd == Systemd::kMissing) {
        return base::core::Errorf("unable to lookup path to the file \"/usr/bin/plenk-systemd-client\"");
      }
      return {};
    }
    bool IsServiceRunning(const base::core::ContextPtr&, const std::string& id) override {
      return Script().service_active[id];
    }
    // Records the node state and unit state the caller worked out, which is how SystemdRoad checks
    // that both were read correctly. The call is logged before a refusal, so a refused attempt is
    // visible as well.
    base::core::Error SystemdStartNode(const base::core::ContextPtr&, bool running, bool service, const std::string& id,
                                       const std::vector<std::string>& args) override {
      Log(fmt::format("systemd start {} running={} unit={}{}", id, running, service,
                      args.empty() ? "" : " " + Join(args)));
      return Denied();
    }
    base::core::Error SystemdStopNode(const base::core::ContextPtr&, bool running, bool service,
                                      const std::string& id) override {
      Log(fmt::format("systemd stop {} running={} unit={}", id, running, service));
      return Denied();
    }

   private:
    // The lock covers the lookup only, while the reference is used after it is released. That
    // works because std::map keeps references to its elements valid when other keys are inserted.
    HostScript& Script() {
      std::lock_guard lock(hosts_->mu_);
      return hosts_->scripts_[name_];
    }
    void Log(std::string call) {
      std::lock_guard lock(hosts_->mu_);
      hosts_->calls_[name_].push_back(std::move(call));
    }
    // The refusal carries the systemd client's own error type rather than just a text, so the
    // caller can tell missing permission from other failures. For kWorks this is an empty error,
    // meaning success.
    base::core::Error Denied() {
      if (Script().systemd != Systemd::kDenied) return {};
      return base::core::Error(std::make_shared<fleet::systemd_client::SystemCtlPermissionsDenied>());
    }
    static std::string Join(const std::vector<std::string>& ids) {
      std::string out;
      for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
      return out;
    }
    FakeHosts* hosts_;
    std::string name_;
    // Belongs to one control and is touched without the lock. The wait therefore has to keep the
    // same control for a host between polls, or a host with connectable_after above zero would
    // never come online.
    int listings_ = 0;
  };

  // Guards the two maps below, because controls of different hosts may run in parallel and a test
  // thread may read the log meanwhile.
  std::mutex mu_;
  std::map<std::string, HostScript> scripts_;
  std::map<std::string, std::vector<std::string>> calls_;
};

// Builds a map that has an entry for each of the four roles, empty where the test names none, so
// tests list just the roles they care about.
model::cluster::RoleMap Roles(
    std::initializer_list<std::pair<const db::dravik::Role, model::cluster::HostNodeIDs>> entries) {
  model::cluster::RoleMap roles{{db::dravik::Role::Master, {}},
                                {db::dravik::Role::Aggregator, {}},
                                {db::dravik::Role::Leaf, {}},
                                {db::dravik::Role::Unknown, {}}};
  // Assigns rather than inserts: the role's key is already there with an empty list, and an insert
  // would leave that list in place. If a role is given twice, the later entry wins.
  for (const auto& [role, hosts] : entries) roles[role] = hosts;
  return roles;
}

// The pause between polls, short enough to keep the tests quick. Lower bounds on elapsed time are
// written as multiples of it.
constexpr auto kTick = std::chrono::milliseconds(5);

class StartStopTest : public ::testing::Test {
 protected:
  StartStopTest() { streams.io->SetVerbosity(1); }
  // Hosts run one at a time by default, which keeps the progress lines and their (1/3) counts in a
  // fixed order for the tests that compare the whole output.
  base::core::Error Start(const model::cluster::RoleMap& roles, bool disable = false, int parallelism = 1) {
    return StartClusterWith(ctx, streams.io.get(), hosts.Factory(), roles, parallelism, disable, kTick);
  }
  // Takes no tick because stopping does not wait for nodes: the expected call logs end with the
  // stop itself, without a closing list-nodes.
  base::core::Error Stop(const model::cluster::RoleMap& roles, int parallelism = 1) {
    return StopClusterWith(ctx, streams.io.get(), hosts.Factory(), roles, parallelism);
  }
  // The status lines written so far; on a stream that is no terminal the
  // spinner's texts are lines too.
  std::string Out() { return streams.out->str(); }

  base::io::testing::Streams streams;
  FakeHosts hosts;
  // Has no deadline and is never cancelled; tests about an end of the context derive their own
  // from it.
  base::core::ContextPtr ctx = base::core::Context::Background();
};

TEST_F(StartStopTest, StartLinesFollowTheRoleNotTheCount) {
  auto h1 = hosts.Add("h1", {.states = {{"l1", ProcessState::Stopped}}});
  auto h2 = hosts.Add("h2", {.states = {{"l2", ProcessState::Stopped}}});
  auto h3 = hosts.Add("h3", {.states = {{"l3", ProcessState::Stopped}, {"m", ProcessState::Stopped}}});
  ASSERT_FALSE(Start(Roles({{db::dravik::Role::Leaf, {{h1, {"l1"}}, {h2, {"l2"}}, {h3, {"l3"}}}},
                            {db::dravik::Role::Master, {{h3, {"m"}}}}})));
  // Each host has a single leaf, yet its line says "Leaf nodes": the per-host wording goes by the
  // role, and a master is the one written in the singular. The number in brackets counts hosts
  // finished out of the hosts of that role.
  EXPECT_EQ(Out(),
            "Starting Leaf nodes\n"
            "✓ Started Leaf nodes on h1 (1/3)\n"
            "✓ Started Leaf nodes on h2 (2/3)\n"
            "✓ Started Leaf nodes on h3 (3/3)\n"
            "✓ Successfully started Leaf nodes on 3 hosts\n"
            "Waiting for Leaf nodes to accept connections\n"
            "✓ Successfully connected to Leaf nodes\n"
            "Starting Master node\n"
            "✓ Started Master node on h3 (1/1)\n"
            "✓ Successfully started Master node on 1 host\n"
            "Waiting for Master node to accept connections\n"
            "✓ Successfully connected to Master node\n");
  // Leaves before the master; the master's host was already started once.
  EXPECT_THAT(hosts.Calls("h3"), ElementsAre("dravikctl start-node l3",
                                             "list-nodes", "dravikctl start-node m", "list-nodes"));
}

// Covers nodes whose role is not known. They are stopped last, under the name "Unknown", while the
// start texts drop the role name altogether and say just "node" or "nodes".
TEST_F(StartStopTest, UnknownRoleTextsAndStopOrder) {
  auto h1 = hosts.Add("h1", {.states = {{"m", ProcessState::Running}, {"u", ProcessState::Running}}});
  auto h2 = hosts.Add("h2", {.states = {{"a1", ProcessState::Running}, {"l1", ProcessState::Running}}});
  model::cluster::RoleMap roles = Roles({{db::dravik::Role::Master, {{h1, {"m"}}}},
                                         {db::dravik::Role::Aggregator, {{h2, {"a1"}}}},
                                         {db::dravik::Role::Leaf, {{h2, {"l1"}}}},
                                         {db::dravik::Role::Unknown, {{h1, {"u"}}}}});
  ASSERT_FALSE(Stop(roles));
  // Two rules of wording meet here. The heading and closing line count nodes, so one aggregator
  // gives "Aggregator node", while the per-host lines keep the role's plural, "Aggregator nodes on
  // h2", for that same node.
  EXPECT_EQ(Out(),
            "Stopping Master node\n"
            "✓ Stopped Master node on h1 (1/1)\n"
            "✓ Successfully stopped Master node on 1 host\n"
            "✓ Stopped Master node\n"
            "Stopping Aggregator node\n"
            "✓ Stopped Aggregator nodes on h2 (1/1)\n"
            "✓ Successfully stopped Aggregator nodes on 1 host\n"
            "✓ Stopped Aggregator node\n"
            "Stopping Leaf node\n"
            "✓ Stopped Leaf nodes on h2 (1/1)\n"
            "✓ Successfully stopped Leaf nodes on 1 host\n"
            "✓ Stopped Leaf node\n"
            "Stopping Unknown node\n"
            "✓ Stopped Unknown nodes on h1 (1/1)\n"
            "✓ Successfully stopped Unknown nodes on 1 host\n"
            "✓ Stopped Unknown node\n");
  // h2 holds two roles and gets one stop-node for each, aggregator first, so the roles are not
  // merged into a single call per host.
  EXPECT_THAT(hosts.Calls("h2"), ElementsAre("dravikctl stop-node a1", "dravikctl stop-node l1"));

  // Drops the stop's output, so the comparison below sees the start alone.
  streams.out->clear();
  ASSERT_FALSE(Start(Roles({{db::dravik::Role::Unknown, {{h1, {"u"}}}}})));
  EXPECT_EQ(Out(),
            "Starting node\n"
            "✓ Started nodes on h1 (1/1)\n"
            "✓ Successfully started nodes on 1 host\n"
            "Waiting for node to accept connections\n"
            "✓ Successfully connected to node\n");
}

// The systemd road: each node's state and unit state reach the client; a
// permission refusal hands every node of the host to dravikctl.
TEST_F(StartStopTest, SystemdRoad) {
  // The ids are what the caller passes and may be prefixes; calls is the complete log expected on
  // the host, in order.
  struct Case {
    std::string name;
    HostScript script;
    bool start;
    std::vector<std::string> ids;
    std::vector<std::string> calls;
    bool warned;
  };
  // The two IDs differ from the first letter, so the prefixes "aaa" and "bbb" each match one node.
  // One node is stopped and one runs, which makes a mix-up of their states visible in the logged
  // calls.
  const std::map<std::string, ProcessState> states = {{"aaa1", ProcessState::Stopped},
                                                      {"bbb2", ProcessState::Running}};
  // In "start" the prefixes reach systemctl as full IDs, and the last list-nodes is the wait's
  // poll. In "denied" the refusal of aaa1 is enough: bbb2 is not tried through systemd, and one
  // stop-node takes both, including the node already refused. When the states cannot be read,
  // systemd is not tried at all and dravikctl takes over without the warning.
  const std::vector<Case> cases = {
      {"start", {.states = states, .service_active = {{"aaa1", true}}, .systemd = Systemd::kWorks},
       true, {"aaa", "bbb"},
       {"list-nodes", "systemd start aaa1 running=false unit=true --disable-auto-restart",
        "systemd start bbb2 running=true unit=false --disable-auto-restart", "list-nodes"},
       false},
      {"stop", {.states = states, .systemd = Systemd::kWorks}, false, {"aaa1", "bbb2"},
       {"list-nodes", "systemd stop aaa1 running=false unit=false",
        "systemd stop bbb2 running=true unit=false"},
       false},
      {"denied", {.states = states, .systemd = Systemd::kDenied}, false, {"aaa1", "bbb2"},
       {"list-nodes", "systemd stop aaa1 running=false unit=false", "dravikctl stop-node aaa1,bbb2"},
       true},
      {"states unreadable", {.states = states, .systemd = Systemd::kWorks, .list_fails = true}, false,
       {"aaa1"}, {"list-nodes", "dravikctl stop-node aaa1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the host name "h", so each needs its own fake to begin with an empty call
    // log. The streams belong to the fixture and are cleared instead.
    FakeHosts fresh;
    streams.out->clear();
    auto h = fresh.Add("h", c.script);
    model::cluster::RoleMap roles = Roles({{db::dravik::Role::Leaf, {{h, c.ids}}}});
    base::core::Error err = c.start ? StartClusterWith(ctx, streams.io.get(), fresh.Factory(), roles, 1, true, kTick)
                                    : StopClusterWith(ctx, streams.io.get(), fresh.Factory(), roles, 1);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(fresh.Calls("h"), c.calls);
    const std::string warning =
        "WARNING: Failed to stop nodes via plenk-systemd-client. Retrying the operation by "
        "running dravikctl directly.\n";
    if (c.warned) {
      EXPECT_THAT(Out(), HasSubstr(warning));
    } else {
      EXPECT_THAT(Out(), Not(HasSubstr(warning)));
    }
  }
}

// An ID on this road must match exactly one node whose state is known. "ab" fits ab1 and ab2, "zz"
// fits nothing, and "odd" is found but has an unknown state. The fake's own stop-node succeeds, so
// getting an error shows that these cases do not fall back to dravikctl.
TEST_F(StartStopTest, NodeIDsMatchedOnTheSystemdRoad) {
  struct Case {
    std::string id;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"ab", "multiple nodes matched ab2"},
           {"zz", "failed to find a node with node ID zz"},
           {"odd", "failed to check the state of the node with node ID odd"}}) {
    SCOPED_TRACE(c.id);
    FakeHosts fresh;
    auto h = fresh.Add("h", {.states = {{"ab1", ProcessState::Running},
                                        {"ab2", ProcessState::Running},
                                        {"odd", ProcessState::Unknown}},
                             .systemd = Systemd::kWorks});
    base::core::Error err =
        StopClusterWith(ctx, streams.io.get(), fresh.Factory(), Roles({{db::dravik::Role::Leaf, {{h, {c.id}}}}}), 1);
    // Compares the whole message, so adding a host or role prefix to these errors would fail here.
    EXPECT_EQ(err.Message(), c.error);
  }
}

TEST_F(StartStopTest, HostEntryWithoutIDsIsLeftAlone) {
  // API 18 would call for a verbose start, so a start attempted on this host despite its empty
  // list would show in its log.
  auto h = hosts.Add("h", {.states = {{"n", ProcessState::Stopped}}, .api = 18});
  auto other = hosts.Add("other", {.states = {{"o", ProcessState::Stopped}}});
  ASSERT_FALSE(Start(Roles({{db::dravik::Role::Leaf, {{h, {}}, {other, {"o"}}}}})));
  EXPECT_THAT(hosts.Calls("h"), ElementsAre("list-nodes"));  // only the wait's poll
  // The entry without nodes still counts as a host in the summary, although nothing was started on
  // it.
  EXPECT_THAT(Out(), HasSubstr("✓ Successfully started Leaf nodes on 2 hosts\n"));
  ASSERT_FALSE(Stop(Roles({{db::dravik::Role::Leaf, {{h, {}}}}})));  // no node: the role is skipped
}

// A missing client does not fail the stop, since dravikctl does the work. The reason goes to the
// log stream rather than among the status lines.
TEST_F(StartStopTest, MissingClientIsLogged) {
  auto h = hosts.Add("h", {.states = {{"n", ProcessState::Running}}});
  ASSERT_FALSE(Stop(Roles({{db::dravik::Role::Leaf, {{h, {"n"}}}}})));
  EXPECT_THAT(streams.log->str(),
              HasSubstr("Failed to find plenk-systemd-client: unable to lookup path to the file "
                        "\"/usr/bin/plenk-systemd-client\"\n"));
}

// From API 18 the first start on a host is verbose: its first node alone,
// with dravikctl's messages, then the rest in one start-node.
TEST_F(StartStopTest, VerboseFirstStart) {
  // On "old" both nodes share one call. On "new", n1 starts alone and verbosely and n2 follows
  // plainly; n3 belongs to a later role, but the host has had its verbose start by then, so it
  // starts plainly too.
  auto old = hosts.Add("old", {.states = {{"o1", ProcessState::Stopped}, {"o2", ProcessState::Stopped}}});
  auto now = hosts.Add("new", {.states = {{"n1", ProcessState::Stopped}, {"n2", ProcessState::Stopped},
                                          {"n3", ProcessState::Stopped}},
                               .api = 18,
                               .verbose_lines = {"    started n1\n", "    port 3306\n"}});
  ASSERT_FALSE(Start(Roles({{db::dravik::Role::Leaf, {{old, {"o1", "o2"}}, {now, {"n1", "n2"}}}},
                            {db::dravik::Role::Aggregator, {{now, {"n3"}}}}})));
  EXPECT_THAT(hosts.Calls("old"), ElementsAre("dravikctl start-node o1,o2", "list-nodes"));
  EXPECT_THAT(hosts.Calls("new"),
              ElementsAre("dravikctl start-node --verbose-json n1", "dravikctl start-node n2",
                          "list-nodes", "dravikctl start-node n3", "list-nodes"));
  // The messages are printed as they came, with their own indentation and line ends, ahead of the
  // host's result line. That line reads (1/2) although "old" is written first above, so hosts are
  // not taken in the order of this initializer.
  EXPECT_THAT(Out(), HasSubstr("\ndravikctl output:\n    started n1\n    port 3306\n✓ Started Leaf nodes on new (1/2)\n"));
}

// A run that starts its role groups one call at a time shares what it has
// started: only the first group to reach a host starts verbosely there.
TEST_F(StartStopTest, VerboseOnlyForTheFirstGroupOfARunOnEachHost) {
  auto h = hosts.Add(
      "h", {.states = {{"l1", ProcessState::Stopped}, {"a1", ProcessState::Stopped}, {"m1", ProcessState::Stopped}},
            .api = 18,
            .verbose_lines = {"    started\n"}});
  auto other = hosts.Add("other", {.states = {{"a2", ProcessState::Stopped}}, .api = 18});
  // Carries the names of hosts already started verbosely from one call to the next. With a fresh
  // set for each call, a1 and m1 on "h" would be first starts again and would turn verbose.
  std::set<std::string> verbose;
  for (const auto& roles : {Roles({{db::dravik::Role::Leaf, {{h, {"l1"}}}}}),
                            Roles({{db::dravik::Role::Aggregator, {{h, {"a1"}}, {other, {"a2"}}}}}),
                            Roles({{db::dravik::Role::Master, {{h, {"m1"}}}}})}) {
    ASSERT_FALSE(StartClusterWith(ctx, streams.io.get(), hosts.Factory(), roles, 1, false, kTick, &verbose));
  }
  EXPECT_THAT(hosts.Calls("h"),
              ElementsAre("dravikctl start-node --verbose-json l1", "list-nodes", "dravikctl start-node a1",
                          "list-nodes", "dravikctl start-node m1", "list-nodes"));
  // This host is first reached by the second group, so its verbose start happens there: the rule
  // goes by host, not by the run's first group.
  EXPECT_THAT(hosts.Calls("other"), ElementsAre("dravikctl start-node --verbose-json a2", "list-nodes"));
  // std::set iterates in sorted order, so this does not depend on which host was reached first.
  EXPECT_THAT(verbose, ElementsAre("h", "other"));
}

TEST_F(StartStopTest, VerboseOutputOfAFailedStartIsPrinted) {
  auto h = hosts.Add("h", {.states = {{"n1", ProcessState::Stopped}},
                           .api = 18,
                           .start_error = "dravikd exited",
                           .verbose_lines = {"boot failed\n"}});
  base::core::Error err = Start(Roles({{db::dravik::Role::Leaf, {{h, {"n1"}}}}}));
  EXPECT_EQ(err.Message(), "dravikd exited");
  // The output comes before the failure line, where it explains it. There is no line counting
  // hosts started, as none was, and no wait follows.
  EXPECT_EQ(Out(),
            "Starting Leaf node\ndravikctl output:\nboot failed\n✘ Failed to start Leaf node on h (1/1)\n");
}

// A failed host is reported on its line; the other hosts of the role still
// run, later roles do not, and the failed role is not awaited.
TEST_F(StartStopTest, FailedRoleEndsTheStart) {
  auto good = hosts.Add("good", {.states = {{"l1", ProcessState::Stopped}}});
  // Made directly instead of through Add, as the factory turns this name away before any script is
  // looked up.
  auto bad = fleet::system::NewRemoteHost("unreachable", "", "", "", "", std::nullopt);
  auto master = hosts.Add("m", {.states = {{"m", ProcessState::Stopped}}});
  base::core::Error err = Start(Roles(
      {{db::dravik::Role::Leaf, {{good, {"l1"}}, {bad, {"l2"}}}}, {db::dravik::Role::Master, {{master, {"m"}}}}}));
  EXPECT_EQ(err.Message(), "no connection to unreachable");
  // The closing count covers the hosts that succeeded, so one of two is still announced as started
  // although the role failed as a whole.
  EXPECT_EQ(Out(),
            "Starting Leaf nodes\n"
            "✓ Started Leaf nodes on good (1/2)\n"
            "✘ Failed to start Leaf node on unreachable (2/2)\n"
            "✓ Successfully started Leaf nodes on 1 host\n");
  EXPECT_THAT(hosts.Calls("m"), IsEmpty());
  EXPECT_THAT(hosts.Calls("good"), ElementsAre("dravikctl start-node l1"));  // not awaited
}

// Two hosts of one role fail: the error keeps both causes (the failure
// lines name the hosts only), the one as it is when a single host fails.
TEST_F(StartStopTest, EveryFailedHostsCauseIsKept) {
  // With one host at a time, the second failure can only be seen if the run carries on after the
  // first.
  auto first = hosts.Add("h1", {.states = {{"l1", ProcessState::Stopped}}, .start_error = "disk full on h1"});
  auto second = hosts.Add("h2", {.states = {{"l2", ProcessState::Stopped}}, .start_error = "port taken on h2"});
  base::core::Error err = Start(Roles({{db::dravik::Role::Leaf, {{first, {"l1"}}, {second, {"l2"}}}}}));
  ASSERT_TRUE(err) << Out();
  EXPECT_THAT(err.Message(), AllOf(HasSubstr("disk full on h1"), HasSubstr("port taken on h2")));
  // The patterns stop at the opening bracket, so the test does not fix which of the two hosts
  // fails first.
  EXPECT_THAT(
      Out(), AllOf(HasSubstr("✘ Failed to start Leaf node on h1 ("), HasSubstr("✘ Failed to start Leaf node on h2 (")));
}

// An interrupt while one host's start still runs: the hosts done keep their
// lines, the one cut short gets no failure line, and no count of hosts
// started is printed as if the run had completed.
TEST_F(StartStopTest, InterruptPrintsNoFailureOrCountForTheHostsItCut) {
  // The slow host hangs until the cancellation, so the run cannot end by itself. Parallelism is 2
  // below so that the fast host gets its turn even if the slow one is taken up first; otherwise
  // the interrupter would wait forever for its call.
  auto fast = hosts.Add("fast", {.states = {{"l1", ProcessState::Stopped}}});
  auto slow = hosts.Add("slow", {.states = {{"l2", ProcessState::Stopped}}, .start_hangs = true});
  auto [interruptible, interrupt] = base::core::WithCancel(ctx);
  // Waits for the fast host's call before cancelling, so the interrupt falls in the middle of the
  // run. The capture gives the thread its own copy of the cancel function, since older language
  // rules do not let a lambda capture a structured binding.
  std::thread interrupter([&, interrupt = interrupt] {
    while (hosts.Calls("fast").empty()) std::this_thread::sleep_for(kTick);
    interrupt();
  });
  base::core::Error err =
      StartClusterWith(interruptible, streams.io.get(), hosts.Factory(),
                       Roles({{db::dravik::Role::Leaf, {{fast, {"l1"}}, {slow, {"l2"}}}}}), 2, false, kTick);
  // Has to come before the thread object is destroyed: destroying a std::thread that is still
  // joinable ends the program.
  interrupter.join();
  EXPECT_TRUE(err.Is(base::core::ErrCanceled)) << err.Message();
  EXPECT_EQ(Out(),
            "Starting Leaf nodes\n"
            "✓ Started Leaf nodes on fast (1/2)\n");
}

TEST_F(StartStopTest, WaitEndsWithTheContext) {
  auto h = hosts.Add("h", {.states = {{"n1", ProcessState::Stopped}}, .connectable_after = -1});
  auto [timed, cancel] = base::core::WithTimeout(ctx, std::chrono::milliseconds(60));
  base::core::Error err = StartClusterWith(timed, streams.io.get(), hosts.Factory(),
                                           Roles({{db::dravik::Role::Leaf, {{h, {"n1"}}}}}), 1, false, kTick);
  cancel();
  EXPECT_TRUE(err.Is(base::core::ErrDeadlineExceeded)) << err.Message();
  EXPECT_THAT(Out(), HasSubstr("✘ Leaf node did not come online\n"));
  // The log holds one start-node besides the listings, so more than 3 calls means at least three
  // polls. About twelve ticks of 5ms fit into the 60ms, which leaves room for a slow machine.
  EXPECT_GT(hosts.Calls("h").size(), 3u);  // polled until the end
}

TEST_F(StartStopTest, WaitChecksOnlyTheGivenNodes) {
  // Awaited IDs that the listing lacks are not waited for; a listing error
  // ends the wait.
  auto h = hosts.Add("h", {.states = {{"n1", ProcessState::Running}}, .connectable_after = 2});
  auto waited = base::core::Clock::now();
  ASSERT_FALSE(WaitForNodesPredicate(ctx, hosts.Factory(), {{h, {"n1", "gone"}}},
                                     [](const Record& n) { return n.IsConnectable; },
                                     streams.io.get(), kTick));
  // Listings one and two report n1 as unconnectable and the third accepts it. "gone" is in no
  // listing; if it were waited for, this call would not return, as no deadline is given.
  EXPECT_EQ(hosts.Calls("h").size(), 3u);
  // Three listings taking at least three ticks, 15ms, means that the wait pauses before the first
  // listing too, not just between listings.
  EXPECT_GE(base::core::Clock::now() - waited, 3 * kTick);

  auto broken = hosts.Add("broken", {.list_fails = true});
  // The predicate accepts anything, so the error can only come from the listing itself, and it is
  // passed on unchanged.
  EXPECT_EQ(WaitForNodesPredicate(ctx, hosts.Factory(), {{broken, {"x"}}},
                                  [](const Record&) { return true; }, streams.io.get(), kTick)
                .Message(),
            "list-nodes failed on broken");
}

TEST_F(StartStopTest, WaitGivesUpAtItsDeadlineNamingTheNodesLeft) {
  // One host comes online at the second listing, the other never does: the
  // wait ends at its deadline and names only what it still waited for.
  auto ready = hosts.Add("ready", {.states = {{"r1", ProcessState::Running}}, .connectable_after = 1});
  auto stuck = hosts.Add("stuck", {.states = {{"s1", ProcessState::Running}, {"s2", ProcessState::Running}},
                                   .connectable_after = -1});
  auto began = base::core::Clock::now();
  base::core::Error err =
      tests::support::Within(std::chrono::seconds(30), "the wait for nodes with a deadline of 80ms", [&] {
        return WaitForNodesPredicate(
            ctx, hosts.Factory(), {{ready, {"r1"}}, {stuck, {"s1", "s2"}}},
            [](const Record& n) { return n.IsConnectable; }, streams.io.get(), kTick, std::chrono::milliseconds(80));
      });
  // Only what is still missing is named, as node and host; r1 came online in time and is left out.
  EXPECT_EQ(err.Message(), "the nodes did not become ready within 80ms: s1 on stuck, s2 on stuck");
  // The context passed in has no deadline. The wait's own limit is reported as the same kind of
  // error, so callers can test for both in one way.
  EXPECT_TRUE(err.Is(base::core::ErrDeadlineExceeded));
  EXPECT_GE(base::core::Clock::now() - began, std::chrono::milliseconds(80));
  EXPECT_LT(base::core::Clock::now() - began, std::chrono::seconds(5));
  // connectable_after = 1 makes the host ready at its second listing, after which it is not polled
  // again while the wait goes on for the other host.
  EXPECT_EQ(hosts.Calls("ready").size(), 2u);
  EXPECT_GT(hosts.Calls("stuck").size(), 3u);

  // The caller's own end comes back as it is, without the list.
  auto [cancelled, cancel] = base::core::WithCancel(ctx);
  // Cancelled before the wait begins, so the 80ms limit plays no part and the plain context error
  // is expected.
  cancel();
  EXPECT_EQ(WaitForNodesPredicate(cancelled, hosts.Factory(), {{stuck, {"s1"}}},
                                  [](const Record& n) { return n.IsConnectable; }, streams.io.get(),
                                  kTick, std::chrono::milliseconds(80))
                .Message(),
            "context canceled");
}

// The version stamp against a scripted dravikctl: 7.0.5 is left alone, 7.0.6
// and later are written, an empty version resets without asking.
TEST(WriteTraskelVersionToCnf, ByServerVersion) {
  struct Case {
    std::string server;
    std::string version;
    std::string update;  // the update-config call, empty for none
    std::string error;
  };
  // 7.0.5 and 7.0.6 sit on either side of the limit, and 8.1.30-rc1 shows that a suffix is
  // accepted. "whatever" cannot be parsed as a version, so its case passes only because a reset
  // does not depend on the server's version. "7.0" lacks its third part and gives an error instead
  // of a guess.
  const std::vector<Case> cases = {
      {"7.0.5", "8.0.1", "", ""},
      {"7.0.6", "8.0.1",
       "dravikctl --json --yes update-config --dravik-id a,b --key traskel_version --value 8.0.1", ""},
      {"8.1.30-rc1", "8.0.1",
       "dravikctl --json --yes update-config --dravik-id a,b --key traskel_version --value 8.0.1", ""},
      {"whatever", "", "dravikctl --json --yes update-config --dravik-id a,b --key traskel_version --reset", ""},
      {"7.0", "8.0.1", "", "Could not parse Quarnel DB version: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " " + c.version);
    // Tells the calls apart by their last argument: the version query ends in "version", while
    // update-config ends in the value or in --reset. Anything but the query gets an empty JSON
    // object as its answer.
    base::proc::FakeCommander fake([&](const base::proc::FakeCall& call) {
      if (!call.args.empty() && call.args.back() == "version") {
        return base::proc::FakeReply{.out = "{\"version\": \"" + c.server + "\"}"};
      }
      return base::proc::FakeReply{.out = "{}"};
    });
    base::io::testing::Streams streams;
    // Made anew for each case, because a client keeps the version it was told and would carry one
    // case's server over to the next.
    db::dravikctl::client::Client client(fake.Get(), {.BinaryPath = "dravikctl", .Io = streams.io.get()});
    base::core::Error err = WriteTraskelVersionToCnf(base::core::Context::Background(), client, {"a", "b"}, c.version);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(c.error));
    }
    std::vector<std::string> updates;
    for (const auto& line : fake.CommandLines()) {
      if (line.find("update-config") != std::string::npos) updates.push_back(line);
    }
    // Compares the whole list, so a stamp must be a single update-config naming both nodes; one
    // call per node would fail.
    EXPECT_EQ(updates, c.update.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.update});
  }
}

}  // namespace
}  // namespace traskel::ops::start_stop
