/*
 * Exercises the separate steps of the move to redundancy 2: flag refusals, leaf checks, splitting
 * and sorting, the choice of leaves to move, the plan text and the precheck verdict. No cluster is
 * needed, because the leaves are plain records built in memory whose default figures pass the
 * memory and disk checks, so a test spoils only the figure it is about. Steps that depend on hosts
 * also take a node map made from the same leaves, and the step that can print gets a manager
 * writing to strings. Messages are mostly compared as whole strings, so a change of wording in the
 * tool has to be repeated here.
 */
#include "programs/admin/topology/enable_high_availability.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "base/core/stream.h"
#include "base/io/manager.h"
#include "fleet/system/host.h"

namespace traskel::programs::admin::topology {
namespace {

using model::queries::MVNode;
using ::testing::HasSubstr;

// An online leaf at ip:port with enough memory and disk free.
MVNode Leaf(const std::string& id, const std::string& ip, int64_t port) {
  // Memory is given as the amount used and disk as the amount available, so a test makes a leaf
  // fail by raising the first or lowering the second. The defaults leave 900 of 1000 MB free in
  // both.
  MVNode leaf;
  leaf.ID = id;
  leaf.IPAddr = ip;
  leaf.Port = port;
  leaf.State = "online";
  leaf.MaxTableMemoryMB = 1000;
  leaf.TableMemoryUsedMB = 100;
  leaf.TotalDataDiskMB = 1000;
  leaf.AvailableDataDiskMB = 900;
  return leaf;
}

// Each leaf's node on the registered host `hosts[i]`.
LeafNodes NodesOn(const std::vector<MVNode>& leaves, const std::vector<std::string>& hosts) {
  LeafNodes nodes;
  // `hosts` is indexed without a bounds check and so needs at least one entry per leaf. Repeating
  // a name puts several leaves on one host.
  for (size_t i = 0; i < leaves.size(); ++i) {
    model::cluster::Node node;
    // The prefix makes this ID differ from the node ID that keys the map, so a lookup with the
    // wrong one of the two finds nothing.
    node.DravikID = "D" + leaves[i].ID;
    node.NodeID = leaves[i].ID;
    node.Host = fleet::system::NewLocalHost(hosts[i], "", "", "", "");
    nodes.emplace(leaves[i].ID, node);
  }
  return nodes;
}

// Reduces the records to ip:port strings, so that one comparison covers both which leaves came
// back and in what order.
std::vector<std::string> Addresses(const std::vector<MVNode>& leaves) {
  std::vector<std::string> out;
  for (const MVNode& leaf : leaves) out.push_back(leaf.IPAddr + ":" + std::to_string(leaf.Port));
  return out;
}

// The order of the members matters: they are initialized as declared, and the initializer of `io`
// passes `out` and `log` to the manager, so both must exist by then. The reader is empty, so a
// prompt would find no answer.
struct Captured {
  std::shared_ptr<base::core::StringWriter> out = std::make_shared<base::core::StringWriter>();
  std::shared_ptr<base::core::StringWriter> log = std::make_shared<base::core::StringWriter>();
  std::unique_ptr<base::io::Manager> io = [this] {
    auto m = base::io::NewManager(std::make_shared<base::core::StringReader>(""), out, log);
    m->SetDisableSpinner(true);
    return m;
  }();
};

TEST(EnableHighAvailabilityFlags, PrecheckRefusesTheSkips) {
  struct Case {
    bool precheck, skip_disk, skip_colocate;
    std::string error;  // empty: accepted
  };
  // The second row shows that the skips are accepted, even together, as long as the precheck is
  // not asked for.
  const std::vector<Case> cases = {
      {true, false, false, ""},
      {false, true, true, ""},
      {true, true, false, "enable-high-availability: --precheck-only and --skip-disk-check may not be used together"},
      {true, false, true,
       "enable-high-availability: --precheck-only and --skip-colocate-check may not be used together"},
      // The co-location refusal is reported first.
      {true, true, true,
       "enable-high-availability: --precheck-only and --skip-colocate-check may not be used together"},
  };
  for (const Case& c : cases) {
    EnableHighAvailabilityOptions o;
    o.PreCheckOnly = c.precheck;
    o.SkipDiskCheck = c.skip_disk;
    o.SkipColocateCheck = c.skip_colocate;
    base::core::Error err = CheckEnableHighAvailabilityFlags(o);
    // An error that tests false means success and is compared as the empty string, which is why
    // accepted rows leave `error` empty.
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.precheck << c.skip_disk << c.skip_colocate;
  }
}

TEST(EnableHighAvailabilityChecks, MemoryNeedsHalfOfTheTableMemoryFree) {
  struct Case {
    std::string name;
    int64_t used, max;
    std::string error;
  };
  const std::string over =
      "Leaf 10.0.0.2:3306 is using more than 50% of its configured maximum table memory. Each leaf must "
      "have at least 50% of its memory free in order to enable high availability";
  // The limit includes the half itself: 500 of 1000 MB used passes and 501 fails. A figure of -1
  // counts as unknown and gives a different error from a shortage, naming the figure that could
  // not be read.
  const std::vector<Case> cases = {
      {"exactly half", 500, 1000, ""},
      {"one megabyte more", 501, 1000, over},
      {"used unknown", -1, 1000, "failed to get TABLE_MEMORY_USED_MB for 10.0.0.2:3306"},
      {"maximum unknown", 10, -1, "failed to get MAX_TABLE_MEMORY_MB for 10.0.0.2:3306"},
  };
  for (const Case& c : cases) {
    MVNode bad = Leaf("2", "10.0.0.2", 3306);
    bad.TableMemoryUsedMB = c.used;
    bad.MaxTableMemoryMB = c.max;
    // A leaf that is not online is never looked at, whatever it reports.
    MVNode offline = Leaf("1", "10.0.0.1", 3306);
    offline.State = "offline";
    offline.TableMemoryUsedMB = -1;
    base::core::Error err = MemoryCheck({offline, bad, Leaf("3", "10.0.0.3", 3306)});
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.name;
  }
}

TEST(EnableHighAvailabilityChecks, DiskListsEveryLeafShortOfSpace) {
  MVNode half = Leaf("1", "10.0.0.1", 3306);
  half.AvailableDataDiskMB = 500;  // exactly half free passes
  MVNode short1 = Leaf("2", "10.0.0.2", 3306);
  // One megabyte under half of the 1000 MB total, the smallest shortage that must be reported.
  short1.AvailableDataDiskMB = 499;
  MVNode short2 = Leaf("3", "10.0.0.3", 3307);
  short2.AvailableDataDiskMB = 0;
  MVNode offline = Leaf("4", "10.0.0.4", 3306);
  offline.State = "detached";
  // An unknown total would end the check with an error if this leaf were read, so the results
  // below also prove that detached leaves are skipped.
  offline.TotalDataDiskMB = -1;

  EXPECT_FALSE(DiskCheck({half, offline}));
  // The skipped leaf stands between the two short ones, so the list in the message must carry on
  // past it and keep input order.
  base::core::Error err = DiskCheck({half, short1, offline, short2});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "The following leaves have less than 50% of their disk space free: 10.0.0.2:3306, 10.0.0.3:3307."
            "\n\nEach leaf will use twice as much disk space after upgrading to high availability. Re-run the "
            "command with the --skip-disk-check flag to skip this check if you are sure that each leaf node "
            "has enough space.");

  // An unknown figure ends the check at once, before the shortages are told.
  MVNode unknown = Leaf("5", "10.0.0.5", 3306);
  unknown.TotalDataDiskMB = -1;
  err = DiskCheck({short1, unknown});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to get TOTAL_DATA_DISK_MB for 10.0.0.5:3306");
  // With both figures unknown, the available space is the one reported, which fixes the order in
  // which the two are examined.
  unknown.AvailableDataDiskMB = -1;
  EXPECT_EQ(DiskCheck({unknown}).Message(), "failed to get AVAILABLE_DATA_DISK_MB for 10.0.0.5:3306");
}

TEST(EnableHighAvailabilityChecks, ColocationCountsRegisteredHostsNotAddresses) {
  // The server reports every leaf at its own address; the hosts that run
  // them decide.
  std::vector<MVNode> leaves = {Leaf("1", "a1", 1), Leaf("2", "a2", 2), Leaf("3", "a3", 3), Leaf("4", "a4", 4)};
  // Two of four leaves per host is exactly half, and only more than half is refused.
  EXPECT_FALSE(ColocateCheck(leaves, NodesOn(leaves, {"h1", "h2", "h1", "h2"})));  // exactly half each

  leaves.pop_back();
  // Now h2 runs two of three leaves, which is more than half. The addresses a1, a2 and a3 are all
  // different, so counting by address would find no crowded host and miss the error.
  base::core::Error err = ColocateCheck(leaves, NodesOn(leaves, {"h2", "h1", "h2"}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "Host h2 has more than half of the total number of leaves, so co-located leaves will have to be "
            "paired.\n\nThis means that this host would become a single point of failure. If you are running "
            "a test cluster and want to proceed with pairing co-located leaves, re-run the command with the "
            "--skip-colocate-check flag to skip this check.");
}

TEST(EnableHighAvailabilityChecks, WhichChecksRun) {
  // Three leaves on one host, one short of memory and one of disk: every
  // check fails when it runs.
  std::vector<MVNode> leaves = {Leaf("1", "a", 1), Leaf("2", "a", 2), Leaf("3", "a", 3)};
  // 900 of 1000 MB used fails the memory check. The next leaf has only 10 of 1000 MB of disk free,
  // and all three share h1, so the failures do not depend on each other.
  leaves[0].TableMemoryUsedMB = 900;
  leaves[1].AvailableDataDiskMB = 10;
  const LeafNodes nodes = NodesOn(leaves, {"h1", "h1", "h1"});
  struct Case {
    std::string name;
    bool precheck, skip_disk, skip_colocate, load_balanced;
    std::vector<std::string> checks;  // the first word of each failure, in order
  };
  // The last two rows differ only in the precheck: load balancing alone drops the co-location
  // check, and the precheck brings it back.
  const std::vector<Case> cases = {
      {"paired", false, false, false, false, {"Leaf", "The", "Host"}},
      {"--skip-disk-check", false, true, false, false, {"Leaf", "Host"}},
      {"--skip-colocate-check", false, false, true, false, {"Leaf", "The"}},
      {"load-balanced", false, false, false, true, {"Leaf", "The"}},
      {"load-balanced precheck", true, false, false, true, {"Leaf", "The", "Host"}},
  };
  for (const Case& c : cases) {
    EnableHighAvailabilityOptions o;
    o.PreCheckOnly = c.precheck;
    o.SkipDiskCheck = c.skip_disk;
    o.SkipColocateCheck = c.skip_colocate;
    // The list starts with an entry to show that failures are appended after what is already
    // there, and that the returned count covers failed checks, not messages.
    std::vector<std::string> messages = {"earlier note"};
    int failed = RunLeafChecks(leaves, nodes, o, c.load_balanced, messages);
    EXPECT_EQ(failed, static_cast<int>(c.checks.size())) << c.name;
    std::vector<std::string> words;
    // Starts at 1 to pass over the earlier note. The first word is enough to tell the checks
    // apart: "Leaf" opens the memory message, "The" the disk message and "Host" the co-location
    // message.
    for (size_t i = 1; i < messages.size(); ++i) words.push_back(messages[i].substr(0, messages[i].find(' ')));
    EXPECT_EQ(messages[0], "earlier note");
    EXPECT_EQ(words, c.checks) << c.name;
  }
}

TEST(EnableHighAvailabilityLeaves, PartitionKeepsInputOrder) {
  MVNode detached = Leaf("2", "b", 1);
  detached.State = "detached";
  MVNode offline = Leaf("4", "d", 1);
  offline.State = "Online";  // only the exact text counts
  auto [online, rest] = PartitionLeaves({Leaf("1", "a", 1), detached, Leaf("3", "c", 1), offline},
                                        [](const MVNode& l) { return l.State == "online"; });
  EXPECT_EQ(Addresses(online), (std::vector<std::string>{"a:1", "c:1"}));
  EXPECT_EQ(Addresses(rest), (std::vector<std::string>{"b:1", "d:1"}));
}

TEST(EnableHighAvailabilityLeaves, SortedByNumericID) {
  // Sorting as text would give 10, 100, 9, x. Read as numbers, x counts as 0 and comes first,
  // followed by 9, 10 and 100.
  std::vector<MVNode> leaves = {Leaf("10", "a", 1), Leaf("9", "b", 1), Leaf("x", "c", 1), Leaf("100", "d", 1)};
  SortLeavesByID(leaves);
  EXPECT_EQ(Addresses(leaves), (std::vector<std::string>{"c:1", "b:1", "a:1", "d:1"}));
}

TEST(EnableHighAvailabilityLeaves, PairedModeMovesTheLaterLeafOfEachPair) {
  // Leaves 1 and 2 on host A, 3 and 4 on host B: pairs (1, 3) and (2, 4).
  std::vector<MVNode> leaves = {Leaf("1", "10.0.0.1", 3306), Leaf("2", "10.0.0.1", 3307),
                                Leaf("3", "10.0.0.2", 3306), Leaf("4", "10.0.0.2", 3307)};
  Captured c;
  auto moving = GetLeavesToRemove(leaves, NodesOn(leaves, {"A", "A", "B", "B"}), false, *c.io);
  ASSERT_TRUE(moving.ok()) << moving.error().Message();
  // The records come back with the server's addresses, in removal order.
  EXPECT_EQ(Addresses(*moving), (std::vector<std::string>{"10.0.0.2:3306", "10.0.0.2:3307"}));
  // Pairing prints nothing, in contrast to the single-host warning of the load-balanced mode.
  EXPECT_EQ(c.out->str(), "");
}

TEST(EnableHighAvailabilityLeaves, LoadBalancedModeMovesWholeHosts) {
  struct Case {
    std::string name;
    std::vector<std::string> hosts;
    std::vector<std::string> moving;  // ports
    std::string warning;
    std::string error;
  };
  const std::string warning =
      "WARNING: it's unsafe to have only one host for the high-availability load-balance mode. If host "
      "fails all the data will be lost\n\n";
  // With a single host the leaves themselves are divided: 1 and 2 of the five move and three stay.
  // With two hosts a host moves as a whole, so B's only leaf goes and A keeps three. Five against
  // one is refused.
  const std::vector<Case> cases = {
      {"one host of five", {"A", "A", "A", "A", "A"}, {"1", "2"}, warning, ""},
      {"three and one", {"A", "A", "A", "B"}, {"4"}, "", ""},
      {"five and one",
       {"A", "A", "A", "A", "A", "B"},
       {},
       "",
       "Failed to divide the leaf nodes in two availability groups in a way that all leaf nodes of a host are in "
       "the same availability group and one availability group is less than twice the size of the other "
       "availability group."},
  };
  for (const Case& c : cases) {
    std::vector<MVNode> leaves;
    for (size_t i = 0; i < c.hosts.size(); ++i) {
      // IDs and ports both count up from 1, so a port identifies its leaf and the list is already
      // in the ID order that the selection requires. The address is the same for all, leaving the
      // host map as the only thing that separates them.
      leaves.push_back(Leaf(std::to_string(i + 1), "ip", static_cast<int64_t>(i + 1)));
    }
    // A new capture for each row keeps the warning of one case out of the output of the next.
    Captured out;
    auto moving = GetLeavesToRemove(leaves, NodesOn(leaves, c.hosts), true, *out.io);
    // Compared before the error branch, so the refused division is also shown to print no warning.
    EXPECT_EQ(out.out->str(), c.warning) << c.name;
    if (!c.error.empty()) {
      ASSERT_FALSE(moving.ok()) << c.name;
      EXPECT_EQ(moving.error().Message(), c.error);
      // A failed result holds no leaves, so the row must end before the dereference below.
      continue;
    }
    ASSERT_TRUE(moving.ok()) << c.name << ": " << moving.error().Message();
    std::vector<std::string> ports;
    for (const MVNode& leaf : *moving) ports.push_back(std::to_string(leaf.Port));
    EXPECT_EQ(ports, c.moving) << c.name;
  }
}

TEST(EnableHighAvailabilityPlan, SectionsForLeavesAndDatabases) {
  std::vector<MVNode> moving = {Leaf("3", "h2", 3306), Leaf("4", "h2", 3307)};
  // Each moving leaf appears twice, under removal and under adding back, in the same order. The
  // quote inside the second database name must come out escaped with a backslash.
  EXPECT_EQ(EnableHighAvailabilityCommitMessage(moving, {"db1", "we\"ird"}),
            "Traskel will perform the following actions to upgrade the cluster to redundancy 2\n"
            "  · Configure the cluster to enable redundancy\n"
            "\n"
            "  · Remove leaf nodes that need to be re-assigned to availability group 2\n"
            "    - remove leaf node h2:3306\n"
            "    - remove leaf node h2:3307\n"
            "\n"
            "  · Add back existing leaf nodes and reassign them to availability group 2\n"
            "    - add leaf node h2:3306 into availability group 2\n"
            "    - add leaf node h2:3307 into availability group 2\n"
            "\n"
            "  · Restore redundancy on each database\n"
            "    - Restore redundancy on database \"db1\"\n"
            "    - Restore redundancy on database \"we\\\"ird\"\n"
            "\n"
            "Would you like to continue?");
  // Without distributed databases there is no restore section.
  EXPECT_EQ(EnableHighAvailabilityCommitMessage({}, {}),
            "Traskel will perform the following actions to upgrade the cluster to redundancy 2\n"
            "  · Configure the cluster to enable redundancy\n"
            "\n"
            "Would you like to continue?");
}

TEST(EnableHighAvailabilityPlan, PrecheckVerdict) {
  struct Case {
    std::vector<std::string> messages;
    int failed;
    std::string status, info;
  };
  // The status follows the count of failed checks, not the number of messages: "odd" and "memory"
  // are two messages but one failure, so the result stays WARN, while two failures give FAIL. The
  // messages are joined by newlines, and an empty list gives a fixed text.
  const std::vector<Case> cases = {
      {{}, 0, "PASS", "You can safely enable HA"},
      {{"odd"}, 0, "WARN", "odd"},  // the parity note alone is no failed check
      {{"memory"}, 1, "WARN", "memory"},
      {{"odd", "memory"}, 1, "WARN", "odd\nmemory"},
      {{"memory", "disk"}, 2, "FAIL", "memory\ndisk"},
      {{"odd", "memory", "disk", "colocate"}, 3, "FAIL", "odd\nmemory\ndisk\ncolocate"},
  };
  for (const Case& c : cases) {
    auto verdict = PrecheckVerdict(c.messages, c.failed);
    EXPECT_EQ(verdict.Status, c.status) << c.info;
    EXPECT_EQ(verdict.DetailedInfo, c.info);
  }
}

}  // namespace
}  // namespace traskel::programs::admin::topology
