/*
 * Checks the rendered output of node, topology and small general records, mostly by comparing
 * whole strings. Records are filled by hand and passed to the Text and JSON helpers, so no cluster
 * or program is needed. The tests concentrate on what this layer adds to the node-control records:
 * where the host appears, how nodes are ordered, and how the master-aggregator text is read. Empty
 * lists and refused formats are checked beside the normal cases. Several tests reuse a record
 * after changing it, so their statements depend on order.
 */
#include "model/outputv1/nodes.h"

#include <gtest/gtest.h>

#include "db/dravikctl/outputv1/format_testing.h"

#include <nlohmann/json.hpp>

#include "model/outputv1/common.h"

namespace traskel::model::outputv1 {
namespace {

using db::dravikctl::outputv1::testing::JSON;
using db::dravikctl::outputv1::testing::Text;
using db::dravikctl::outputv1::testing::Unsupported;

// Fills the fields that the tests do not vary with fixed values. The availability group keeps its
// default, which the table shows as a blank cell.
Node MakeNode(std::string id, db::dravik::Role role, std::string host, int64_t port) {
  Node n;
  n.DravikID = std::move(id);
  n.Role = role;
  n.Host = std::move(host);
  n.Port = port;
  n.ProcessState = db::dravik::ProcessState::Running;
  n.IsConnectable = true;
  n.Version = "8.1.2";
  n.RecoveryState = db::dravik::RecoveryState::Online;
  n.BindAddress = "0.0.0.0";
  return n;
}

TEST(OutputListNodesTest, OrderedByRoleHostPortID) {
  ListNodes list;
  // The input is the exact reverse of the expected order, and each neighbouring pair is decided by
  // another key: the last two by host, MB against L0 by role, L0 against L1 by port, and L1
  // against L2 by ID. Dropping any key from the comparison would leave a pair the wrong way round.
  list.Nodes = {
      MakeNode("L2AAAAAAAAAAAAAA", db::dravik::Role::Leaf, "h1", 3307),
      MakeNode("L1AAAAAAAAAAAAAA", db::dravik::Role::Leaf, "h1", 3307),
      MakeNode("L0AAAAAAAAAAAAAA", db::dravik::Role::Leaf, "h1", 3306),
      MakeNode("MBAAAAAAAAAAAAAA", db::dravik::Role::Master, "b", 3306),
      MakeNode("MAAAAAAAAAAAAAAA", db::dravik::Role::Master, "a", 3306),
  };
  // Only this node gets a group, so the table below shows both cases: 2 in the L2 row and blanks
  // in the others.
  list.Nodes[0].AvailabilityGroup = 2;
  // Quiet output must carry the full IDs, because a shortened one is meant for reading in the
  // table.
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(list, base::io::output::QuietFormat),
            "MAAAAAAAAAAAAAAA\nMBAAAAAAAAAAAAAA\nL0AAAAAAAAAAAAAA\nL1AAAAAAAAAAAAAA\n"
            "L2AAAAAAAAAAAAAA\n");
  // The same IDs appear here cut to ten characters, in the same order as the quiet output.
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(list),
            "+------------+--------+------+------+---------------+--------------+---------+-----"
            "-----------+--------------------+--------------+\n"
            "| Dravik ID  |  Role  | Host | Port | Process State | Connectable? | Version | Reco"
            "very State | Availability Group | Bind Address |\n"
            "+------------+--------+------+------+---------------+--------------+---------+-----"
            "-----------+--------------------+--------------+\n"
            "| MAAAAAAAAA | Master | a    | 3306 | Running       | True         | 8.1.2   | Onli"
            "ne         |                    | 0.0.0.0      |\n"
            "| MBAAAAAAAA | Master | b    | 3306 | Running       | True         | 8.1.2   | Onli"
            "ne         |                    | 0.0.0.0      |\n"
            "| L0AAAAAAAA | Leaf   | h1   | 3306 | Running       | True         | 8.1.2   | Onli"
            "ne         |                    | 0.0.0.0      |\n"
            "| L1AAAAAAAA | Leaf   | h1   | 3307 | Running       | True         | 8.1.2   | Onli"
            "ne         |                    | 0.0.0.0      |\n"
            "| L2AAAAAAAA | Leaf   | h1   | 3307 | Running       | True         | 8.1.2   | Onli"
            "ne         | 2                  | 0.0.0.0      |\n"
            "+------------+--------+------+------+---------------+--------------+---------+-----"
            "-----------+--------------------+--------------+\n");
  ListNodes one;
  // Formatting sorted a copy, so the first element of the list is still L2, the node with group 2.
  // A single node keeps the expected JSON short while showing "host" directly after "role".
  one.Nodes = {list.Nodes[0]};
  EXPECT_EQ(db::dravikctl::outputv1::testing::JSON(one), R"({
  "nodes": [
    {
      "dravikId": "L2AAAAAAAAAAAAAA",
      "role": "Leaf",
      "host": "h1",
      "port": 3307,
      "processState": "Running",
      "isConnectable": true,
      "version": "8.1.2",
      "recoveryState": "Online",
      "availabilityGroup": 2,
      "bindAddress": "0.0.0.0",
      "nodeID": ""
    }
  ]
}
)");
  ListNodes none;
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(none), "No nodes found\n");
  EXPECT_EQ(db::dravikctl::outputv1::testing::JSON(none), "{\n  \"nodes\": []\n}\n");
  // Quiet output for no nodes is empty, without the sentence that plain text gives.
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(none, base::io::output::QuietFormat), "");
}

TEST(OutputDescribeNodeTest, HostPropertyAndTable) {
  DescribeNode host_only;
  host_only.Host = "db1";
  // Selecting the host property reduces the text to the host and a line feed. The JSON is short
  // for another reason: no other member is filled.
  host_only.Node.Only.Name = db::dravik::Property::Host;
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(host_only), "db1\n");
  EXPECT_EQ(db::dravikctl::outputv1::testing::JSON(host_only), "{\n  \"host\": \"db1\"\n}\n");

  // No host is set here, so the JSON must not contain a "host" key at all.
  DescribeNode port;
  port.Node.Port = 3306;
  port.Node.Only.Name = db::dravik::Property::Port;
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(port), "3306\n");
  EXPECT_EQ(db::dravikctl::outputv1::testing::JSON(port), "{\n  \"port\": 3306\n}\n");

  // No property is selected, which leads to the full table. Only four fields are filled, enough to
  // check the top rows.
  DescribeNode whole;
  whole.Host = "db1";
  whole.Node.DravikID = "ID1";
  whole.Node.Role = db::dravik::Role::Master;
  whole.Node.Port = 3306;
  std::string table = db::dravikctl::outputv1::testing::Text(whole);
  // The longest value in the table, so its length sets the width of the second column; the
  // expected rows below are padded to match.
  const std::string hint =
      "Omitted from table view. Use 'plenk-admin describe-node ... --property config'";
  // Builds an expected row from a key column 18 wide and a value column as wide as the hint.
  // Neither argument may be longer than its column: the subtraction is unsigned and would wrap to
  // a huge count.
  auto row = [&](const std::string& key, const std::string& value) {
    return "| " + key + std::string(18 - key.size(), ' ') + " | " + value +
           std::string(hint.size() - value.size(), ' ') + " |\n";
  };
  // Comparing everything before the role row pins three things at once: the top border, the
  // absence of a header, and the host standing between the ID and the role. Each border run is two
  // longer than its column, for the spaces around the cell.
  EXPECT_EQ(table.substr(0, table.find("| role")),
            "+" + std::string(20, '-') + "+" + std::string(hint.size() + 2, '-') + "+\n" +
                row("dravikId", "ID1") + row("host", "db1"));
  EXPECT_NE(table.find("| config             | Omitted from table view. Use 'plenk-admin "
                       "describe-node ... --property config' |\n"),
            std::string::npos);
  EXPECT_NE(table.find("| variables          | --  "), std::string::npos);
  EXPECT_TRUE(db::dravikctl::outputv1::testing::Unsupported(whole, base::io::output::QuietFormat));

  DescribeNodeList list;
  // The same record twice: text is simply joined, with no separator or heading, and JSON is a
  // plain array.
  list.Nodes = {host_only, host_only};
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(list), "db1\ndb1\n");
  EXPECT_EQ(db::dravikctl::outputv1::testing::JSON(list),
            "[\n  {\n    \"host\": \"db1\"\n  },\n  {\n    \"host\": \"db1\"\n  }\n]\n");
  // Elements with different selected properties each print their own value, here a host and then a
  // port.
  list.Nodes = {host_only, port};
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(list), "db1\n3306\n");
}

TEST(OutputTopologyTest, TablesAndEmptyTexts) {
  // Each view has its own sentence for no rows, while the JSON keeps its key with an empty array.
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(ShowAggregators{}), "No aggregators found\n");
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(ShowLeaves{}), "No leaves found\n");
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(ShowCluster{}), "No nodes found\n");
  EXPECT_EQ(db::dravikctl::outputv1::testing::JSON(ShowAggregators{}), "{\n  \"aggregators\": []\n}\n");

  ShowCluster cluster;
  // One value for each outcome of the boolean reading: "1" becomes Yes, "0" becomes No, and
  // "maybe" does not parse and leaves the cell blank.
  for (const char* master : {"1", "0", "maybe"}) {
    ClusterNode n;
    n.Role = "Aggregator";
    n.Host = "h";
    n.Port = "3306";
    n.MasterAggregator = master;
    cluster.Nodes.push_back(n);
  }
  // Set on the first row only, so the table shows a real latency beside the null printed for an
  // unset one. Unset pair columns also print null, whereas the group, state and connection cells
  // stay blank.
  cluster.Nodes[0].AverageRoundtripLatency = "0.2";
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(cluster),
            "+------------+------+------+--------------------+-----------+-----------+-------+----"
            "----------------+------------------------------+--------+-------------------+\n"
            "|    Role    | Host | Port | Availability Group | Pair Host | Pair Port | State | Ope"
            "ned Connections | Average Roundtrip Latency ms | NodeId | Master Aggregator |\n"
            "+------------+------+------+--------------------+-----------+-----------+-------+----"
            "----------------+------------------------------+--------+-------------------+\n"
            "| Aggregator | h    | 3306 |                    | null      | null      |       |    "
            "                | 0.2                          |        | Yes               |\n"
            "| Aggregator | h    | 3306 |                    | null      | null      |       |    "
            "                | null                         |        | No                |\n"
            "| Aggregator | h    | 3306 |                    | null      | null      |       |    "
            "                | null                         |        |                   |\n"
            "+------------+------+------+--------------------+-----------+-----------+-------+----"
            "----------------+------------------------------+--------+-------------------+\n");
  // The text that gave a blank cell must survive unchanged in JSON.
  EXPECT_NE(db::dravikctl::outputv1::testing::JSON(cluster).find("\"masterAggregator\": \"maybe\""), std::string::npos);

  ShowAggregators aggs;
  Aggregator a;
  a.Host = "h1";
  // The same value that ShowCluster prints as Yes must stay 1 in this view.
  a.MasterAggregator = "1";
  aggs.Aggregators = {a};
  EXPECT_NE(db::dravikctl::outputv1::testing::Text(aggs).find(
                "| Host | Port | State | Opened Connections | Average Roundtrip "
                "Latency (ms) | Master Aggregator |"),
            std::string::npos);
  // The searched text spans the last two cells, so it matches only when an unset latency is
  // followed by the raw master value. The whole table is printed if the check fails.
  EXPECT_NE(db::dravikctl::outputv1::testing::Text(aggs).find("| null                           | 1                 |"),
            std::string::npos)
      << db::dravikctl::outputv1::testing::Text(aggs);
  ShowLeaves leaves;
  // One default leaf is enough to get past the empty case; without a row the text would be the
  // sentence and contain no header.
  leaves.Leaves = {Leaf{}};
  EXPECT_NE(db::dravikctl::outputv1::testing::Text(leaves).find("| Average Roundtrip Latency (ms) |"),
            std::string::npos);
}

TEST(OutputSmallRecordsTest, CreateEnvVersionSuccessText) {
  CreateNode created;
  created.DravikID = "ABC";
  created.Host = "h1";
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(created),
            "+-----------+------+\n"
            "| Dravik ID | Host |\n"
            "+-----------+------+\n"
            "| ABC       | h1   |\n"
            "+-----------+------+\n");
  EXPECT_EQ(db::dravikctl::outputv1::testing::JSON(created), "{\n  \"dravikId\": \"ABC\",\n  \"host\": \"h1\"\n}\n");
  // The host stays unset to show that this record writes empty members, in contrast to
  // DescribeNode.
  RegisterNode registered;
  registered.DravikID = "R";
  EXPECT_EQ(db::dravikctl::outputv1::testing::JSON(registered), "{\n  \"dravikId\": \"R\",\n  \"host\": \"\"\n}\n");
  EXPECT_TRUE(db::dravikctl::outputv1::testing::Unsupported(registered, base::io::output::QuietFormat));

  // Four paths are left empty: both the table and the JSON must still list them, so a reader can
  // tell that they are unset.
  Env env;
  env.ConfigFile = "/c";
  env.SSHBinary = "/usr/bin/ssh";
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(env),
            "+-----------------+--------------+\n"
            "| configFile      | /c           |\n"
            "| stateFile       |              |\n"
            "| cacheFile       |              |\n"
            "| backupCacheFile |              |\n"
            "| sessionDir      |              |\n"
            "| sshBinary       | /usr/bin/ssh |\n"
            "+-----------------+--------------+\n");
  EXPECT_EQ(db::dravikctl::outputv1::testing::JSON(env),
            "{\n  \"configFile\": \"/c\",\n  \"stateFile\": \"\",\n  \"cacheFile\": \"\",\n"
            "  \"backupCacheFile\": \"\",\n  \"sessionDir\": \"\",\n"
            "  \"sshBinary\": \"/usr/bin/ssh\"\n}\n");

  Version version;
  version.Version = "1.13.2";
  version.CommitHash = "abc123";
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(version), "Version: 1.13.2\nCommit: abc123\n");
  EXPECT_EQ(db::dravikctl::outputv1::testing::JSON(version),
            "{\n  \"version\": \"1.13.2\",\n  \"commitHash\": \"abc123\"\n}\n");
  Version read;
  // A false result means success here. The assertion ends the test on failure, so the field below
  // is read only after a successful parse.
  ASSERT_FALSE(UnmarshalJSON(base::core::Json::parse(R"({"version":"1.2","commitHash":"x"})"), &read));
  EXPECT_EQ(read.CommitHash, "x");

  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(Success{}), "Operation completed successfully\n");
  // The sentence has 32 characters and the line feed makes 33, so a missing or doubled line feed
  // would show.
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(Success{}).size(), 33u);
  EXPECT_EQ(db::dravikctl::outputv1::testing::JSON(Success{}), "{}\n");
  EXPECT_TRUE(db::dravikctl::outputv1::testing::Unsupported(Success{}, base::io::output::QuietFormat));

  // Qualified because the Text helper brought in by the using declaration hides the record type of
  // the same name.
  outputv1::Text sentence("There are no nodes to delete");
  EXPECT_EQ(db::dravikctl::outputv1::testing::Text(sentence), "There are no nodes to delete\n");
  // A sentence has no JSON form, unlike Success, which gives an empty object.
  EXPECT_TRUE(db::dravikctl::outputv1::testing::Unsupported(sentence, base::io::output::JSONFormat));
}

}  // namespace
}  // namespace traskel::model::outputv1
