/*
 * Pins the exact text, JSON and error messages of the control program's output records. Most tests
 * decode a JSON literal into a record, then compare what the record renders with the full expected
 * string, so a change in spacing, member order or wording fails. The decoding tests run tables of
 * inputs against the literal error message. The cases lean on the borders between absent, null,
 * empty and zero values, which the records treat differently from one format to another.
 */
#include <gtest/gtest.h>

#include "db/dravikctl/outputv1/format_testing.h"

#include <nlohmann/json.hpp>

#include "db/dravik/json_decode.h"
#include "db/dravikctl/outputv1/api_version.h"
#include "db/dravikctl/outputv1/describe_node.h"
#include "db/dravikctl/outputv1/env.h"
#include "db/dravikctl/outputv1/nodes.h"
#include "db/dravikctl/outputv1/query.h"
#include "db/dravikctl/outputv1/secure_key.h"
#include "db/dravikctl/outputv1/topology.h"
#include "db/dravikctl/outputv1/update_config.h"

namespace traskel::db::dravikctl::outputv1 {
namespace {

using testing::JSON;
using testing::Text;
using testing::Unsupported;

using dravik::json::Unmarshal;


// Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function that
// returns T. After a failed decode the test goes on with a default record, so later comparisons
// may fail as well.
template <class T>
T Decode(std::string_view json) {
  base::core::Result<T> got = Unmarshal<T>(json);
  EXPECT_TRUE(got) << got.error().Message();
  return got ? *got : T{};
}

// A version may be a number or a string of "V" and digits. In "V12-beta" the text after the digits
// is ignored, giving 12, and a missing member gives 0. When neither form fits, the message carries
// the reason the string form failed: "four" has no version to parse, and true is not a string at
// all.
TEST(APIVersionTest, BothWireForms) {
  struct Case {
    std::string json;
    uint64_t want;
    std::string error;
  } cases[] = {
      {R"({"version": 7})", 7, ""},
      {R"({"version": "V4"})", 4, ""},
      {R"({"version": "V12-beta"})", 12, ""},
      {R"({})", 0, ""},
      {R"({"version": "four"})", 0,
       "Failed to parse APIVersion, attempting to use previous format. Original error: json: "
       "cannot unmarshal string into Go struct field APIVersion.version of type uint: Failed to "
       "parse API version from: four"},
      {R"({"version": true})", 0,
       "Failed to parse APIVersion, attempting to use previous format. Original error: json: "
       "cannot unmarshal bool into Go struct field APIVersion.version of type uint: json: cannot "
       "unmarshal bool into Go struct field apiVersionOld.version of type string"},
  };
  // An empty `error` marks a case that must decode; otherwise the whole message is compared.
  for (const Case& c : cases) {
    base::core::Result<APIVersion> got = dravik::json::Unmarshal<APIVersion>(c.json);
    if (c.error.empty()) {
      // ASSERT and not EXPECT, since the next line reads the value.
      ASSERT_TRUE(got) << c.json << ": " << got.error().Message();
      EXPECT_EQ(got->Version, c.want) << c.json;
    } else {
      ASSERT_FALSE(got) << c.json;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  APIVersion v;
  v.Version = 18;
  // Text is the bare number and a newline, while JSON wraps it in an object.
  EXPECT_EQ(testing::Text(v), "18\n");
  EXPECT_EQ(testing::JSON(v), "{\n  \"version\": 18\n}\n");
}

// The nodes are listed out of order, with the Leaf first. Two of them lack a group in different
// ways: the Master has no "availabilityGroup" and the Aggregator has 0. The Master also carries a
// member that Node does not know. The IDs differ first in their thirteenth character.
constexpr std::string_view kListNodes = R"({"nodes": [
  {"dravikId": "CCCCCCCCCCCC30000000000000000000000000000", "role": "Leaf", "port": 3307,
   "processState": "Running", "isConnectable": true, "version": "8.1.2",
   "recoveryState": "Online", "availabilityGroup": 2, "bindAddress": "0.0.0.0", "nodeID": "3"},
  {"dravikId": "CCCCCCCCCCCC10000000000000000000000000000", "role": "Master", "port": 3306,
   "processState": "Running", "isConnectable": true, "version": "8.1.2",
   "recoveryState": "Online", "bindAddress": "0.0.0.0", "nodeID": "1", "unknown": [1, 2]},
  {"dravikId": "CCCCCCCCCCCC20000000000000000000000000000", "role": "Aggregator", "port": 3306,
   "processState": "Stopped", "isConnectable": false, "version": "8.1.2",
   "recoveryState": "Unknown", "availabilityGroup": 0, "bindAddress": "127.0.0.1", "nodeID": "2"}
]})";

// Runs one list through text, JSON and both quiet forms, then repeats the four with an empty list.
TEST(ListNodesTest, SortsAndRenders) {
  ListNodes list = Decode<ListNodes>(kListNodes);
  ASSERT_EQ(list.Nodes.size(), 3u);
  // The rows come out as Master, Aggregator, Leaf. The IDs are cut to 13 characters, the shortest
  // length that tells them apart, and both the absent group and the group 0 give a blank cell.
  EXPECT_EQ(testing::Text(list),
            "+---------------+------------+------+---------------+--------------+---------+"
            "----------------+--------------------+--------------+\n"
            "|   Dravik ID   |    Role    | Port | Process State | Connectable? | Version |"
            " Recovery State | Availability Group | Bind Address |\n"
            "+---------------+------------+------+---------------+--------------+---------+"
            "----------------+--------------------+--------------+\n"
            "| CCCCCCCCCCCC1 | Master     | 3306 | Running       | True         | 8.1.2   |"
            " Online         |                    | 0.0.0.0      |\n"
            "| CCCCCCCCCCCC2 | Aggregator | 3306 | Stopped       | False        | 8.1.2   |"
            " Unknown        |                    | 127.0.0.1    |\n"
            "| CCCCCCCCCCCC3 | Leaf       | 3307 | Running       | True         | 8.1.2   |"
            " Online         | 2                  | 0.0.0.0      |\n"
            "+---------------+------------+------+---------------+--------------+---------+"
            "----------------+--------------------+--------------+\n");
  // JSON has the same order but full IDs. The Aggregator's group of 0 is gone, the Master's
  // unknown member was dropped in decoding, and "nodeID", which the table does not show, is
  // present.
  EXPECT_EQ(testing::JSON(list), R"({
  "nodes": [
    {
      "dravikId": "CCCCCCCCCCCC10000000000000000000000000000",
      "role": "Master",
      "port": 3306,
      "processState": "Running",
      "isConnectable": true,
      "version": "8.1.2",
      "recoveryState": "Online",
      "bindAddress": "0.0.0.0",
      "nodeID": "1"
    },
    {
      "dravikId": "CCCCCCCCCCCC20000000000000000000000000000",
      "role": "Aggregator",
      "port": 3306,
      "processState": "Stopped",
      "isConnectable": false,
      "version": "8.1.2",
      "recoveryState": "Unknown",
      "bindAddress": "127.0.0.1",
      "nodeID": "2"
    },
    {
      "dravikId": "CCCCCCCCCCCC30000000000000000000000000000",
      "role": "Leaf",
      "port": 3307,
      "processState": "Running",
      "isConnectable": true,
      "version": "8.1.2",
      "recoveryState": "Online",
      "availabilityGroup": 2,
      "bindAddress": "0.0.0.0",
      "nodeID": "3"
    }
  ]
}
)");
  // Quiet text gives full IDs, not the shortened ones of the table.
  list.Quiet = true;
  EXPECT_EQ(testing::Text(list),
            "CCCCCCCCCCCC10000000000000000000000000000\nCCCCCCCCCCCC20000000000000000000000000000\n"
            "CCCCCCCCCCCC30000000000000000000000000000\n");
  // Each form has its own way to show no nodes: a message in text, an empty array in JSON, null in
  // quiet JSON and an empty string in quiet text.
  ListNodes none;
  EXPECT_EQ(testing::Text(none), "No nodes found\n");
  EXPECT_EQ(testing::JSON(none), "{\n  \"nodes\": []\n}\n");
  none.Quiet = true;
  EXPECT_EQ(testing::JSON(none), "null\n");
  EXPECT_EQ(testing::Text(none), "");
  // QuietFormat is a format of its own, apart from the Quiet flag, and it is refused even with the
  // flag set.
  EXPECT_TRUE(none.Format(base::io::output::QuietFormat).error().Is(base::io::output::ErrUnsupportedFormat));
}

// Checks each sort key in turn, with quiet text as a compact view of the order.
TEST(ListNodesTest, OrderByRoleThenPortThenID) {
  ListNodes list;
  auto node = [](std::string id, dravik::Role role, int64_t port) {
    Node n;
    n.DravikID = std::move(id);
    n.Role = role;
    n.Port = port;
    return n;
  };
  // Expected order: z (Unspecified, rank 0, port 9) precedes m (Master, rank 0, port 10) by port.
  // Then g has rank 1, and a and b tie on rank 2 and port 3306 and so go by ID. Last comes u, with
  // rank 3, although it has the lowest port along with g.
  list.Nodes = {node("b", dravik::Role::Leaf, 3306), node("a", dravik::Role::Leaf, 3306),
                node("u", dravik::Role::Unknown, 1), node("z", dravik::Role::Unspecified, 9),
                node("m", dravik::Role::Master, 10), node("g", dravik::Role::Aggregator, 1)};
  list.Quiet = true;
  EXPECT_EQ(testing::Text(list), "z\nm\ng\na\nb\nu\n");
}

// Two styles of message meet here. Enum decoders speak of the enum, and show that names are
// case-sensitive, since "leaf" is refused where "Leaf" is accepted. Plain fields and the list
// itself name the record, the field and the wanted type.
TEST(NodeTest, DecodingFailuresNameTheField) {
  struct Case {
    std::string json, error;
  } cases[] = {
      {R"({"nodes":[{"role":"leaf"}]})", "leaf does not belong to Role values"},
      {R"({"nodes":[{"processState":1}]})", "ProcessState should be a string, got 1"},
      {R"({"nodes":[{"port":"3306"}]})",
       "json: cannot unmarshal string into Go struct field Node.port of type int"},
      {R"({"nodes":{}})",
       "json: cannot unmarshal object into Go struct field ListNodes.nodes of type "
       "[]outputv1.Node"},
  };
  for (const Case& c : cases) {
    base::core::Result<ListNodes> got = dravik::json::Unmarshal<ListNodes>(c.json);
    // Stops at a case that decodes after all, because there would be no error to read.
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// Both one-ID records are decoded, but the rendering is checked on CreateNode alone: JSON works
// and text is refused.
TEST(CreateNodeTest, JSONOnly) {
  CreateNode created = Decode<CreateNode>(R"({"dravikId": "ABC"})");
  EXPECT_EQ(created.DravikID, "ABC");
  EXPECT_EQ(testing::JSON(created), "{\n  \"dravikId\": \"ABC\"\n}\n");
  EXPECT_TRUE(created.Format(base::io::output::TextFormat).error().Is(base::io::output::ErrUnsupportedFormat));
  EXPECT_EQ(Decode<RegisterNode>(R"({"dravikId": "R1"})").DravikID, "R1");
}

// Holds several values that look empty: pid 0, an empty nodeID, autoRestartEnabled false and a
// recovery state of Unknown. "isConnectable" and "variables" are absent altogether. The tests
// below show how each rendering tells these apart.
constexpr std::string_view kDescribe = R"({
  "dravikId": "ABCDEF0123456789", "role": "Leaf", "port": 3307, "bindAddress": "0.0.0.0",
  "processState": "Running", "version": "8.1.2", "dravikConfig": "/var/lib/n1/dravik.cnf",
  "datadir": "/var/lib/n1/data", "plancachedir": "/var/lib/n1/plancache",
  "tracelogsdir": "/var/lib/n1/tracelogs", "auditlogsdir": "/var/lib/n1/auditlogs",
  "pid": 0, "dpid": 4242, "dravikd": "/opt/dravik/bin/dravikd", "nodeID": "",
  "autoRestartEnabled": false, "recoveryState": "Unknown", "availabilityGroup": 1,
  "config": {"port": "3307", "max_connections": "1000"}
})";

// Asking for one property prints its bare value and a newline. Zero, false and Unknown are printed
// as they are, while a value the node does not have, such as IsConnectable here, prints nothing.
// For maps the nested name picks one entry: a missing entry of an existing map gives an empty
// line, but a map that is absent gives no output at all.
TEST(DescribeNodeTest, PropertyTexts) {
  DescribeNode node = Decode<DescribeNode>(kDescribe);
  using dravik::Property;
  struct Case {
    Property property;
    std::string nested, want;
  } cases[] = {
      {Property::DravikID, "", "ABCDEF0123456789\n"},
      {Property::Role, "", "Leaf\n"},
      {Property::Port, "", "3307\n"},
      {Property::Pid, "", "0\n"},
      {Property::DPid, "", "4242\n"},
      {Property::AutoRestartEnabled, "", "false\n"},
      {Property::IsConnectable, "", ""},
      {Property::RecoveryState, "", "Unknown\n"},
      {Property::AvailabilityGroup, "", "1\n"},
      {Property::Host, "", ""},
      {Property::Config, "max_connections", "1000\n"},
      {Property::Config, "x", "\n"},
      {Property::Config, "",
       "+-----------------+------+\n"
       "| max_connections | 1000 |\n"
       "| port            | 3307 |\n"
       "+-----------------+------+\n"},
      {Property::Variables, "", ""},
      {Property::Variables, "x", ""},
  };
  for (const Case& c : cases) {
    // The same node serves all the cases; only the selection changes between them.
    node.Only = {c.property, c.nested};
    EXPECT_EQ(testing::Text(node), c.want) << dravik::String(c.property) << " " << c.nested;
  }
  // A config that is present but has no entries prints nothing, not an empty table.
  node.Config = StringMap{};
  node.Only = {Property::Config, ""};
  EXPECT_EQ(testing::Text(node), "");
}

// No property is selected here, so the whole node is rendered. The table keeps a row for each
// property and puts "--" for pid 0, the empty nodeID, the Unknown state and the absent values. The
// false flag is shown as false, and the config is replaced by a hint on how to print it.
TEST(DescribeNodeTest, TableAndJSON) {
  DescribeNode node = Decode<DescribeNode>(kDescribe);
  EXPECT_EQ(testing::Text(node),
            "+--------------------+------------------------------------------------------------------------------+\n"
            "| dravikId           | ABCDEF0123456789                                                             |\n"
            "| role               | Leaf                                                                         |\n"
            "| port               | 3307                                                                         |\n"
            "| bindAddress        | 0.0.0.0                                                                      |\n"
            "| processState       | Running                                                                      |\n"
            "| version            | 8.1.2                                                                        |\n"
            "| dravikConfig       | /var/lib/n1/dravik.cnf                                                       |\n"
            "| datadir            | /var/lib/n1/data                                                             |\n"
            "| plancachedir       | /var/lib/n1/plancache                                                        |\n"
            "| tracelogsdir       | /var/lib/n1/tracelogs                                                        |\n"
            "| auditlogsdir       | /var/lib/n1/auditlogs                                                        |\n"
            "| dravikd            | /opt/dravik/bin/dravikd                                                      |\n"
            "| nodeID             | --                                                                           |\n"
            "| pid                | --                                                                           |\n"
            "| dpid               | 4242                                                                         |\n"
            "| autoRestartEnabled | false                                                                        |\n"
            "| isConnectable      | --                                                                           |\n"
            "| recoveryState      | --                                                                           |\n"
            "| availabilityGroup  | 1                                                                            |\n"
            "| config             | Omitted from table view. Use 'dravikctl describe-node ... --property config' |\n"
            "| variables          | --                                                                           |\n"
            "+--------------------+------------------------------------------------------------------------------+\n");
  // JSON leaves out the members that the table shows as "--", and keeps "autoRestartEnabled":
  // false, so false and absent stay distinct. The config is written in full, its keys in byte
  // order and not in input order.
  EXPECT_EQ(testing::JSON(node), R"({
  "dravikId": "ABCDEF0123456789",
  "role": "Leaf",
  "port": 3307,
  "bindAddress": "0.0.0.0",
  "processState": "Running",
  "version": "8.1.2",
  "dravikConfig": "/var/lib/n1/dravik.cnf",
  "datadir": "/var/lib/n1/data",
  "plancachedir": "/var/lib/n1/plancache",
  "tracelogsdir": "/var/lib/n1/tracelogs",
  "auditlogsdir": "/var/lib/n1/auditlogs",
  "dpid": 4242,
  "dravikd": "/opt/dravik/bin/dravikd",
  "autoRestartEnabled": false,
  "availabilityGroup": 1,
  "config": {
    "max_connections": "1000",
    "port": "3307"
  }
}
)");
  // A default record has nothing set, so not one member is written.
  EXPECT_EQ(testing::JSON(DescribeNode{}), "{}\n");
}

// An empty map that is present still gets the hint, whereas the absent map in the test above shows
// "--".
TEST(DescribeNodeTest, VariablesHintOnlyWhenPresent) {
  DescribeNode node;
  node.Variables = StringMap{};
  // Calls DescribeTable directly in order to pass another program name, which must then appear in
  // the hint.
  base::core::Result<std::string> table = DescribeTable(node, "plenk-admin", nullptr);
  ASSERT_TRUE(table);
  EXPECT_NE(table->find("| variables          | Omitted from table view. Use 'plenk-admin "
                        "describe-node ... --property variables' |"),
            std::string::npos)
      << *table;
}

// Each row after the first departs from the columns in one way: the second lacks "name", the third
// lacks "id" and has an extra member, and the fourth has a null "id".
Query SampleQuery() {
  return Decode<Query>(R"({"columns": ["id", "name"],
                           "rows": [{"id": "1", "name": "ann"}, {"id": "2"},
                                    {"name": "cy", "extra": "x"}, {"id": null, "name": "dee"}]})");
}

// The second row must not repeat "ann" from the row before. The extra member is dropped because it
// names no column, and a null value shows as an empty cell, just like a missing one.
TEST(QueryTest, EveryRowStartsEmpty) {
  EXPECT_EQ(testing::Text(SampleQuery()),
            "+----+------+\n"
            "| id | name |\n"
            "+----+------+\n"
            "| 1  | ann  |\n"
            "| 2  |      |\n"
            "|    | cy   |\n"
            "|    | dee  |\n"
            "+----+------+\n");
}

// Covers results without columns or rows first, then the cut at the default width, without a limit
// and at a small width.
TEST(QueryTest, EmptyFormsAndWidths) {
  Query empty;
  EXPECT_EQ(testing::Text(empty), "Query OK\n");
  EXPECT_EQ(testing::JSON(empty), "{}\n");
  Query no_rows;
  // Columns alone are enough to turn "Query OK" into "Empty result set".
  no_rows.Columns = {"a"};
  EXPECT_EQ(testing::Text(no_rows), "Empty result set\n");

  Query wide;
  wide.Columns = {"v"};
  // One value on each side of the limit of 60: 61 bytes are cut to 57 and "...", again 60 in all,
  // and exactly 60 bytes stay whole.
  wide.Rows = {{{"v", std::string(61, 'x')}}, {{"v", std::string(60, 'y')}}};
  std::string text = testing::Text(wide);
  EXPECT_NE(text.find("| " + std::string(57, 'x') + "... |"), std::string::npos) << text;
  EXPECT_NE(text.find("| " + std::string(60, 'y') + " |"), std::string::npos) << text;

  // MaxColumnWidth starts at 0, which means no limit, so the 61 bytes that Query cuts are kept
  // here.
  QueryOutputFormatter unlimited;
  unlimited.Result = wide;
  EXPECT_NE(testing::Text(unlimited).find(std::string(61, 'x')), std::string::npos);
  // From here on the formatter has a limit, despite the variable's name.
  unlimited.MaxColumnWidth = 5;
  unlimited.Result.Rows = {{{"v", "ab\xc3\xa9z"}}};  // "abéz", 5 bytes: whole
  EXPECT_NE(testing::Text(unlimited).find("| ab\xc3\xa9z |"), std::string::npos);
  unlimited.Result.Rows = {{{"v", "a\xc3\xa9xyz"}}};  // cut after "a", not inside "é"
  EXPECT_NE(testing::Text(unlimited).find("| a... |"), std::string::npos) << testing::Text(unlimited);
}

// The lookup first maps "a" to 0 and then to 2, so the value 1 lands in the third cell and the
// first stays blank. Both header cells remain.
TEST(QueryTest, RepeatedColumnTakesTheLastPosition) {
  Query q;
  q.Columns = {"a", "b", "a"};
  q.Rows = {{{"a", "1"}, {"b", "2"}}};
  EXPECT_EQ(testing::Text(q),
            "+---+---+---+\n"
            "| a | b | a |\n"
            "+---+---+---+\n"
            "|   | 2 | 1 |\n"
            "+---+---+---+\n");
}

TEST(QueryTest, JSONRowsInKeyOrder) {
  Query q;
  q.Columns = {"b", "a"};
  q.Rows = {{{"b", "2"}, {"a", "<1>"}}};
  EXPECT_EQ(testing::JSON(q), R"({
  "columns": [
    "b",
    "a"
  ],
  "rows": [
    {
      "a": "\u003c1\u003e",
      "b": "2"
    }
  ]
}
)");
  // Cells must be strings or null; a number is refused, and the message names the rows and not the
  // column "a".
  base::core::Result<Query> bad = dravik::json::Unmarshal<Query>(R"({"rows": [{"a": 1}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "json: cannot unmarshal number into Go struct field Query.rows of type string");
}

// Checks the three topology records, mainly for how null and absent values pass through and for
// what each one renders when empty.
TEST(TopologyTest, Tables) {
  ShowAggregators aggs = Decode<ShowAggregators>(
      R"({"aggregators": [{"host": "h1", "port": "3306", "state": "online",
          "openedConnections": "4", "averageRoundtripLatency": null, "masterAggregator": "1",
          "nodeID": "1"}]})");
  // A null latency is written as the word null in text and stays a real null in JSON. The node ID
  // has no column in this table and shows only in JSON.
  EXPECT_EQ(testing::Text(aggs),
            "+------+------+--------+--------------------+------------------------------+------"
            "-------------+\n"
            "| Host | Port | State  | Opened Connections | Average Roundtrip Latency ms | Maste"
            "r Aggregator |\n"
            "+------+------+--------+--------------------+------------------------------+------"
            "-------------+\n"
            "| h1   | 3306 | online | 4                  | null                         | 1    "
            "             |\n"
            "+------+------+--------+--------------------+------------------------------+------"
            "-------------+\n");
  EXPECT_EQ(testing::JSON(aggs), R"({
  "aggregators": [
    {
      "host": "h1",
      "port": "3306",
      "state": "online",
      "openedConnections": "4",
      "averageRoundtripLatency": null,
      "masterAggregator": "1",
      "nodeID": "1"
    }
  ]
}
)");
  // The three records differ when empty: aggregators give an error in text, while leaves and
  // cluster each give a message and succeed.
  EXPECT_TRUE(ShowAggregators{}.Format(base::io::output::TextFormat).error().Is(base::io::output::ErrEmptyTable));
  EXPECT_EQ(testing::Text(ShowLeaves{}), "No leaves found\n");
  EXPECT_EQ(testing::Text(ShowCluster{}), "No nodes found\n");

  ShowCluster cluster = Decode<ShowCluster>(
      R"({"nodes": [{"role": "Leaf", "host": "h2", "port": "3307", "availabilityGroup": "1",
          "pairHost": "h3", "pairPort": null, "state": "online", "openedConnections": "0",
          "averageRoundtripLatency": "0.4", "nodeID": "7", "masterAggregator": "0"}]})");
  // Guards the element access on the lines that follow.
  ASSERT_EQ(cluster.Nodes.size(), 1u);
  EXPECT_EQ(cluster.Nodes[0].PairHost, std::optional<std::string>("h3"));
  // A null in the JSON leaves the optional without a value.
  EXPECT_FALSE(cluster.Nodes[0].PairPort);
  // Only the data row is looked for, so the header and borders are not checked here.
  EXPECT_NE(testing::Text(cluster).find("| Leaf | h2   | 3307 | 1                  | h3        | null      "
                                        "| online | 0                  | 0.4                          | 7  "
                                        "    | 0                 |"),
            std::string::npos)
      << testing::Text(cluster);
  // The null pair port is written back as null, not left out.
  EXPECT_EQ(testing::JSON(cluster), R"({
  "nodes": [
    {
      "role": "Leaf",
      "host": "h2",
      "port": "3307",
      "availabilityGroup": "1",
      "pairHost": "h3",
      "pairPort": null,
      "state": "online",
      "openedConnections": "0",
      "averageRoundtripLatency": "0.4",
      "nodeID": "7",
      "masterAggregator": "0"
    }
  ]
}
)");

  // The pair host, pair port and latency are absent here and not null, yet the table shows them as
  // null all the same.
  ShowLeaves leaves = Decode<ShowLeaves>(R"({"leaves": [{"host": "h2", "port": "3307",
      "availabilityGroup": "2", "state": "online", "openedConnections": "1", "nodeID": "9"}]})");
  EXPECT_EQ(testing::Text(leaves),
            "+------+------+--------------------+-----------+-----------+--------+-------------"
            "-------+------------------------------+\n"
            "| Host | Port | Availability Group | Pair Host | Pair Port | State  | Opened Conne"
            "ctions | Average Roundtrip Latency ms |\n"
            "+------+------+--------------------+-----------+-----------+--------+-------------"
            "-------+------------------------------+\n"
            "| h2   | 3307 | 2                  | null      | null      | online | 1           "
            "       | null                         |\n"
            "+------+------+--------------------+-----------+-----------+--------+-------------"
            "-------+------------------------------+\n");
}

// Decodes two results for the table, then replaces the list to check the JSON of a third status.
TEST(UpdateConfigTest, TableAndJSON) {
  UpdateConfig update = Decode<UpdateConfig>(R"({"nodeConfig": [
      {"dravikId": "A1", "msg": "set", "result": "changed"},
      {"dravikId": "B2", "msg": "bad value", "result": "failed"}]})");
  EXPECT_EQ(testing::Text(update),
            "+----------+-----------+---------+\n"
            "| DravikID |  Message  | Result  |\n"
            "+----------+-----------+---------+\n"
            "| A1       | set       | changed |\n"
            "| B2       | bad value | failed  |\n"
            "+----------+-----------+---------+\n");
  // The fields are given in declaration order: ID, message, status. NotChanged is written as
  // "not_changed", and the empty message is kept as an empty string.
  update.Nodes = {{"C3", "", ResultStatus::NotChanged}};
  EXPECT_EQ(testing::JSON(update),
            "{\n  \"nodeConfig\": [\n    {\n      \"dravikId\": \"C3\",\n      \"msg\": \"\",\n"
            "      \"result\": \"not_changed\"\n    }\n  ]\n}\n");
  // An empty update cannot be shown as text and fails with ErrEmptyTable, as the aggregator list
  // does.
  EXPECT_TRUE(UpdateConfig{}.Format(base::io::output::TextFormat).error().Is(base::io::output::ErrEmptyTable));
  // A status outside the known names fails the whole decode.
  base::core::Result<UpdateConfig> bad = dravik::json::Unmarshal<UpdateConfig>(R"({"nodeConfig":[{"result":"ok"}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "ok does not belong to ResultStatus values");
}

// Gathers the records too small for a test of their own. Nearly all are checked in at least one
// format, and the decoding of null and nested user info is checked as well.
TEST(SmallRecordsTest, EnvVersionSyncVarsSuccess) {
  Env env = Decode<Env>(R"({"dravikctlConfig": "/etc/dravik/dravikctl.hcl",
      "defaultInstallDir": "/var/lib/dravik", "nodeMetadataFile": "/var/lib/dravik/nodes.hcl",
      "userInfo": null, "user": "dravik"})");
  // A null "userInfo" decodes to no value, which the table below shows as "<unknown user>".
  EXPECT_FALSE(env.Userinfo);
  EXPECT_EQ(testing::Text(env),
            "+-------------------+---------------------------+\n"
            "| dravikctlConfig   | /etc/dravik/dravikctl.hcl |\n"
            "| defaultInstallDir | /var/lib/dravik           |\n"
            "| nodeMetadataFile  | /var/lib/dravik/nodes.hcl |\n"
            "| userInfo          | <unknown user>            |\n"
            "| user              | dravik                    |\n"
            "+-------------------+---------------------------+\n");
  // The first number is the uid and the second the gid, as the JSON below confirms.
  env.Userinfo = base::fs::UserInfo{123456, 654321};
  EXPECT_EQ(testing::JSON(env), R"({
  "dravikctlConfig": "/etc/dravik/dravikctl.hcl",
  "defaultInstallDir": "/var/lib/dravik",
  "nodeMetadataFile": "/var/lib/dravik/nodes.hcl",
  "userInfo": {
    "uid": 123456,
    "gid": 654321
  },
  "user": "dravik"
}
)");
  // The extra parentheses are needed: braces do not shield a comma from the preprocessor, which
  // would otherwise see three macro arguments.
  EXPECT_EQ(Decode<Env>(R"({"userInfo": {"uid": 5, "gid": 6}})").Userinfo, (base::fs::UserInfo{5, 6}));

  Version version = Decode<Version>(R"({"version": "8.1.2", "commitHash": "abc"})");
  EXPECT_EQ(testing::Text(version), "Version: 8.1.2\nCommit: abc\n");
  // Empty strings are left out of the version's JSON.
  EXPECT_EQ(testing::JSON(Version{}), "{}\n");

  ListSyncVars vars = Decode<ListSyncVars>(R"({"syncVars": ["a", "b"]})");
  // Text gives one variable a line, with no header.
  EXPECT_EQ(testing::Text(vars), "a\nb\n");
  EXPECT_EQ(testing::JSON(vars), "{\n  \"syncVars\": [\n    \"a\",\n    \"b\"\n  ]\n}\n");

  // Success has no members and no text form; as JSON it is an empty object, and an empty object is
  // accepted back.
  EXPECT_EQ(testing::JSON(Success{}), "{}\n");
  EXPECT_TRUE(Success{}.Format(base::io::output::TextFormat).error().Is(base::io::output::ErrUnsupportedFormat));
  EXPECT_TRUE(dravik::json::Unmarshal<Success>("{}"));
}

// The record holds raw bytes and uses base64 only outside: decoding unpacks it, and both text and
// JSON pack it again.
TEST(SecureKeyTest, Base64Bytes) {
  SecureKey key = Decode<SecureKey>(R"({"secure": "AAEC/w=="})");
  // The length is given because the first byte is NUL; without it the string would end at once and
  // be empty.
  EXPECT_EQ(key.Secure, std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(testing::Text(key), "AAEC/w==\n");
  EXPECT_EQ(testing::JSON(key), "{\n  \"secure\": \"AAEC/w==\"\n}\n");
  // Three characters without padding are not a full base64 group of four, so decoding must fail.
  base::core::Result<SecureKey> bad = dravik::json::Unmarshal<SecureKey>(R"({"secure": "AAE"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "could not base64 decode bytes: illegal base64 data at input byte 0");
}

// Shows that the record can stand in for the encrypted blob: it carries the cipher text through
// text and JSON unchanged, and Decrypt takes it directly.
TEST(SecureNodePasswordTest, TheBlobItself) {
  // The key and the blob are made at run time, so the expected strings below are built from the
  // blob and not written out.
  base::core::Result<std::string> key = base::crypto::GenerateEncryptionKey();
  // Without a key there is nothing to encrypt with, so the test stops here on failure.
  ASSERT_TRUE(key);
  base::core::Result<base::crypto::EncryptedBlob> blob =
      base::crypto::Encrypt("s3cret", *key, base::crypto::Cipher::AES256);
  ASSERT_TRUE(blob);
  // The cipher text is pasted into the JSON unescaped, which works only as long as it holds no
  // quotes, backslashes or control characters.
  SecureNodePassword password =
      Decode<SecureNodePassword>(R"({"cipherText": ")" + blob->CipherText + R"("})");
  EXPECT_EQ(testing::Text(password), blob->CipherText + "\n");
  EXPECT_EQ(testing::JSON(password), "{\n  \"cipherText\": \"" + blob->CipherText + "\"\n}\n");
  // Decrypting the decoded record with the same key and cipher must give back the original text,
  // so nothing was lost on the way.
  EXPECT_EQ(base::crypto::Decrypt(password, *key, base::crypto::Cipher::AES256).value(), "s3cret");
  base::core::Result<SecureNodePassword> bad = dravik::json::Unmarshal<SecureNodePassword>(R"({"cipherText": 7})");
  ASSERT_FALSE(bad);
  // The error names EncryptedBlob and not SecureNodePassword, so whoever reads the message sees
  // the blob's type.
  EXPECT_EQ(bad.error().Message(),
            "json: cannot unmarshal number into Go struct field EncryptedBlob.cipherText of type "
            "string");
}

}  // namespace
}  // namespace traskel::db::dravikctl::outputv1
