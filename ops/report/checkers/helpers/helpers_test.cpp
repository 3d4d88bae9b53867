/*
 * Builds small in-memory reports with FakeReport and runs the shared check helpers on them,
 * comparing statuses and message texts exactly. Installed and Nodes produce the JSON payloads of
 * the two collectors that the guards and GetMaster read, so one test can set up hosts that stop at
 * different stages. The remaining tests need no report: they pass file lists, process-list rows or
 * statement text straight to the helper. Since the wording is compared in full, a changed message
 * in a helper has to be changed here too.
 */
#include "ops/report/checkers/helpers/helpers.h"

#include <gtest/gtest.h>

#include "ops/report/checkers/helpers/helpers_testing.h"

namespace traskel::ops::report::checkers::helpers {
namespace {

using check::Status;
using helpers::FakeReport;

// An empty path means that the collector ran and found no program. The guard answers that with
// SkipHost, unlike absent data, which gives Unavailable.
base::core::Json Installed(bool yes) {
  return {{"Binary", {{"path", yes ? "/usr/bin/dravikctl" : ""}, {"err", ""}}}, {"env", nullptr}};
}

// Role::Unspecified serves as a marker here: such a node gets an error and no properties. A node
// that has properties with an unspecified role therefore cannot be built with this helper.
base::core::Json Nodes(const std::vector<std::pair<std::string, db::dravik::Role>>& nodes) {
  schema::NodesOutput out;
  for (const auto& [id, role] : nodes) {
    schema::Node node;
    node.DravikID = id;
    if (role == db::dravik::Role::Unspecified) {
      node.Err = "describe failed";
    } else {
      // Props is optional and starts empty, so it has to be filled before the role can be written
      // through it.
      node.Props.emplace();
      node.Props->Role = role;
    }
    out.push_back(node);
  }
  // Encoding through the schema's own serializer keeps the test data in step with the layout of
  // the nodes collection.
  return schema::ToJson(out);
}

// Two entries share the path "a" with different bodies, so equality with the body of files[0]
// proves that the earlier duplicate wins.
TEST(FindFileInListTest, FirstMatchErrorsAndAbsence) {
  std::vector<schema::FileInfo> files = {
      {"a", {}, "", schema::NewBytesBody("first")},
      {"a", {}, "", schema::NewBytesBody("second")},
      {"b", {}, "permission denied", nullptr},
  };
  auto a = FindFileInList("a", files);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Body, files[0].Body);
  auto b = FindFileInList("b", files);
  ASSERT_FALSE(b.ok());
  // The entry's error text comes back unchanged, without the file name; only the not-found error
  // names the file.
  EXPECT_EQ(b.error().Message(), "permission denied");
  auto c = FindFileInList("c", files);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "c not found among files");
}

// Each host stops at a different stage, which fixes the order of the questions: is the program
// known, is it installed, can the nodes be read, are there any. Host "none" lacks nodes data as
// well, yet its message speaks only of dravikctl info, because that stage comes first.
TEST(GuardTest, EachReasonInItsOrder) {
  FakeReport report;
  report.Host("none");                                     // no dravikctlInfo at all
  report.Data("absent", "dravikctlInfo", Installed(false));  // collected, no program
  report.Failed("broken", "dravikctlInfo", "boom");
  report.Data("nonodes", "dravikctlInfo", Installed(true)).Data("nonodes", "nodes", Nodes({}));
  report.Data("unreadable", "dravikctlInfo", Installed(true)).Failed("unreadable", "nodes", "nodes failed");
  report.Data("good", "dravikctlInfo", Installed(true)).Data("good", "nodes", Nodes({{"N1", db::dravik::Role::Leaf}}));

  // "missing" is not in the report's index at all and gives Failure, while "none" is listed
  // without collectors and gives Unavailable. The two must stay distinct.
  struct Case {
    std::string host;
    bool proceed;
    Status status;
    std::string msg;
  } cases[] = {
      {"missing", false, Status::Failure,
       "Failed to detect whether dravikctl is installed on host missing: no host found named missing"},
      {"none", false, Status::Unavailable, "dravikctl info is unavailable for host none"},
      {"absent", false, Status::SkipHost, "Skipping check on host absent because dravikctl is not installed"},
      {"broken", false, Status::Failure, "Failed to detect whether dravikctl is installed on host broken: boom"},
      {"nonodes", false, Status::SkipHost,
       "Skipping check on host nonodes because there are no Quarnel DB nodes"},
      {"unreadable", false, Status::Failure,
       "Failed to get information about nodes on host unreadable: nodes failed"},
      {"good", true, Status::Unknown, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Reader() creates a new reader and destroys the previous one, so no reference to a reader may
    // be kept from one case to the next.
    Guard g = CheckDravikctlInstalledAndNodesExist(report.Reader(), c.host);
    EXPECT_EQ(g.Proceed, c.proceed);
    // For a host that may proceed, the result has status Unknown and no text. Callers must look at
    // Proceed before they report Result.
    EXPECT_EQ(g.Result.Status, c.status);
    EXPECT_EQ(g.Result.Msg, c.msg);
  }
  // The first guard alone lets a host without nodes through.
  EXPECT_TRUE(CheckDravikctlInstalled(report.Reader(), "nonodes").Proceed);
}

// Unreadable nodes data is Unavailable here, whereas the guard above calls the same condition a
// Failure.
TEST(GetMasterTest, Table) {
  using db::dravik::Role;
  struct Case {
    std::string name;
    std::function<void(FakeReport&)> build;
    MasterNodeInfo want;
    std::vector<std::pair<Status, std::string>> results;
  };
  // This result comes last in the cases where no master turns up. With two masters it is absent,
  // since the report does hold information about them.
  const std::string skip = "Skipping the check as the report contains no information about the Master Aggregator";
  std::vector<Case> cases = {
      {"no hosts", [](FakeReport&) {}, {}, {{Status::Skip, skip}}},
      {"one master",
       [](FakeReport& r) {
         // The leaf stands before the master, so taking simply the first node would fail this
         // case.
         r.Data("h1", "dravikctlInfo", Installed(true))
             .Data("h1", "nodes", Nodes({{"L1", Role::Leaf}, {"M1", Role::Master}}));
       },
       {"h1", "M1"},
       {}},
      {"master without dravikctl info",
       [](FakeReport& r) { r.Data("h1", "nodes", Nodes({{"M1", Role::Master}})); },
       {},
       {{Status::Unavailable, "dravikctl info is unavailable for host h1"}, {Status::Skip, skip}}},
      {"two masters",
       [](FakeReport& r) {
         // With two masters the host stays filled and only the node ID is empty. Code that asks
         // whether a master was found has to test NodeID, not Host.
         r.Data("h1", "dravikctlInfo", Installed(true))
             .Data("h1", "nodes", Nodes({{"M1", Role::Master}, {"M2", Role::Master}}));
       },
       {"h1", ""},
       {{Status::Failure, "report contains more than one master aggregator: nodes M1, M2"}}},
      {"failed description and empty entry",
       [](FakeReport& r) {
         // Nodes() always sets either an error or properties. An entry with neither has to be
         // built by hand and appended to the JSON array.
         schema::NodesOutput out = {{"BARE", std::nullopt, ""}};
         base::core::Json nodes = Nodes({{"BAD", Role::Unspecified}});
         nodes.push_back(schema::ToJson(out[0]));
         r.Data("h1", "dravikctlInfo", Installed(true)).Data("h1", "nodes", nodes);
       },
       {},
       {{Status::Unavailable, "nodes unavailable on node BAD: describe failed"},
        {Status::Unavailable, "nodes unavailable on node BARE: no description of the node"},
        {Status::Skip, skip}}},
      {"unreadable nodes",
       [](FakeReport& r) { r.Data("h1", "dravikctlInfo", Installed(true)).Failed("h1", "nodes", "gone"); },
       {},
       {{Status::Unavailable, "nodes unavailable on host h1: gone"}, {Status::Skip, skip}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReport report;
    c.build(report);
    auto [master, results] = GetMaster(report.Reader());
    EXPECT_EQ(master.Host, c.want.Host);
    EXPECT_EQ(master.NodeID, c.want.NodeID);
    // The loop below indexes both lists by the size of the first, so a difference in length must
    // end the test before it.
    ASSERT_EQ(results.size(), c.results.size());
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].Status, c.results[i].first);
      EXPECT_EQ(results[i].Msg, c.results[i].second);
    }
  }
}

// An empty row still prints every column, in alphabetical order with nothing after the colon, and
// the last line has no line break.
TEST(PrintProcessListRowTest, AllColumnsBulletedAndSecretsMasked) {
  std::string empty = PrintProcessListRow({});
  EXPECT_EQ(empty,
            "  · COMMAND: \n  · DB: \n  · EPOCH: \n  · HOST: \n  · ID: \n  · INFO: \n  · LWPID: \n"
            "  · PARTITION_LOCKS_HELD: \n  · PLAN_ID: \n  · ROW_LOCKS_HELD: \n  · STATE: \n  · TIME: \n"
            "  · TRANSACTION_STATE: \n  · USER: ");
  // Masking goes by the type of the value, not by its key: the harmless region is hidden too,
  // while the number 5 stays. The masked pair also gains a blank after the colon.
  std::string row = PrintProcessListRow(
      {{"USER", "root"},
       {"INFO", R"(BACKUP DATABASE d TO S3 "b" CONFIG '{"region":"x"}' CREDENTIALS '{"aws_secret_access_key": "SECRET", "n": 5}')"}});
  EXPECT_NE(row.find(R"(  · INFO: BACKUP DATABASE d TO S3 "b" CONFIG '{"region": "*****"}' )"
                     R"(CREDENTIALS '{"aws_secret_access_key": "*****", "n": 5}')"),
            std::string::npos)
      << row;
  EXPECT_EQ(row.find("SECRET"), std::string::npos);
  EXPECT_NE(row.find("  · USER: root"), std::string::npos);
}

// The select case holds the same kind of JSON without either keyword and must come back untouched.
// The pipeline case has its quotes escaped inside a double-quoted string, and they must stay
// escaped.
TEST(MaskStatementSecretsTest, OnlyQuotedValuesOfTheTwoClausesAndIdempotent) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"(create pipeline p as load data s3 'b' credentials "{\"key\":\"k1\"}" into table t)",
       R"(create pipeline p as load data s3 'b' credentials "{\"key\": \"*****\"}" into table t)"},
      {R"(select '{"a": "b"}')", R"(select '{"a": "b"}')"},
      {R"(CREDENTIALS '{"a": true}')", R"(CREDENTIALS '{"a": true}')"},
      // Past a nested object, with a blank before the brace, and in any case.
      {R"(CONFIG '{"a": {"b": "x"}, "c": "SECRET"}')", R"(CONFIG '{"a": {"b": "*****"}, "c": "*****"}')"},
      {R"(credentials ' {"key": "SECRET"}')", R"(credentials ' {"key": "*****"}')"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskStatementSecrets(c.in), c.want);
    // Feeding the expected text back in proves that a second masking changes nothing, neither the
    // stars nor the spacing.
    EXPECT_EQ(MaskStatementSecrets(c.want), c.want);
  }
}

}  // namespace
}  // namespace traskel::ops::report::checkers::helpers
