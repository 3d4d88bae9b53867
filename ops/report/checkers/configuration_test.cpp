/*
 * Runs the checks of configuration and memory settings on reports built in memory. A test fills a
 * FakeReport with collector data, runs a check on its reader and compares what Got returns with a
 * list of statuses and messages, order and wording included; a few assertions look only at the
 * start or the end. Sync, Free and Dump write data in the form the readers parse. CutConfigs wraps
 * a report so that the files of one collector break off while being read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ops/report/checkers/catalogue.h"
#include "ops/report/checkers/cluster_checks.h"
#include "ops/report/checkers/cluster_testing.h"

namespace traskel::ops::report::checkers {
namespace {

using namespace helpers;
using namespace testing;

// Unlike ShowVariables, which gives name and value in two columns, each row here is one whole
// statement in the column Query, such as "SET GLOBAL auto_attach = true;". The reader has to take
// name and value back out of it.
base::core::Json Sync(const std::map<std::string, std::map<std::string, std::string>>& nodes) {
  base::core::Json out = base::core::Json::array();
  for (const auto& [id, vars] : nodes) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& [k, v] : vars) rows.push_back({"SET GLOBAL " + k + " = " + v + ";"});
    out.push_back(Answer(id, {"Query"}, rows));
  }
  return out;
}

// A body that gives a few bytes and then fails.
class CutBody final : public schema::ReadSeekerAt {
 public:
  explicit CutBody(std::string head) : head_(std::move(head)) {}
  // The second call returns an error where a complete body would report its end, so a caller that
  // reads to the end has the head in hand and still fails. What does not fit the first buffer is
  // dropped.
  base::core::Result<size_t> Read(char* buffer, size_t size) override {
    if (done_) return base::core::MakeError("unexpected EOF");
    done_ = true;
    size_t n = std::min(size, head_.size());
    memcpy(buffer, head_.data(), n);
    return n;
  }
  base::core::Result<size_t> ReadAt(char*, size_t, int64_t) override { return base::core::MakeError("unexpected EOF"); }
  // Seeking succeeds but leaves done_ as it is, so going back to the start does not make the body
  // readable again.
  base::core::Result<int64_t> Seek(int64_t, int) override { return int64_t{0}; }

 private:
  std::string head_;
  bool done_ = false;
};

// The report with every entry of one collector (dravikConfig unless named)
// cut after its first line.
class CutConfigs final : public schema::ReportReader {
 public:
  // Keeps a reference to the wrapped report, which must outlive this object.
  explicit CutConfigs(schema::ReportReader& inner, std::string cut_id = "dravikConfig")
      : inner_(inner), cut_id_(std::move(cut_id)) {}
  base::core::Result<schema::CollectorReaderPtr> Collector(const std::string& host, const std::string& id) override {
    auto reader = inner_.Collector(host, id);
    // Errors and the other collectors pass through untouched, so nodes and sync variables stay
    // readable and the cut files are the only thing that can go wrong.
    if (!reader.ok() || id != cut_id_) return reader;
    return schema::CollectorReaderPtr(new Cut(std::move(*reader)));
  }
  base::core::Result<bool> HasCollector(const std::string& host, const std::string& id) override {
    return inner_.HasCollector(host, id);
  }
  std::vector<std::string> Hosts() override { return inner_.Hosts(); }
  std::string NodeInfo(const std::string& id) override { return inner_.NodeInfo(id); }

 private:
  // Owns the wrapped reader and changes nothing but the file bodies. The JSON of the collector
  // still comes from the inner reader, so entries can still be matched to their nodes.
  struct Cut final : schema::CollectorReader {
    explicit Cut(schema::CollectorReaderPtr inner) : inner(std::move(inner)) {}
    base::core::Result<std::vector<schema::FileInfo>> Files() override {
      auto files = inner->Files();
      if (!files.ok()) return files;
      // Replaces the body and leaves the other fields of the entry, Err among them. An entry that
      // was never collected therefore keeps its own error, which the checks look at before they
      // read the body.
      for (auto& f : *files) f.Body = std::make_shared<CutBody>("[server]\n");
      return files;
    }
    base::core::Result<bool> HasFiles() override { return inner->HasFiles(); }
    base::core::Error Unmarshal(const std::function<base::core::Error(const base::core::Json&)>& d) override {
      return inner->Unmarshal(d);
    }
    schema::CollectorReaderPtr inner;
  };
  schema::ReportReader& inner_;
  std::string cut_id_;
};

// L1 to L3 have mismatches, L4 has a file that does not parse, L5 lacks sync variables and L6
// lacks a file. Of L1's settings only max_connection_threads may be reported: two are equal in
// another spelling, and port is no sync variable.
TEST(SyncCnfVariablesTest, CnfValuesAgainstTheCluster) {
  FakeReport report;
  Cluster(report, "h1", {{"L1"}, {"L2"}, {"L3"}, {"L4"}, {"L5"}, {"L6"}});
  report.Data("h1", "syncVariables",
              Sync({{"L1", {{"max_connection_threads", "192"}, {"snapshot_trigger_size", "1073741824"}, {"auto_attach", "true"}}},
                    {"L2", {{"max_connection_threads", "192"}}},
                    {"L3", {{"max_connection_threads", "192"}}},
                    {"L4", {{"max_connection_threads", "192"}}},
                    {"L6", {{"max_connection_threads", "192"}}}}));
  NodeFiles(report, "h1", "dravikConfig",
            {{"L1", "[server]\nsnapshot_trigger_size = 1G\nauto_attach = ON\nmax_connection_threads = 256\nport = 3306\n"},
             {"L2", "[server]\nmax_connection_threads = 256\n"},
             {"L3", "[server]\nmax_connection_threads = 100\n"},
             {"L4", "[server]\n = 1\n"},
             {"L5", "[server]\n"}});
  const std::string doc = Doc("/docs/engine-variables-overview/");
  // The unavailable results come first, in node order, because they are added while the nodes are
  // walked; the one warning is built after that.
  EXPECT_EQ(Got(SyncCnfVariablesCheck(report.Reader())),
            (Want{{Status::Unavailable, "dravikConfig unavailable on node L4: error creating new key: empty key name"},
                  {Status::Unavailable, "syncVariables unavailable on node L5: <nil>"},
                  {Status::Unavailable, "dravikConfig unavailable on node L6: <nil>"},
                  {Status::Warning,
                   "There are sync variables that have been set in the dravik.cnf file that either have no effect or "
                   "have already been updated.\nList of these variables and nodes:\n"
                   "\t var: max_connection_threads, cnf value: 100, db value: 192, nodes: [\"L3\"]\n"
                   "\t var: max_connection_threads, cnf value: 256, db value: 192, nodes: [\"L1\" \"L2\"]\n"
                   "Please make sure that you haven't manually updated the dravik.cnf file. All sync variables must be "
                   "set by running\n'SET GLOBAL variable_name=value' on the master aggregator node. To see the list of "
                   "sync variables, run\n'DUMP CLUSTER VARIABLES'. See " + doc + " for more information."}}));
}

// L1's file holds a real mismatch, 256 against 192, yet no warning may appear: a body that fails
// partway is not judged. L2 shows that the collection error is reported, not the error of the cut
// body.
TEST(SyncCnfVariablesTest, CutAndUncollectedFilesAreUnavailable) {
  FakeReport report;
  Cluster(report, "h1", {{"L1"}, {"L2"}});
  report.Data("h1", "syncVariables", Sync({{"L1", {{"max_connection_threads", "192"}}}, {"L2", {{"max_connection_threads", "192"}}}}));
  NodeFiles(report, "h1", "dravikConfig",
            {{"L1", "[server]\nmax_connection_threads = 256\n"}, {"L2", "", "open /var/lib/dravik/L2/dravik.cnf: permission denied"}});
  CutConfigs cut(report.Reader());
  EXPECT_EQ(Got(SyncCnfVariablesCheck(cut)),
            (Want{{Status::Unavailable, "dravikConfig unavailable on node L1: unexpected EOF"},
                  {Status::Unavailable, "dravikConfig unavailable on node L2: open /var/lib/dravik/L2/dravik.cnf: permission denied"}}));
}

// The cases cover both levels: a difference among the leaves is a failure, one between leaves and
// aggregators a note. A master and an aggregator with the same value fall into one group, so 8000
// is listed once.
TEST(ConsistentMaxMemoryTest, LeavesAggregatorsAndTheirValues) {
  struct Case {
    std::string name;
    std::vector<std::pair<NodeSpec, std::string>> nodes;  // node, maximum_memory
    Want want;
  } cases[] = {
      {"one leaf differs",
       {{{"L1"}, "10000"}, {{"L2"}, "10000"}, {{"L3"}, "12000"}},
       {{Status::Failure, "Inconsistent maximum_memory values for leaves:\n10000Mb on [L1 L2]\n12000Mb on [L3]"}}},
      {"leaves and aggregators apart",
       {{{"L1"}, "10000"},
        {{"L2"}, "10000"},
        {{"M1", db::dravik::Role::Master}, "8000"},
        {{"A1", db::dravik::Role::Aggregator}, "8000"}},
       {{Status::Note,
         "Inconsistent maximum_memory values for aggregators and leaves:\n[8000] Mb on aggregators\n[10000] Mb on "
         "leaves"}}},
      {"all the same", {{{"L1"}, "10000"}, {{"M1", db::dravik::Role::Master}, "10000"}}, {}},
      {"no aggregators", {{{"L1"}, "10000"}}, {}},
      {"unreadable values warn",
       {{{"L1"}, ""}, {{"L2"}, "lots"}},
       {{Status::Warning, "Variable maximum_memory in not defined for node L1"},
        {Status::Warning, "Cannot parse maximum_memory variable as int: \"lots\""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReport report;
    std::vector<NodeSpec> specs;
    std::map<std::string, std::map<std::string, std::string>> vars;
    for (const auto& [spec, value] : c.nodes) {
      specs.push_back(spec);
      // An empty value stands for a node that answered without maximum_memory. The node must stay
      // in the map: left out, it would get the warning about missing variables info instead of the
      // one about the undefined variable.
      vars[spec.ID] = value.empty() ? std::map<std::string, std::string>{} : std::map<std::string, std::string>{{"maximum_memory", value}};
    }
    Cluster(report, "h1", specs).Data("h1", "showVariables", ShowVariables(vars));
    EXPECT_EQ(Got(ConsistentMaxMemoryCheck(report.Reader())), c.want);
  }
}

// Output in the layout of free -m. Only the memory total varies, as the check uses no other
// figure; the rest is filler that makes the lines complete.
std::string Free(int64_t total) {
  return "               total        used        free      shared  buff/cache   available\n"
         "Mem:           " + std::to_string(total) + "        1000       14000          10        1000       15000\n"
         "Swap:              0           0           0\n";
}

// The cases sit on both sides of each limit. With one node on the host, its maximum_memory is also
// the host's total: at 131072 MiB, 120832 passes and 120833 fails. A table memory of 1 keeps the
// node's own limit out of the way. Without maximum_memory the table memory is not read, so there
// is one result and not two.
TEST(MaxMemorySettingsTest, NodeAndHostLimits) {
  struct Case {
    std::string name;
    int64_t ram;
    std::map<std::string, std::string> vars;
    Want want;
  } cases[] = {
      {"table memory at the limit", 131072, {{"maximum_memory", "10000"}, {"maximum_table_memory", "9099"}}, {}},
      {"table memory over the limit", 131072, {{"maximum_memory", "10000"}, {"maximum_table_memory", "9100"}},
       {{Status::Failure, "maximum_table_memory too high for node h1:3306 (L1) (91% of maximum_memory) [9100/10000]"},
        {Status::Note, "recommend maximum_table_memory 9100 => 9000"}}},
      {"a large host keeps 10 GiB", 131072, {{"maximum_memory", "120833"}, {"maximum_table_memory", "1"}},
       {{Status::Failure, "total maximum_memory of all nodes on h1 too high (92% of RAM) [120833/131072]"}}},
      {"a large host at its limit", 131072, {{"maximum_memory", "120832"}, {"maximum_table_memory", "1"}}, {}},
      {"a mid host keeps 9 percent", 65536, {{"maximum_memory", "59637"}, {"maximum_table_memory", "1"}},
       {{Status::Failure, "total maximum_memory of all nodes on h1 too high (90% of RAM) [59637/65536]"}}},
      {"a small host", 8000, {{"maximum_memory", "7279"}, {"maximum_table_memory", "1"}}, {}},
      {"a small host over", 8000, {{"maximum_memory", "7280"}, {"maximum_table_memory", "1"}},
       {{Status::Failure, "total maximum_memory of all nodes on h1 too high (91% of RAM) [7280/8000]"}}},
      {"missing values", 131072, {{"maximum_table_memory", "1"}},
       {{Status::Unavailable, "maximum_memory unavailable on node h1:3306 (L1): maximum_memory not found among `SHOW VARIABLES` output"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReport report;
    Cluster(report, "h1", {{"L1"}}).Data("h1", "showVariables", ShowVariables({{"L1", c.vars}}));
    // The memory total comes from the plain output of the command, so these cases also run the
    // free reader.
    report.Stdout("h1", "free", Free(c.ram));
    EXPECT_EQ(Got(MaxMemorySettingsCheck(report.Reader())), c.want);
  }
  // The host memory as the free reader reads it: output it cannot read
  // makes the host unavailable, with the reader's words.
  struct Unreadable {
    std::string name;
    std::string free;
    std::string want;
  } unreadable[] = {
      {"two lines", "total\nMem: 131072 1 2 3 4 5",
       "free unavailable on host h1: failed to read information about memory and swap"},
      {"a short memory line", "total\nMem: 131072 1 2\nSwap: 0 0 0\n",
       "free unavailable on host h1: cannot parse memory information"},
  };
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.name);
    FakeReport report;
    Cluster(report, "h1", {{"L1"}})
        .Data("h1", "showVariables",
              ShowVariables({{"L1", {{"maximum_memory", "10"}, {"maximum_table_memory", "1"}}}}));
    report.Stdout("h1", "free", c.free);
    Want got = Got(MaxMemorySettingsCheck(report.Reader()));
    // One result and no more: the check leaves the host once its memory cannot be read. The
    // assertion also stops the test before an empty list is indexed.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, Status::Unavailable);
    EXPECT_THAT(got[0].second, ::testing::StartsWith(c.want));
  }
}

// L1 sits exactly at 5120 and passes, with the text after the number ignored. L2 is just over, L3
// has only blanks, and L4 answered without the variable.
TEST(MallocActiveMemoryTest, FirstWordInMegabytes) {
  FakeReport report;
  Cluster(report, "h1", {{"L1"}, {"L2"}, {"L3"}, {"L4"}});
  const std::vector<std::string> cols = {"Variable_name", "Value"};
  report.Data("h1", "showStatusExtended",
              base::core::Json::array({Answer("L1", cols, {{"Malloc_active_memory", "5120.000 (+1.0 MB)"}}),
                                       Answer("L2", cols, {{"Malloc_active_memory", "5121"}}),
                                       Answer("L3", cols, {{"Malloc_active_memory", "  "}}),
                                       Answer("L4", cols, {{"Uptime", "5"}})}));
  // The failure names the bare node ID, while the unavailable results use NodeInfo, which adds
  // host and port.
  EXPECT_EQ(Got(MallocActiveMemoryCheck(report.Reader())),
            (Want{{Status::Failure, "Malloc_active_memory too high on node L2 (5.00 GB)"},
                  {Status::Unavailable, "showStatusExtended unavailable on node h1:3306 (L3): strconv.ParseFloat: parsing \"\": invalid syntax"},
                  {Status::Unavailable, "showStatusExtended unavailable on node h1:3306 (L4): Malloc_active_memory not found in `SHOW STATUS EXTENDED`"}}));
}

// A schema dump as the schema collector writes it, for database `db`.
std::string Dump(const std::string& db, const std::vector<std::pair<std::string, std::string>>& objects) {
  std::string out = "-- Database: `" + db + "`\n\n-- CREATE DATABASE IF NOT EXISTS `" + db + "`;\n\n-- USE `" + db + "`;\n\n";
  for (const auto& [heading, name] : objects) {
    out += "-- " + heading + ": `" + db + "`.`" + name + "`\nCREATE TABLE `" + name + "` (a int);\n\n";
  }
  return out;
}

// A blank inside a name, as in "p q", is clean; only the ends count. A name padded at both ends is
// called leading. The case with all four kinds lists them in another order in the dump than in the
// expected result, which pins the order by kind.
TEST(WhitespacesInObjectNameTest, PaddedNamesOnceAcrossHostsAndFiles) {
  struct Case {
    std::string name;
    std::map<std::string, std::vector<Entry>> hosts;
    Want want;
  } cases[] = {
      {"clean names", {{"h1", {{"app.sql", Dump("app", {{"Table", "t"}, {"Procedure", "p q"}, {"Pipeline", "in"}})}}}}, {}},
      {"a table with a trailing blank on two hosts",
       {{"h1", {{"app.sql", Dump("app", {{"Table", "t "}})}}}, {"h2", {{"app.sql", Dump("app", {{"Table", "t "}})}}}},
       {{Status::Warning, "Table or view `app`.`t ` has trailing whitespace in its name"}}},
      {"a database with a leading tab", {{"h1", {{"x.sql", Dump("\tx", {{"Table", "t"}})}}}},
       {{Status::Warning, "Database `\tx` has leading whitespace in its name"}}},
      {"names of blanks only, and padded at both ends",
       {{"h1", {{"a.sql", Dump("   ", {{"Function", " f "}})}}}},
       {{Status::Warning, "Database `   ` has leading whitespace in its name"},
        {Status::Warning, "Function `   `.` f ` has leading whitespace in its name"}}},
      {"each kind, in kind order",
       {{"h1", {{"a.sql", Dump("a", {{"Pipeline", "p\r"}, {"Procedure", "\fq"}, {"Table", "v\n"}, {"Function", "f\t"}})}}}},
       {{Status::Warning, "Table or view `a`.`v\n` has trailing whitespace in its name"},
        {Status::Warning, "Procedure `a`.`\fq` has leading whitespace in its name"},
        {Status::Warning, "Function `a`.`f\t` has trailing whitespace in its name"},
        {Status::Warning, "Pipeline `a`.`p\r` has trailing whitespace in its name"}}},
      {"the same name in two databases", {{"h1", {{"a.sql", Dump("a", {{"Table", " t"}})}, {"b.sql", Dump("b", {{"Table", " t"}})}}}},
       {{Status::Warning, "Table or view `a`.` t` has leading whitespace in its name"},
        {Status::Warning, "Table or view `b`.` t` has leading whitespace in its name"}}},
      {"a vertical tab is not whitespace here", {{"h1", {{"a.sql", Dump("a\v", {{"Table", "\vt"}})}}}}, {}},
      {"an uncollected file, then a padded name",
       {{"h1", {{"a.sql", "", "open a.sql: permission denied"}, {"b.sql", Dump("b ", {})}}}},
       {{Status::Note, "cannot read file a.sql: open a.sql: permission denied"},
        {Status::Warning, "Database `b ` has trailing whitespace in its name"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReport report;
    // Hosts come from a map and are added in name order; the table found on both h1 and h2 must
    // still give a single warning.
    for (const auto& [host, files] : c.hosts) report.Files(host, "schema", files);
    EXPECT_EQ(Got(WhitespacesInObjectNameCheck(report.Reader())), c.want);
  }

  // A host without aggregators has no dumps: nothing to judge there.
  FakeReport leaves;
  // The collector is there but holds no files, so h2 adds no result. That differs from a host
  // without the collector, which the next report covers.
  leaves.Empty("h2", "schema");
  leaves.Files("h1", "schema", {{"a.sql", Dump("a", {{"Table", "t "}})}});
  EXPECT_EQ(Got(WhitespacesInObjectNameCheck(leaves.Reader())),
            (Want{{Status::Warning, "Table or view `a`.`t ` has trailing whitespace in its name"}}));

  FakeReport report;
  // h0 is known to the report but has no schema data, so it is unavailable; the check must still
  // go on to h1 and find the padded table there.
  report.Host("h0");
  report.Files("h1", "schema", {{"a.sql", Dump("a", {{"Table", "t "}})}});
  Want got = Got(WhitespacesInObjectNameCheck(report.Reader()));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, Status::Unavailable);
  // rfind with position 0 can match only at the start, so this tests the beginning of the message
  // and leaves the reader's own reason open.
  EXPECT_EQ(got[0].second.rfind("schema unavailable on host h0", 0), 0u) << got[0].second;
  // With the body cut, the padded table of h1 is no longer found and a note takes its place. The
  // result for h0 still comes first, hence the look at the last entry alone.
  CutConfigs cut(report.Reader(), "schema");
  EXPECT_EQ(Got(WhitespacesInObjectNameCheck(cut)).back(),
            (std::pair<Status, std::string>{Status::Note, "cannot read file a.sql: unexpected EOF"}));
}

}  // namespace
}  // namespace traskel::ops::report::checkers
