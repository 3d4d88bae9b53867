/*
 * Tests the pickers through a real pseudo-terminal, and the two table formatters also directly.
 * The fixture connects the environment's I/O manager to the slave side; `Answer` starts a thread
 * that waits on the other side for the prompt, types a line and waits for its echo, while the
 * test's own thread runs the picker. So `Answer` comes before the picker call, which blocks until
 * it is answered, and `Join` comes after it and before the next `Answer`. The terminal and its
 * transcript are shared by the fixture's tests, and each test reads only what was added since its
 * `SetUp`.
 */
#include "model/iohelper/iohelper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "base/core/stream.h"
#include "base/io/manager.h"
#include "model/cluster/fixed_snapshot_testing.h"
#include "model/config/state.h"
#include "tests/support/ssh_hosts.h"

namespace traskel::model::iohelper {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

using cluster::testing::FixedSnapshot;

// One pseudo-terminal for the whole process: its reader lives as long as
// the process does.
struct Pty {
  int slave = -1;
  // Wraps the master side, where answers are typed and output is collected.
  tests::support::Terminal* terminal = nullptr;
};
// Built once, on the first call, and never deleted, so no destructor runs while the process exits.
Pty& ThePty() {
  static Pty* pty = [] {
    auto* p = new Pty;
    int master = -1;
    if (::openpty(&master, &p->slave, nullptr, nullptr, nullptr) != 0) std::abort();
    p->terminal = new tests::support::Terminal(master);
    return p;
  }();
  return *pty;
}

// An environment whose I/O manager talks to a pseudo-terminal, typed into
// and read from its other side.
class PickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Pty& pty = ThePty();
    terminal_ = pty.terminal;
    // `start_` is still 0 here, so this measures the whole shared transcript; what earlier tests
    // left lies before that offset.
    start_ = Transcript().size();
    auto tty_in = std::make_shared<base::core::FdReader>(pty.slave);
    auto tty_out = std::make_shared<base::core::FdWriter>(pty.slave);
    // The third stream is a string buffer, so what is written to it does not show in the
    // transcript.
    env_.Io = std::shared_ptr<base::io::Manager>(
        base::io::NewManager(tty_in, tty_out, std::make_shared<base::core::StringWriter>()));
    auto state = std::make_shared<config::StateManager>();
    env_.State = state;
    auto snapshot = std::make_unique<FixedSnapshot>();
    // The raw pointer is taken before ownership moves to `env_`; tests change the nodes and the
    // error through it.
    snapshot_ = snapshot.get();
    env_.Snapshot = std::move(snapshot);
  }

  // What this test's pickers wrote to the terminal.
  std::string Transcript() const { return terminal_->Transcript().substr(start_); }

  // Replaces the whole host list, whatever it held, so a test can call it again to go from several
  // hosts to one or none.
  void SetHosts(std::vector<fleet::system::HostPtr> hosts) {
    ASSERT_FALSE(env_.State->Transaction([&](const auto&) { return hosts; }));
  }
  static fleet::system::HostPtr Remote(const std::string& name) {
    return fleet::system::NewRemoteHost(name, "", "", "", "", fleet::system::Credentials{22, "", name, ""});
  }
  // State and version are the same for each node; the arguments are the four sort keys of the node
  // table.
  static cluster::Node MakeNode(const std::string& id, db::dravik::Role role, const std::string& host, int64_t port) {
    cluster::Node n;
    n.DravikID = id;
    n.Role = role;
    n.Port = port;
    n.ProcessState = db::dravik::ProcessState::Running;
    n.Version = "8.1.30";
    n.Host = Remote(host);
    return n;
  }

  // What a test typed and nobody read is gone before the next test reads.
  void TearDown() override {
    // The thread must end before the flush, else it could still type a line that the next test
    // would read.
    Join();
    ::tcflush(ThePty().slave, TCIFLUSH);
  }

  // Types `answers` once the prompt `question` shows, one line each. An
  // answer is given once the terminal's echo of it is in the transcript,
  // else it would show in the next test's.
  void Answer(const std::string& question, const std::vector<std::string>& answers) {
    // The question and answers are captured by value, as the caller's temporaries are gone while
    // the thread still runs.
    answerer_ = std::thread([this, question, answers] {
      for (const std::string& a : answers) {
        // Without the prompt an answer that no picker takes ends the wait.
        bool asked = terminal_->Expect(question + ": ", 5s);
        const std::string line = asked ? a : "no-prompt-seen";
        terminal_->Type(line + "\n");
        // The terminal echoes a newline as carriage return and newline, hence the `\r\n`.
        EXPECT_TRUE(terminal_->Expect(line + "\r\n", 5s)) << "no echo of the answer " << line << " within 5 s";
      }
    });
  }
  // Does nothing when no thread is running. `TearDown` calls it too, so a test that an ASSERT ends
  // early does not destroy a joinable thread, which would terminate the process.
  void Join() {
    if (answerer_.joinable()) answerer_.join();
  }

  tests::support::Terminal* terminal_ = nullptr;
  // Offset in the shared transcript at which this test's output begins.
  size_t start_ = 0;
  env::Env env_;
  // Not owned: `env_.Snapshot` holds the object.
  FixedSnapshot* snapshot_ = nullptr;
  // Must be joined before `Answer` assigns a new thread to it.
  std::thread answerer_;
};

// No `Answer` is started, so a picker that asked would find nothing typed.
TEST_F(PickerTest, OneHostIsTakenWithoutAsking) {
  SetHosts({Remote("solo")});
  auto many = SelectHosts(env_);
  ASSERT_TRUE(many.ok());
  ASSERT_EQ(many->size(), 1u);
  auto one = SelectHost(env_);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ((*one)->Hostname(), "solo");
  // Output reaches the transcript by way of the terminal's reader, so stray text gets a moment to
  // arrive before the transcript is expected to be empty.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Transcript(), "");

  SetHosts({});
  auto none = SelectHost(env_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no hosts available");
}

TEST_F(PickerTest, HostTableAndAnswers) {
  SetHosts({Remote("a"), fleet::system::NewLocalHost("b", "", "", "", ""), Remote("c")});
  struct Case {
    bool multiple;
    std::vector<std::string> typed;
    std::vector<std::string> want;  // host names; empty: an error
    // Text expected in the transcript, up to the repeated prompt; the pick itself still succeeds
    // with the last answer.
    std::string err;
  };
  // With three hosts, 4 is the row for all hosts when several may be picked and out of range when
  // one is wanted. `+3` counts as 3 because the number may carry a sign.
  const std::vector<Case> cases = {
      {true, {"2"}, {"b"}, ""},
      {true, {"", "4"}, {"a", "b", "c"}, ""},  // an empty answer asks again
      {false, {"+3"}, {"c"}, ""},
      // An answer that is no choice is told and asked again.
      {false, {"4", "1"}, {"a"}, "invalid index 4\r\nSelect host: "},
      {true, {"0", "3"}, {"c"}, "invalid index 0\r\nSelect host(s): "},
      {false, {"0", "2"}, {"b"}, "invalid index 0\r\nSelect host: "},
      {true, {"abc", "1"}, {"a"},
       "invalid input abc: strconv.Atoi: parsing \"abc\": invalid syntax\r\nSelect host(s): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.typed) + (c.multiple ? " many" : " one"));
    // Started first, since the picker below blocks until a line is typed.
    Answer(c.multiple ? "Select host(s)" : "Select host", c.typed);
    std::vector<std::string> got;
    base::core::Error err;
    if (c.multiple) {
      auto hosts = SelectHosts(env_);
      if (hosts.ok()) {
        for (const auto& h : *hosts) got.push_back(h->Hostname());
      } else {
        err = hosts.error();
      }
    } else {
      auto host = SelectHost(env_);
      if (host.ok()) got.push_back((*host)->Hostname()); else err = host.error();
    }
    Join();
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(err) << err.Message();
    // The transcript grows from case to case; the repeated prompt in the expected text tells the
    // two "invalid index 0" cases apart.
    if (!c.err.empty()) EXPECT_THAT(Transcript(), HasSubstr(c.err));
  }
  if (HasFailure()) fprintf(stderr, "%s\n", Transcript().c_str());
  EXPECT_THAT(Transcript(), HasSubstr("| Index | Hostname | Local Host |"));
  EXPECT_THAT(Transcript(), HasSubstr("| 2     | b        | Yes        |"));
  EXPECT_THAT(Transcript(), HasSubstr("| 4     | All Hosts |"));
}

// "All Hosts" is the widest cell of its column, so it sets the width to which the host names are
// padded.
TEST(HostSelectionTest, Rendering) {
  HostSelection table;
  table.Hosts = {fleet::system::NewRemoteHost("db1", "", "", "", "", std::nullopt),
                 fleet::system::NewLocalHost("here", "", "", "", "")};
  table.Multiple = true;
  EXPECT_EQ(*table.Format(base::io::output::TextFormat),
            "+-------+-----------+------------+\n"
            "| Index | Hostname  | Local Host |\n"
            "+-------+-----------+------------+\n"
            "| 1     | db1       | No         |\n"
            "| 2     | here      | Yes        |\n"
            "| 3     | All Hosts |            |\n"
            "+-------+-----------+------------+\n");
  EXPECT_TRUE(table.Format(base::io::output::JSONFormat).error().Is(base::io::output::ErrUnsupportedFormat));
}

// The snapshot lists leaf b, master z, leaf a on 3307 and leaf a on 3306. Role comes first, then
// host, then port, so the table shows z, a 3306, a 3307, b, and the answer 2 gives the leaf on
// 3306.
TEST_F(PickerTest, NodesInDisplayOrder) {
  snapshot_->nodes = {MakeNode("LEAFB0000000000000000000", db::dravik::Role::Leaf, "b", 3306),
                      MakeNode("MASTERZ00000000000000000", db::dravik::Role::Master, "z", 3306),
                      MakeNode("LEAFA3307000000000000000", db::dravik::Role::Leaf, "a", 3307),
                      MakeNode("LEAFA3306000000000000000", db::dravik::Role::Leaf, "a", 3306)};
  Answer("Select an option", {"2"});
  auto picked = SelectNodes(nullptr, env_);
  Join();
  ASSERT_TRUE(picked.ok()) << picked.error().Message();
  ASSERT_EQ(picked->size(), 1u);
  EXPECT_EQ((*picked)[0].DravikID, "LEAFA3306000000000000000");
  std::string table = Transcript();
  // The table shows shortened IDs, so the search uses prefixes that fit in them; growing positions
  // mean the rows are in order.
  size_t m = table.find("MASTERZ"), a6 = table.find("LEAFA3306"), a7 = table.find("LEAFA3307"),
         b = table.find("LEAFB");
  EXPECT_TRUE(m < a6 && a6 < a7 && a7 < b) << table;
  EXPECT_THAT(table, HasSubstr("| 5     | All Nodes  |"));
  EXPECT_THAT(table, HasSubstr("| Index | Dravik ID  | Host |  Role  | Port | Process State | Version |"));
  EXPECT_THAT(table, HasSubstr("| 1     | MASTERZ000 | z    | Master | 3306 | Running       | 8.1.30  |"));

  // Row 5 is one past the four nodes and returns them all, in printed order and not in the
  // snapshot's.
  Answer("Select an option", {"5"});
  auto all = SelectNodes(nullptr, env_);
  Join();
  ASSERT_TRUE(all.ok());
  std::vector<std::string> ids;
  for (const auto& n : *all) ids.push_back(n.DravikID.substr(0, 9));
  EXPECT_THAT(ids, ElementsAre("MASTERZ00", "LEAFA3306", "LEAFA3307", "LEAFB0000"));

  // `-1` parses as a number and fails the range check, while `abc` fails to parse. The second
  // answer, 1, ends each pick on the master in the first row.
  for (const auto& [typed, told] : std::vector<std::pair<std::string, std::string>>{
           {"6", "invalid index 6\r\n"}, {"abc", "invalid input abc\r\n"}, {"-1", "invalid index -1\r\n"}}) {
    Answer("Select an option", {typed, "1"});
    auto asked_again = SelectNodes(nullptr, env_);
    Join();
    ASSERT_TRUE(asked_again.ok()) << asked_again.error().Message();
    EXPECT_EQ((*asked_again)[0].DravikID.substr(0, 7), "MASTERZ");
    EXPECT_THAT(Transcript(), HasSubstr(told + "Select an option: "));
  }
}

// Under --yes nobody picks: the pickers refuse before printing anything,
// and one host or node is still taken without asking.
TEST_F(PickerTest, WithoutInteractionTheyRefuseBeforeTheTable) {
  env_.Io->SetInteractive(false);
  SetHosts({Remote("a"), Remote("b")});
  auto hosts = SelectHosts(env_);
  ASSERT_FALSE(hosts.ok());
  EXPECT_EQ(hosts.error().Message(), "--host or --all is required");
  SetHosts({Remote("solo")});
  // The single host is returned before interaction is checked, so this pick succeeds without a
  // prompt.
  ASSERT_TRUE(SelectHost(env_).ok());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Transcript(), "");
}

TEST_F(PickerTest, NodeByRole) {
  snapshot_->nodes = {MakeNode("M000000000000", db::dravik::Role::Master, "h1", 3306),
                      MakeNode("L100000000000", db::dravik::Role::Leaf, "h2", 3306),
                      MakeNode("L200000000000", db::dravik::Role::Leaf, "h1", 3307)};
  // No node has this role, so the filtered list is empty and the error comes before any table.
  auto aggregator = SelectNodeByRole(nullptr, env_, db::dravik::Role::Aggregator);
  ASSERT_FALSE(aggregator.ok());
  EXPECT_EQ(aggregator.error().Message(), "no suitable nodes found");

  // The filter leaves one node, which is taken without a question even though the cluster has
  // three.
  auto master = SelectNodeByRole(nullptr, env_, db::dravik::Role::Master);
  ASSERT_TRUE(master.ok());
  EXPECT_EQ(master->DravikID, "M000000000000");

  // Two leaves are left. The one on h1 is listed second but printed first, so the answer 1 gives
  // L2.
  Answer("Select an option", {"1"});
  auto leaf = SelectNodeByRole(nullptr, env_, db::dravik::Role::Leaf);
  Join();
  ASSERT_TRUE(leaf.ok());
  EXPECT_EQ(leaf->DravikID, "L200000000000") << "h1 sorts before h2";
  EXPECT_THAT(Transcript(), ::testing::Not(HasSubstr("All Nodes")));

  // Without a row for all nodes, 3 is already past the two leaves and is asked again; 2 then gives
  // the leaf on h2.
  Answer("Select an option", {"3", "2"});
  auto past = SelectNodeByRole(nullptr, env_, db::dravik::Role::Leaf);
  Join();
  ASSERT_TRUE(past.ok());
  EXPECT_EQ(past->DravikID, "L100000000000");
  EXPECT_THAT(Transcript(), HasSubstr("invalid index 3"));
}

TEST_F(PickerTest, ListingErrorsAndEmptyClusters) {
  // A node is present together with the error, which shows that a failed listing wins over a
  // single candidate.
  snapshot_->nodes = {MakeNode("M000000000000", db::dravik::Role::Master, "h1", 3306)};
  snapshot_->err = base::core::MakeError("failed to list nodes on host h2: boom");
  auto nodes = SelectNodes(nullptr, env_);
  ASSERT_FALSE(nodes.ok());
  EXPECT_EQ(nodes.error().Message(),
            "Failed to list nodes on all hosts: failed to list nodes on host h2: boom");
  auto by_role = SelectNodeByRole(nullptr, env_, db::dravik::Role::Master);
  ASSERT_FALSE(by_role.ok());
  // Both pickers list through the same helper, so the wrapped message is identical.
  EXPECT_EQ(by_role.error().Message(), nodes.error().Message());

  // With the error cleared, the same single node is returned without asking.
  snapshot_->err = {};
  auto one = SelectNodes(nullptr, env_);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->size(), 1u);
  snapshot_->nodes.clear();
  auto none = SelectNodes(nullptr, env_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no nodes available");
  EXPECT_EQ(Transcript(), "") << "nothing printed, nothing asked";
}

TEST(NodeSelectionTest, EmptyAndOtherFormats) {
  NodeSelection empty;
  empty.Nodes = std::make_shared<std::vector<cluster::Node>>();
  // The empty list is handled before the format is checked, so even JSON gives an empty string and
  // no error.
  EXPECT_EQ(*empty.Format(base::io::output::JSONFormat), "");
  EXPECT_EQ(*empty.Format(base::io::output::TextFormat), "");

  // Other formats still put the list into display order.
  NodeSelection two;
  cluster::Node leaf, master;
  leaf.DravikID = "L";
  leaf.Role = db::dravik::Role::Leaf;
  master.DravikID = "M";
  master.Role = db::dravik::Role::Master;
  // Neither node has a host or a differing port, and by ID "L" would come before "M"; the master
  // in front therefore shows that role outranks ID.
  two.Nodes = std::make_shared<std::vector<cluster::Node>>(std::vector<cluster::Node>{leaf, master});
  EXPECT_TRUE(two.Format(base::io::output::JSONFormat).error().Is(base::io::output::ErrUnsupportedFormat));
  EXPECT_EQ((*two.Nodes)[0].DravikID, "M");
}

}  // namespace
}  // namespace traskel::model::iohelper
