// optimize and query parsed and run as plenk-admin runs them, in process:
// optimize over the test world's hosts (with chosen core and memory counts),
// query through the simulated dravikctl and directly against a real MariaDB
// server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "model/cluster/world_testing.h"
#include "programs/admin/world_testing.h"
#include "tests/support/mariadb_server.h"

namespace traskel::programs::admin::world::optimize_query {
namespace {

using namespace ops::set_role::world_testing;
using tests::support::MariaDBServer;

// h2 and h3 agree on cores and memory; h4 has twice both.
const std::vector<std::string> kWorld = {"h1", "h2:nproc=16,memkb=16777216", "h3:nproc=16,memkb=16777216",
                                         "h4:nproc=32,memkb=33554432", "h5"};

const std::string kMaster = "O1MASTER00000000000000000000000000000000";
const std::string kQueried = "Q5NODE000000000000000000000000000000000A";

// One command line as the entry point runs it, in an environment whose
// registered hosts are `hosts`. The sessions live for the whole run, one per
// host list, so that the hosts' SSH masters are started once.
Ran Admin(const std::vector<std::string>& hosts, const std::vector<std::string>& args) {
  static std::map<std::vector<std::string>, std::unique_ptr<admin::AdminSession>> sessions;
  std::unique_ptr<admin::AdminSession>& session = sessions[hosts];
  if (session == nullptr) session = std::make_unique<admin::AdminSession>(hosts);
  return session->Run(args);
}

// A master on h1, two leaves on each of h2, h3 and h4 (all stopped), and a
// running node with root password "pw" on h5; made once per run, the hosts
// side by side.
void MakeCluster() {
  static bool made = false;
  if (made) return;
  made = true;
  namespace wt = model::cluster::world_testing;
  std::vector<std::thread> makers;
  makers.emplace_back([] { wt::MakeNode("h1", kMaster, 3306, "Master"); });
  int port = 3310;
  for (const char* host : {"h2", "h3", "h4"}) {
    makers.emplace_back([host, port] {
      for (int i = 0; i < 2; ++i) {
        std::string id = "O" + std::string(host).substr(1) + "LEAF" + std::to_string(i);
        id.resize(40, '0');
        wt::MakeNode(host, id, port + i, "Leaf");
      }
    });
    port += 2;
  }
  makers.emplace_back([] {
    World admin(tests::support::kSudoUser, {"h5"});
    ops::set_role::MakeNode(admin, "h5", kQueried, 3320, "pw");
  });
  for (std::thread& t : makers) t.join();
}

// Sets an environment variable for the scope.
struct ScopedEnv {
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  const char* name_;
};

const std::string kPartitionsPlan =
    "    - Run 'dravikctl update-config --set-global --key default_partitions_per_leaf --value 8'\n";

TEST(OptimizeWorld, PartitionsOnTheMastersHost) {
  REQUIRE_SSH_HOSTS();
  MakeCluster();
  const size_t h1_before = ops::set_role::CallCount("h1"), h2_before = ops::set_role::CallCount("h2"),
               h3_before = ops::set_role::CallCount("h3");
  Ran ran = Admin({"h1", "h2", "h3"}, {"optimize", "--yes"});
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.out;
  EXPECT_THAT(ran.out, HasSubstr("traskel will perform the following actions:\n"
                                 "  · On host h1:22:\n" +
                                 kPartitionsPlan +
                                 "  · On host h2:22:\n"
                                 "    - Run 'dravikctl optimize'\n"
                                 "  · On host h3:22:\n"
                                 "    - Run 'dravikctl optimize'\n\n"));
  EXPECT_THAT(ran.out,
              AllOf(HasSubstr("✓ Ran 'dravikctl optimize' on host h2\n"),
                    HasSubstr("\t\t\t\t\t\t\t\tdravikctl output:\n\t\t\t\t\t\t\t\tSet maximum_memory to"),
                    HasSubstr("✓ Ran 'dravikctl update-config --set-global --key "
                              "default_partitions_per_leaf --value 8' on host h1\n"),
                    Not(HasSubstr("WARNING")), HasSubstr("Operation completed successfully\n")));
  EXPECT_THAT(ops::set_role::Calls("h1", h1_before),
              Contains("update-config --key default_partitions_per_leaf --value 8 --set-global"));
  EXPECT_THAT(ops::set_role::Calls("h1", h1_before), Not(Contains(StartsWith("optimize"))));
  EXPECT_THAT(ops::set_role::Calls("h2", h2_before), Contains("optimize"));
  EXPECT_THAT(ops::set_role::Calls("h3", h3_before), Contains("optimize"));
  // What a host's dravikctl says of its versions is asked once for the run,
  // whichever of the run's clients needs it.
  const std::vector<std::string> h2_calls = ops::set_role::Calls("h2", h2_before);
  for (const char* question : {"version", "api-version"}) {
    EXPECT_EQ(std::count(h2_calls.begin(), h2_calls.end(), question), 1)
        << question << " in " << ::testing::PrintToString(h2_calls);
  }

  // The flags keep their order whatever the command line's; no partitions
  // are changed when asked not to.
  const size_t h1_again = ops::set_role::CallCount("h1"), h2_again = ops::set_role::CallCount("h2");
  ran = Admin({"h1", "h2", "h3"},
              {"optimize", "--yes", "--memory-percentage", "50", "--no-numa", "--no-partition-change"});
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.out;
  EXPECT_THAT(ran.out,
              AllOf(HasSubstr("  · On host h2:22:\n"
                              "    - Run 'dravikctl optimize --no-numa --memory-percentage 50'\n"),
                    Not(HasSubstr("On host h1:22")),
                    HasSubstr("✓ Ran 'dravikctl optimize --no-numa --memory-percentage 50' on host h3\n")));
  EXPECT_THAT(ops::set_role::Calls("h2", h2_again), Contains("optimize --no-numa --memory-percentage 50"));
  EXPECT_THAT(ops::set_role::Calls("h1", h1_again), Not(Contains(StartsWith("update-config"))));
}

TEST(OptimizeWorld, UnevenHostsAndNothingToDo) {
  REQUIRE_SSH_HOSTS();
  MakeCluster();
  // 16 and 32 cores: no partition count; twice the memory per leaf on h4.
  const size_t h1_before = ops::set_role::CallCount("h1");
  Ran ran = Admin({"h1", "h2", "h4"}, {"optimize", "--yes"});
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.out;
  EXPECT_THAT(ran.out, HasSubstr("WARNING: Cluster is not optimal as there is no uniform optimal memory "
                                 "allocation per leaf. This is likely due to having a different number of "
                                 "leaves per host, or hosts having different amounts of memory.\n"));
  EXPECT_THAT(ran.out,
              AllOf(Not(HasSubstr("On host h1:22")), HasSubstr("✓ Ran 'dravikctl optimize' on host h4\n")));
  EXPECT_THAT(ops::set_role::Calls("h1", h1_before), Not(Contains(StartsWith("update-config"))));

  // Only the master: nothing to plan, nothing asked, no record.
  ran = Admin({"h1"}, {"optimize", "--yes"});
  ASSERT_FALSE(ran.err) << ran.err.Message();
  EXPECT_EQ(ran.out, "traskel found nothing to do\n");
}

TEST(OptimizeWorld, AFailedHostFailsTheCommandAfterTheOthers) {
  REQUIRE_SSH_HOSTS();
  MakeCluster();
  ops::set_role::Sim(
      "inject", "h2",
      {R"({"match": {"subcommand": "optimize"}, "times": 1, "exitStatus": 1, "stdout": "", "stderr": "Error: numactl crashed\n"})"});
  ASSERT_FALSE(HasFailure());
  const size_t h1_before = ops::set_role::CallCount("h1"), h3_before = ops::set_role::CallCount("h3");
  Ran ran = Admin({"h1", "h2", "h3"}, {"optimize", "--yes", "--json"});
  ASSERT_TRUE(ran.err);
  EXPECT_THAT(ran.err.Message(), AllOf(StartsWith("optimize did not complete on every host:\n"
                                                  "  · Failed to run 'dravikctl optimize' on host h2: "),
                                       HasSubstr("numactl crashed")));
  EXPECT_THAT(ran.out, Not(HasSubstr("{}")));
  // The other hosts had their turn.
  EXPECT_THAT(ops::set_role::Calls("h3", h3_before), Contains("optimize"));
  EXPECT_THAT(ops::set_role::Calls("h1", h1_before),
              Contains(StartsWith("update-config --key default_partitions_per_leaf")));
}

TEST(QueryWorld, ThroughDravikctl) {
  REQUIRE_SSH_HOSTS();
  MakeCluster();
  const size_t before = ops::set_role::CallCount("h5");
  Ran ran = Admin({"h1", "h5"},
                  {"query", "--yes", "--dravik-id", "Q5NODE0000", "--sql", "SELECT @@dravik_id", "-p", "pw"});
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.out;
  EXPECT_THAT(ran.out, AllOf(HasSubstr("Traskel will perform the following actions on host h5:\n"
                                       "  · Run 'dravikctl query --sql SELECT @@dravik_id'\n"),
                             HasSubstr("✓ Successfully ran 'dravikctl query'\n"), HasSubstr("@@dravik_id"),
                             HasSubstr(kQueried), Not(HasSubstr("pw\n"))));
  EXPECT_THAT(ops::set_role::Calls("h5", before),
              Contains("query --dravik-id Q5NODE0000 --sql SELECT @@dravik_id --password ***** --row-timeout 1m0s"));

  // The named host and strict mode; the record in JSON.
  ran = Admin({"h1", "h5"}, {"query", "--yes", "--json", "--ctl-host", "h5", "--dravik-id", "Q5NODE0000",
                             "--sql", "SELECT @@dravik_id", "--strict-mode", "--row-timeout", "30s"});
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.out;
  ASSERT_NE(ran.out.find("{\n"), std::string::npos) << ran.out;
  EXPECT_EQ(nlohmann::json::parse(ran.out.substr(ran.out.find("{\n"))),
            nlohmann::json::parse(R"({"columns": ["@@dravik_id"], "rows": [{"@@dravik_id": ")" + kQueried +
                                  R"("}]})"));
  EXPECT_THAT(ops::set_role::Calls("h5", before), Contains(HasSubstr("--row-timeout 30s --strict-mode")));

  // Without --yes the plan is refused and nothing runs.
  const size_t unasked = ops::set_role::CallCount("h5");
  ran = Admin({"h1", "h5"}, {"query", "--dravik-id", "Q5NODE0000", "--sql", "SELECT @@dravik_id"});
  ASSERT_TRUE(ran.err);
  EXPECT_THAT(ops::set_role::Calls("h5", unasked), Not(Contains(StartsWith("query"))));

  // A server error: the failure line names the node as typed.
  ran =
      Admin({"h1", "h5"}, {"query", "--yes", "--dravik-id", "Q5NODE0000", "--sql", "SELECT @@no_such_thing"});
  ASSERT_TRUE(ran.err);
  EXPECT_THAT(ran.err.Message(), HasSubstr("Error 1193"));
  EXPECT_THAT(ran.out, HasSubstr("✘ Failed to run the query on node: Q5NODE0000\n"));
}

// The direct path needs no SSH host, only the server.
class QueryDirect : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_MARIADB_SERVER(db_);
  }
  Ran Query(std::vector<std::string> args) {
    std::vector<std::string> line = {"query", "--host", db_->host(), "--port", std::to_string(db_->port())};
    line.insert(line.end(), args.begin(), args.end());
    return Admin({}, line);
  }
  MariaDBServer* db_ = nullptr;
};

TEST_F(QueryDirect, RowsNullsAndCutValues) {
  const std::string cut(61, 'x'), whole(60, 'y');
  Ran ran = Query({"--user", MariaDBServer::kUser, "-p", MariaDBServer::kPassword, "--sql",
                   "SELECT 1 AS a, NULL AS b, REPEAT('x', 61) AS c, REPEAT('y', 60) AS d"});
  ASSERT_FALSE(ran.err) << ran.err.Message();
  EXPECT_THAT(ran.out, AllOf(HasSubstr("NULL"), HasSubstr(std::string(57, 'x') + "..."), Not(HasSubstr(cut)),
                             HasSubstr(whole), Not(HasSubstr("Traskel will")), Not(HasSubstr("✓"))));

  // Repeated names collapse into one value per row; NULL is text in JSON too.
  ran = Query({"--json", "--user", MariaDBServer::kUser, "-p", MariaDBServer::kPassword, "--sql",
               "SELECT 1 AS a, 2 AS a, NULL AS n"});
  ASSERT_FALSE(ran.err) << ran.err.Message();
  nlohmann::json record = nlohmann::json::parse(ran.out);
  EXPECT_EQ(record["columns"], nlohmann::json({"a", "a", "n"}));
  EXPECT_EQ(record["rows"], nlohmann::json::parse(R"([{"a": "2", "n": "NULL"}])"));

  struct Case {
    std::string sql, out;
  };
  for (const Case& c : std::vector<Case>{{"DO 1", "Query OK\n"},
                                         {"SELECT 1 AS a FROM DUAL WHERE 1 = 0", "Empty result set\n"}}) {
    SCOPED_TRACE(c.sql);
    ran = Query({"--user", MariaDBServer::kUser, "-p", MariaDBServer::kPassword, "--sql", c.sql});
    ASSERT_FALSE(ran.err) << ran.err.Message();
    EXPECT_EQ(ran.out, c.out);
  }
}

TEST_F(QueryDirect, Accounts) {
  // A root account over TCP without a password.
  ASSERT_TRUE(db_->RunSql("CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY ''"));
  ScopedEnv password("DRAVIK_PASSWORD", MariaDBServer::kPassword);
  // No --user: root with the empty password; the variable is not read for root.
  Ran ran = Query({"--sql", "SELECT CURRENT_USER() AS u"});
  ASSERT_FALSE(ran.err) << ran.err.Message();
  EXPECT_THAT(ran.out, HasSubstr("root@127.0.0.1"));
  // Another user takes the variable's password.
  ran = Query({"--user", MariaDBServer::kUser, "--sql", "SELECT CURRENT_USER() AS u"});
  ASSERT_FALSE(ran.err) << ran.err.Message();
  EXPECT_THAT(ran.out, HasSubstr("tester@%"));
  // A given password wins over the variable.
  ran = Query({"--user", MariaDBServer::kUser, "-p", "wrong", "--sql", "SELECT 1"});
  ASSERT_TRUE(ran.err);
  EXPECT_THAT(ran.err.Message(), HasSubstr("Access denied for user 'tester'"));
}

TEST_F(QueryDirect, ErrorsAndTheLimitPerRow) {
  const std::vector<std::string> login = {"--user", MariaDBServer::kUser, "-p", MariaDBServer::kPassword};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = login;
    args.insert(args.end(), more.begin(), more.end());
    return Query(args);
  };
  ASSERT_TRUE(db_->RunSql("CREATE DATABASE IF NOT EXISTS oq"));
  Ran ran = with({"--sql", "SELECT * FROM oq.no_such_table"});
  ASSERT_TRUE(ran.err);
  EXPECT_THAT(ran.err.Message(), HasSubstr("1146"));

  // The first row fills the server's buffer and arrives at once; the
  // second comes a second later.
  const std::string slow = "SELECT IF(seq = 1, REPEAT('x', 100000), SLEEP(1)) AS v FROM oq.seq_1_to_2";
  ran = with({"--sql", slow, "--row-timeout", "300ms"});
  ASSERT_TRUE(ran.err);
  EXPECT_EQ(ran.err.Message(), "took too long to fetch query result row");
  EXPECT_EQ(ran.out, "") << "nothing is printed before the whole result is read";
  ran = with({"--sql", slow, "--row-timeout", "0s", "--json"});
  ASSERT_FALSE(ran.err) << ran.err.Message();
  EXPECT_EQ(nlohmann::json::parse(ran.out)["rows"].size(), 2u);
  // The limit is per row, not for the whole result: three rows of 0.4 s
  // each within a limit of 1 s.
  ran = with({"--sql", "SELECT CONCAT(SLEEP(0.4), REPEAT('x', 100000)) AS v FROM oq.seq_1_to_3",
              "--row-timeout", "1s"});
  ASSERT_FALSE(ran.err) << ran.err.Message();
  // A result of 100 GB is read no further than a result may hold.
  ran = with({"--sql", "SELECT REPEAT('x', 1048576) AS v FROM oq.seq_1_to_100000"});
  ASSERT_TRUE(ran.err);
  EXPECT_EQ(ran.err.Message(),
            "the statement's result passed 256 MiB, more than a result read here may hold; it was read no further");
  EXPECT_EQ(ran.out, "");
}

TEST_F(QueryDirect, MultipleResultSets) {
  ASSERT_TRUE(db_->RunSql("CREATE DATABASE IF NOT EXISTS oq"));
  std::string out;
  ASSERT_TRUE(db_->RunSql(
      "DELIMITER //\nCREATE OR REPLACE PROCEDURE oq.two() BEGIN SELECT 1 AS a; SELECT 2 AS b; END//", &out))
      << out;
  Ran ran = Query({"--user", MariaDBServer::kUser, "-p", MariaDBServer::kPassword, "--sql", "CALL oq.two()"});
  ASSERT_TRUE(ran.err);
  EXPECT_EQ(ran.err.Message(), "could not process query results: multiple result sets not supported");
}

}  // namespace
}  // namespace traskel::programs::admin::world::optimize_query

int main(int argc, char** argv) {
  return traskel::tests::support::RunWithSshHosts(argc, argv, traskel::programs::admin::world::optimize_query::kWorld);
}
