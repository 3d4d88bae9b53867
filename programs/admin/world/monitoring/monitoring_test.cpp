// configure-monitoring, start-monitoring, stop-monitoring, dump and sync-ldap
// parsed and run as plenk-admin runs them, in process over the test world's
// hosts: the checks that come before any connection, then the commands
// against one cluster (a master aggregator on h1, a leaf on h2) whose
// simulated server records what they create.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "db/dravikctl/client/client.h"
#include "model/config/state.h"
#include "model/host_selection/connectors.h"
#include "programs/admin/world_testing.h"
#include "tests/support/hostile_ldap_server.h"
#include "tests/support/processes.h"
#include "tests/support/signal_loop.h"
#include "tests/support/slapd_server.h"
#include "tests/support/temp_dir.h"

namespace traskel::programs::admin::world::monitoring {
namespace {

using namespace ops::set_role::world_testing;
using Json = nlohmann::json;

const std::vector<std::string> kWorld = {"h1", "h2"};

Ran Admin(const std::vector<std::string>& hosts, const std::vector<std::string>& args) {
  static std::map<std::vector<std::string>, std::unique_ptr<admin::AdminSession>> sessions;
  std::unique_ptr<admin::AdminSession>& session = sessions[hosts];
  if (session == nullptr) session = std::make_unique<admin::AdminSession>(hosts);
  return session->Run(args);
}

TEST(MonitoringWorld, FlagRulesBeforeAnyConnection) {
  REQUIRE_SSH_HOSTS();
  ::unsetenv("EXPORTER_PASSWORD");
  // A state file larger than any directory's state (sparse: nothing is
  // written), and one that holds it.
  tests::support::TempDir files;
  const std::string big_state = files.path() + "/big-state.json";
  std::ofstream(big_state).close();
  std::filesystem::resize_file(big_state, (size_t{64} << 20) + 1);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"configure-monitoring", "--stop-exporter", "--exporter-port", "9104"},
       "--stop-exporter is incompatible with other flags"},
      {{"configure-monitoring", "--stop-exporter", "-u", "root"}, "--stop-exporter is incompatible with other flags"},
      {{"configure-monitoring", "--yes"},
       "neither required flag \"exporter-password\" nor env variable EXPORTER_PASSWORD is set"},
      {{"start-monitoring", "--exporter-host", "mon1"}, "required flag(s) \"password\" not set"},
      {{"start-monitoring", "--password", "pw"}, "required flag(s) \"exporter-host\" not set"},
      {{"start-monitoring", "--password", "pw", "--exporter-host", "mon1", "--batch-interval", "14999"},
       "value 14999 for --batch-interval is lesser than the minimum required value 15000"},
      {{"start-monitoring", "--yes", "--password", "pw", "--exporter-host", "localhost"},
       "localhost is not accessible by all the hosts (please, indicate the --exporter-host which is accessible from "
       "all the hosts)"},
      {{"stop-monitoring", "--password", "pw"}, "required flag(s) \"exporter-host\" not set"},
      {{"dump", "--only", "users", "--exclude", "roles"}, "dump: --only and --exclude may not be used together"},
      {{"dump", "--only", "user"}, "unrecognized objects specified using --only: user"},
      {{"dump", "--exclude", "users, bogus"}, "unrecognized objects specified using --exclude: bogus"},
      {{"sync-ldap"},
       "either the --config-file flag or other flags (--uris, --groups, --search-base, --auth-method, "
       "--schema...) are required to set up synchronization"},
      {{"sync-ldap", "--groups", "dbas", "--uris", "ldap://127.0.0.1:389"}, "required flag \"search-base\" not set"},
      {{"sync-ldap", "--config-file", "/etc/hostname", "--user", "root"},
       "--config-file flag can not be used with other flags for this command; got: user"},
      {{"sync-ldap", "--groups", "dbas", "--uris", "ldaps://127.0.0.1:636", "--search-base", "dc=x"},
       "all URIs must begin with the prefix \"ldap\"; got \"ldaps\" in \"ldaps://127.0.0.1:636\""},
      {{"sync-ldap", "--groups", "dbas", "--ldap-state", "{}", "--uris", "ldap://x"},
       "the --ldap-state flag can not be used with the flags --schema, --uris, --start-tls, --ca-paths, --bind-user, "
       "--bind-credentials, --search-base, --query-filter, --user-object-class, --group-object-class, "
       "--user-attribute, --group-attribute, --user-member-of-attribute, --group-members-attribute, "
       "--user-principal-name-attribute"},
      {{"dump", "--output-path", ""}, "invalid argument \"\" for \"--output-path\" flag: cannot use an empty value"},
      // The state is decoded with the flag; URIs that do not parse say why.
      {{"sync-ldap", "--groups", "dbas", "--ldap-state", "{nope"},
       "invalid argument \"{nope\" for \"--ldap-state\" flag: [json.exception.parse_error.101] parse error at line 1, "
       "column 3: syntax error while parsing object key - invalid literal; last read: '{no'; expected string literal"},
      {{"sync-ldap", "--groups", "dbas", "--ldap-state", "[1]"},
       "invalid argument \"[1]\" for \"--ldap-state\" flag: LDAP state should be a JSON object, got [1]"},
      {{"sync-ldap", "--groups", "dbas", "--ldap-state", big_state},
       "invalid argument \"" + big_state + "\" for \"--ldap-state\" flag: " + big_state +
           " is larger than 64 MiB, more than such a file may hold"},
      {{"sync-ldap", "--groups", "dbas", "--uris", "ldap://[::1", "--search-base", "dc=x"},
       "parse \"ldap://[::1\": missing ']' in host"},
      {{"sync-ldap", "--groups", "dbas", "--uris", "ldap://%zz", "--search-base", "dc=x"},
       "parse \"ldap://%zz\": invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    Ran ran = Admin(kWorld, c.args);
    ASSERT_TRUE(ran.err) << c.args[0] << ": " << ran.out;
    EXPECT_EQ(ran.err.Message(), c.err) << ::testing::PrintToString(c.args);
  }
}

TEST(MonitoringWorld, HighCardinalityWarnsAndTheRefusedPlanSendsNothing) {
  REQUIRE_SSH_HOSTS();
  // An address literal: looked up without a name service, and never contacted.
  Ran ran = Admin(kWorld, {"start-monitoring", "--password", "pw", "--exporter-host", "192.0.2.7",
                           "--high-cardinality-metrics", "--retention-period", "3"});
  ASSERT_TRUE(ran.err);  // not confirmed
  EXPECT_THAT(ran.out, HasSubstr("WARNING: Value 15000 is lesser than the recommended value 60000 for batch_interval "
                                 "when using --high-cardinality-metrics."));
  EXPECT_THAT(ran.out, HasSubstr("Traskel will perform the following actions:\n"
                                 "  \u00b7 create a database metrics with tables and procedures for monitoring\n"
                                 "  \u00b7 set retention period to 3 days for 192.0.2.7:9104\n"));
  EXPECT_THAT(ran.out, ::testing::Not(HasSubstr("pw")));
}

const std::string kMaster = "MNMASTER00000000000000000000000000000000";
const std::string kLeaf = "MNLEAF0000000000000000000000000000000000";
const std::string kRootPassword = "pw-'master\\";

// One session and one cluster for the tests below.
class MonitoringCluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!SshHosts::Get()) return;
    session_ = new admin::AdminSession(kWorld);
    World& w = session_->world();
    ops::set_role::MakeNode(w, "h1", kMaster, 3306, kRootPassword);
    ops::set_role::MakeNode(w, "h2", kLeaf, 3310, "pw-leaf");
    auto master = model::host_selection::ConnectPrivilegeClient(ops::set_role::Long(), w.env, w.Host("h1"),
                                                                host::privilege::UserDravik);
    ASSERT_TRUE(master.ok()) << master.error().Message();
    ASSERT_FALSE((*master)->BootstrapAggregator(Long(), {"h1", kMaster}));
    ASSERT_FALSE((*master)->AddLeaf(Long(), {"h2", 3310, "", "pw-leaf", 0}));
  }
  // The cluster goes with the suite, so that a run of it again (a repeat)
  // finds the hosts as the first did.
  static void TearDownTestSuite() {
    if (session_) ops::set_role::RemoveEveryNode({"h1", "h2"});
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override { REQUIRE_SSH_HOSTS(); }

  static Ran Run(const std::vector<std::string>& args) { return session_->Run(args); }
  static Json Cluster() { return Json::parse(ops::set_role::Sim("cluster", "h1", {"show"})); }
  static Json Database(const std::string& name) {
    const Json cluster = Cluster();
    for (const Json& db : cluster["databases"]) {
      if (db["name"] == name) return db;
    }
    return Json();
  }
  static std::vector<std::string> Names(const Json& objects) {
    std::vector<std::string> names;
    for (const Json& o : objects) names.push_back(o["name"]);
    return names;
  }

  // sync-ldap's flags for the group dbas from a directory state in which
  // each of `members` is in dbas.
  static std::vector<std::string> SyncLDAPFromState(const std::vector<std::string>& members) {
    Json user_to_groups = Json::object();
    for (const std::string& user : members) user_to_groups[user] = {"dbas"};
    return {
        "sync-ldap",          "--yes",
        "--groups",           "dbas",
        "--auth-method",      "pam",
        "--pam-auth-service", "login",
        "--password",         kRootPassword,
        "--ldap-state",       Json{{"usersGroups", {{"userToGroups", user_to_groups}, {"groups", {"dbas"}}}}}.dump()};
  }
  // The master's host holds `sql` 15 s, then fails it without its work.
  static void HoldOnce(const std::string& sql) {
    ops::set_role::Sim("inject", "h1",
                       {R"({"match": {"sqlContains": ")" + sql +
                        R"("}, "times": 1, "delaySeconds": 15, "exitStatus": 1, "stderr": "Error: held\n"})"});
  }
  // A sync from a directory without users drops each of `users`: the sync
  // manages them.
  static void ExpectEachDroppedOnceGone(const std::vector<std::string>& users) {
    const size_t before = SshHosts::ReadLines(SshHosts::Get()->DravikctlCallLog("h1")).size();
    Ran gone = Run(SyncLDAPFromState({}));
    ASSERT_FALSE(gone.err) << gone.err.Message() << gone.out;
    const std::vector<std::string> dropped = ops::set_role::SentStatements("h1", before);
    for (const std::string& user : users) EXPECT_THAT(dropped, Contains("DROP USER '" + user + "'")) << user;
  }

  using World = ops::set_role::World;
  static admin::AdminSession* session_;
};
admin::AdminSession* MonitoringCluster::session_ = nullptr;

// The statements of a start for exporter mon1:9104 and server 8.1.2, one a
// line (kept beside the statement builders).
std::vector<std::string> GoldenStart(const std::string& host, const std::string& version) {
  std::ifstream in(tests::support::SourceDir() + "/ops/node_admin/testdata/monitoring_start.sql");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    for (auto [from, to] : {std::pair<std::string, std::string>{"mon1", host},
                            {"\"monitoring_version\": \"8.1.2\"", "\"monitoring_version\": \"" + version + "\""}}) {
      for (size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size())) {
        line.replace(at, from.size(), to);
      }
    }
    out.push_back(line);
  }
  return out;
}

TEST_F(MonitoringCluster, StartSendsTheSetUpOnceAgainAndStopStopsThePipelines) {
  const size_t from = ops::set_role::CallCount("h1");
  Ran started = Run({"-vvv", "start-monitoring", "--yes", "--password", kRootPassword, "--exporter-host", "192.0.2.7",
                     "--monitoring-version", "8.1.2"});
  ASSERT_FALSE(started.err) << started.err.Message() << started.out << started.log;
  const std::vector<std::string> sent = ops::set_role::SentStatements("h1", from);
  EXPECT_EQ(sent, GoldenStart("192.0.2.7", "8.1.2"));
  // The password reaches the server and nothing that is printed or logged.
  EXPECT_THAT(started.log, Not(HasSubstr("pw-'master")));
  EXPECT_THAT(started.out, Not(HasSubstr("pw-'master")));

  Json metrics = Database("metrics");
  EXPECT_THAT(Names(metrics["tables"]),
              ElementsAre("config", "metrics", "act_samples", "mv_queries", "cluster_info", "db_status", "mv_events",
                          "mv_nodes", "purge_log", "ints"));
  EXPECT_THAT(Names(metrics["procedures"]),
              ElementsAre("purge_metrics", "purge_blobs", "purge_data", "load_metrics", "load_blobs"));
  EXPECT_THAT(Names(metrics["functions"]), ElementsAre("trim_metric", "trim_host"));
  ASSERT_EQ(metrics["pipelines"].size(), 2u);
  for (const Json& p : metrics["pipelines"]) EXPECT_EQ(p["state"], "Running") << p["name"];

  // A second start finds everything in place and changes nothing that runs.
  Ran again = Run({"start-monitoring", "--yes", "--password", kRootPassword, "--exporter-host", "192.0.2.7"});
  ASSERT_FALSE(again.err) << again.err.Message() << again.out;
  EXPECT_EQ(Database("metrics")["tables"].size(), 10u);

  const size_t beforeStop = ops::set_role::CallCount("h1");
  Ran stopped = Run({"stop-monitoring", "--yes", "--password", kRootPassword, "--exporter-host", "192.0.2.7"});
  ASSERT_FALSE(stopped.err) << stopped.err.Message() << stopped.out;
  EXPECT_THAT(ops::set_role::SentStatements("h1", beforeStop),
              ElementsAre("STOP PIPELINE IF RUNNING `metrics`.`192.0.2.7_9104_metrics`",
                          "STOP PIPELINE IF RUNNING `metrics`.`192.0.2.7_9104_blobs`"));
  for (const Json& p : Database("metrics")["pipelines"]) EXPECT_EQ(p["state"], "Stopped") << p["name"];
}

TEST_F(MonitoringCluster, TheMonitoringVersionFlagDecidesTheVersionTheCommandWrites) {
  size_t from = ops::set_role::CallCount("h1");
  Ran old = Run({"start-monitoring", "--yes", "--password", kRootPassword, "--exporter-host", "192.0.2.8",
                 "--monitoring-version", "7.1.7"});
  ASSERT_TRUE(old.err);
  EXPECT_EQ(old.err.Message(),
            "plenk-admin start-monitoring is not supported by the version of the `quarneldb-server` specified by "
            "--monitoring-version (minimum required version is 7.1.8)");
  EXPECT_THAT(ops::set_role::SentStatements("h1", from), ElementsAre());
  Ran bad = Run({"start-monitoring", "--yes", "--password", kRootPassword, "--exporter-host", "192.0.2.8",
                 "--monitoring-version", "seven"});
  ASSERT_TRUE(bad.err);
  EXPECT_THAT(bad.err.Message(), HasSubstr("unable to parse specified version \"seven\""));

  from = ops::set_role::CallCount("h1");
  Ran lowest = Run({"start-monitoring", "--yes", "--password", kRootPassword, "--exporter-host", "192.0.2.8",
                    "--monitoring-version", "7.1.8"});
  ASSERT_FALSE(lowest.err) << lowest.err.Message() << lowest.out;
  EXPECT_EQ(ops::set_role::SentStatements("h1", from), GoldenStart("192.0.2.8", "7.1.8"));
}

TEST_F(MonitoringCluster, ConfigureMonitoringSetsTheExporterVariables) {
  // The exporter's variables, as a server that has them starts.
  for (const char* name : {"exporter_user", "exporter_password"})
    ops::set_role::Sim("cluster", "h1", {"set-var", name, ""});
  ops::set_role::Sim("cluster", "h1", {"set-var", "exporter_port", "0"});
  Json users = Cluster()["users"];
  for (Json& u : users) {
    if (u["user"] == "root") u["privileges"].push_back("SHOW METADATA");
  }
  ops::set_role::Sim("cluster", "h1", {"patch", Json{{"users", users}}.dump()});
  const std::string secret = "ex'po\\rter\"pw";
  ::setenv("EXPORTER_PASSWORD", secret.c_str(), 1);
  size_t from = ops::set_role::CallCount("h1");
  Ran set = Run({"-vvv", "configure-monitoring", "--yes", "-P", "9105"});
  ::unsetenv("EXPORTER_PASSWORD");
  ASSERT_FALSE(set.err) << set.err.Message() << set.out << set.log;
  EXPECT_THAT(ops::set_role::SentStatements("h1", from),
              AllOf(Contains("SET GLOBAL exporter_user = 'root'"),
                    Contains("SET GLOBAL exporter_password = 'ex\\'po\\\\rter\\\"pw'"),
                    Contains("SET GLOBAL exporter_port = 9105")));
  Json variables = Cluster()["nodeVariables"];
  Json values = Cluster()["variables"];
  values.update(variables.value("h1:3306", Json::object()));
  EXPECT_EQ(values["exporter_password"], secret);
  EXPECT_EQ(values["exporter_port"], "9105");
  EXPECT_THAT(set.out + set.log, AllOf(Not(HasSubstr("po\\rter")), Not(HasSubstr("po\\\\rter"))));

  // A user without SHOW METADATA is refused before any variable changes.
  from = ops::set_role::CallCount("h1");
  Ran refused = Run({"configure-monitoring", "--yes", "--exporter-user", "nobody", "--exporter-password", "x"});
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.Message(),
            "provided user should have SHOW METADATA permissions (\"nobody\" has no such permissions)");
  for (const std::string& sql : ops::set_role::SentStatements("h1", from))
    EXPECT_THAT(sql, Not(HasSubstr("SET GLOBAL"))) << sql;

  from = ops::set_role::CallCount("h1");
  Ran stop = Run({"configure-monitoring", "--yes", "--stop-exporter"});
  ASSERT_FALSE(stop.err) << stop.err.Message() << stop.out;
  EXPECT_THAT(ops::set_role::SentStatements("h1", from), Contains("SET GLOBAL exporter_port = 0"));
}

TEST_F(MonitoringCluster, DumpWritesWhatTheClusterHolds) {
  Run({"start-monitoring", "--yes", "--password", kRootPassword, "--exporter-host", "192.0.2.9",
       "--monitoring-version", "8.1.2"});
  tests::support::TempDir dir;
  const std::string path = dir.path() + "/dump.sql";
  Ran dumped = Run({"dump", "--only", "databases,tables,procedures,pipelines", "--databases", "metrics",
                    "--output-path", path});
  ASSERT_FALSE(dumped.err) << dumped.err.Message() << dumped.out << dumped.log;
  EXPECT_THAT(dumped.out, HasSubstr(path));
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::vector<std::string> golden = GoldenStart("192.0.2.9", "8.1.2");
  EXPECT_THAT(text.str(), AllOf(HasSubstr("--\n-- Objects for database `metrics`\n--\n\nUSE `metrics`;\n"),
                                HasSubstr("-- Table `config`\n\n" + golden[1] + ";\n"),
                                HasSubstr("DELIMITER //\n" + golden[10] + "//\nDELIMITER ;\n"),
                                HasSubstr(golden[21] + ";\n")));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Ran missing = Run({"dump", "--databases", "nope", "--output-path", dir.path() + "/other.sql"});
  ASSERT_TRUE(missing.err);
}

// dump needs a server of 7.0.15 or later: an older one fails before the file
// is made.
TEST_F(MonitoringCluster, DumpNeedsTheMinimumServerVersion) {
  tests::support::TempDir dir;
  struct Restore {
    ~Restore() { ops::set_role::Sim("set", "h1", {"version=8.1.30"}); }
  } restore;
  ops::set_role::Sim("set", "h1", {"version=7.0.14"});
  Ran older = Run({"dump", "--only", "databases", "--output-path", dir.path() + "/old.sql"});
  ASSERT_TRUE(older.err) << older.out;
  EXPECT_EQ(older.err.Message(),
            "plenk-admin dump is not supported by the installed version of `quarneldb-server` (the minimum "
            "`quarneldb-server` version required to run this command is 7.0.15; consider running `plenk-deploy "
            "upgrade`to upgrade to a newer version)");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/old.sql"));
  ops::set_role::Sim("set", "h1", {"version=7.0.15"});
  Ran minimum = Run({"dump", "--only", "databases", "--output-path", dir.path() + "/new.sql"});
  ASSERT_FALSE(minimum.err) << minimum.err.Message() << minimum.out;
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/new.sql"));
}

// A small directory: people and a posix group of two of them, and a reader
// that may bind.
std::string Directory() {
  std::string ldif;
  for (const char* ou : {"people", "groups"}) {
    ldif += "dn: ou=" + std::string(ou) + ",dc=example,dc=test\nobjectClass: organizationalUnit\nou: " + ou + "\n\n";
  }
  ldif += "dn: cn=reader,dc=example,dc=test\nobjectClass: organizationalRole\nobjectClass: simpleSecurityObject\n"
          "cn: reader\nuserPassword: reader-s3cret\n\n";
  int number = 1;
  for (const char* uid : {"alice", "bob", "carol"}) {
    ldif += "dn: uid=" + std::string(uid) + ",ou=people,dc=example,dc=test\nobjectClass: inetOrgPerson\n"
            "objectClass: posixAccount\nuid: " + uid + "\ncn: " + uid + "\nsn: " + uid + "\nuidNumber: " +
            std::to_string(number++) + "\ngidNumber: 100\nhomeDirectory: /home/" + uid + "\n\n";
  }
  ldif += "dn: cn=dbas,ou=groups,dc=example,dc=test\nobjectClass: posixGroup\ncn: dbas\ngidNumber: 200\n"
          "memberUid: alice\nmemberUid: bob\n\n";
  return ldif;
}

TEST_F(MonitoringCluster, SyncLDAPFollowsTheDirectoryAndHidesItsSecrets) {
  tests::support::SlapdServer ldap;
  ASSERT_EQ(ldap.Start(Directory()), "");
  const std::vector<std::string> flags = {
      "sync-ldap", "--yes", "--uris", ldap.uri(), "--start-tls", "--ca-paths", ldap.ca_file(), "--groups", "dbas",
      "--search-base", "dc=example,dc=test", "--schema", "open-ldap", "--auth-method", "pam", "--pam-auth-service", "login", "--bind-user",
      "cn=reader,dc=example,dc=test", "--bind-credentials", "reader-s3cret", "--password", kRootPassword};
  std::vector<std::string> verbose = flags;
  verbose.insert(verbose.begin(), "-vvv");
  Ran synced = Run(verbose);
  ASSERT_FALSE(synced.err) << synced.err.Message() << synced.out << synced.log;
  // The configuration is echoed with both secrets masked; neither shows in
  // the -vvv log.
  EXPECT_THAT(synced.out, HasSubstr("Using the following configuration:"));
  EXPECT_THAT(synced.out, HasSubstr("*****"));
  for (const std::string& secret : {std::string("reader-s3cret"), std::string("pw-'master")}) {
    EXPECT_THAT(synced.out, Not(HasSubstr(secret)));
    EXPECT_THAT(synced.log, Not(HasSubstr(secret)));
  }

  Json cluster = Cluster();
  std::vector<std::string> users;
  for (const Json& u : cluster["users"]) users.push_back(u["user"]);
  EXPECT_THAT(users, AllOf(Contains("alice"), Contains("bob"), Not(Contains("carol")), Contains("root")));
  ASSERT_TRUE(cluster["groups"].contains("dbas")) << cluster["groups"].dump();
  EXPECT_THAT(cluster["groups"]["dbas"]["users"], ::testing::UnorderedElementsAre("'alice'@'%'", "'bob'@'%'"));

  Ran again = Run(flags);
  ASSERT_FALSE(again.err) << again.err.Message() << again.out;
  EXPECT_THAT(again.out, HasSubstr("LDAP users and groups are already synced"));

  // A given directory state needs no directory: bob has left the group.
  Ran state = Run({"sync-ldap", "--yes", "--groups", "dbas", "--auth-method", "pam", "--pam-auth-service", "login",
                   "--password", kRootPassword, "--ldap-state",
                   R"({"usersGroups": {"userToGroups": {"alice": ["dbas"], "bob": []}, "groups": ["dbas"]}})"});
  ASSERT_FALSE(state.err) << state.err.Message() << state.out;
  EXPECT_THAT(Cluster()["groups"]["dbas"]["users"], ElementsAre("'alice'@'%'"));

  // A certificate from another authority is refused and changes nothing.
  std::vector<std::string> wrong = flags;
  wrong[6] = ldap.other_ca_file();
  Ran refused = Run(wrong);
  ASSERT_TRUE(refused.err) << refused.out;
  EXPECT_THAT(Cluster()["groups"]["dbas"]["users"], ElementsAre("'alice'@'%'"));
}

// A directory user whose name holds a line feed (in dbas): skipped with a
// warning naming the entry, and no later run creates it again.
TEST_F(MonitoringCluster, SyncLDAPSkipsADirectoryNameWithALineFeed) {
  tests::support::SlapdServer ldap;
  std::string ldif = Directory();
  ldif.insert(ldif.size() - 1, "memberUid:: bmV3CmxpbmU=\n");  // "new\nline"
  ldif += "dn: uid=newline,ou=people,dc=example,dc=test\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\n"
          "uid:: bmV3CmxpbmU=\ncn: newline\nsn: newline\nuidNumber: 9\ngidNumber: 100\nhomeDirectory: /home/n\n\n";
  ASSERT_EQ(ldap.Start(ldif), "");
  const std::vector<std::string> flags = {
      "sync-ldap", "--yes", "--uris", ldap.uri(), "--start-tls", "--ca-paths", ldap.ca_file(), "--groups", "dbas",
      "--search-base", "dc=example,dc=test", "--schema", "open-ldap", "--auth-method", "pam", "--pam-auth-service",
      "login", "--bind-user", "cn=reader,dc=example,dc=test", "--bind-credentials", "reader-s3cret", "--password",
      kRootPassword};
  Ran synced = Run(flags);
  ASSERT_FALSE(synced.err) << synced.err.Message() << synced.out;
  EXPECT_THAT(synced.out, HasSubstr("WARNING: skipped the LDAP user \"uid=newline,ou=people,dc=example,dc=test\": "
                                    "its name \"new\\nline\" holds a control character"));
  for (const Json& u : Cluster()["users"]) EXPECT_EQ(u["user"].get<std::string>().find('\n'), std::string::npos);
  Ran again = Run(flags);
  ASSERT_FALSE(again.err) << again.err.Message() << again.out;
  EXPECT_THAT(again.out, HasSubstr("LDAP users and groups are already synced"));
}

// plenk-admin as a program of its own, in a child process whose state
// registers the session's hosts, as a user runs it.
class AdminProcess {
 public:
  explicit AdminProcess(const std::vector<fleet::system::HostPtr>& hosts) {
    char pattern[] = "/tmp/tmonXXXXXX";  // short: the SSH control sockets live below it
    EXPECT_NE(::mkdtemp(pattern), nullptr);
    runtime_ = pattern;
    std::string state_dir = dir_ / "data/quarneldb-traskel";
    std::filesystem::create_directories(state_dir);
    std::ofstream(state_dir + "/traskel-state.hcl").close();
    std::unique_ptr<base::fs::Fs> fs = base::fs::NewOsFs();
    model::config::StateManager state;
    state.LinkToDisk(fs.get(), state_dir + "/traskel-state.hcl", base::fs::UserInfo{::getuid(), ::getgid()});
    EXPECT_FALSE(state.Transaction([&](const auto&) { return hosts; }));
  }
  ~AdminProcess() { std::filesystem::remove_all(runtime_); }
  // The program's data directory (XDG_DATA_HOME).
  std::string data() const { return dir_ / "data"; }

  std::unique_ptr<tests::support::StartedProgram> Start(const std::vector<std::string>& args) {
    return std::make_unique<tests::support::StartedProgram>(
        tests::support::BinaryDir() + "/programs/plenk-admin", args,
        std::vector<std::string>{"XDG_CONFIG_HOME=" + (dir_ / "config"), "XDG_DATA_HOME=" + (dir_ / "data"),
                                 "XDG_CACHE_HOME=" + (dir_ / "cache"), "XDG_RUNTIME_DIR=" + runtime_},
        dir_.path());
  }

 private:
  tests::support::TempDir dir_;
  std::string runtime_;
};

// The program's own log at its highest level, as it reaches standard error:
// the bind credentials and the database password show only as "*****".
TEST_F(MonitoringCluster, SyncLDAPSecretsStayOutOfTheProgramsLog) {
  tests::support::SlapdServer ldap;
  ASSERT_EQ(ldap.Start(Directory()), "");
  AdminProcess admin(session_->world().hosts);
  auto program = admin.Start({"-vvv", "sync-ldap", "--yes", "--uris", ldap.uri(), "--start-tls", "--ca-paths",
                              ldap.ca_file(), "--groups", "dbas", "--search-base", "dc=example,dc=test", "--schema",
                              "open-ldap", "--auth-method", "pam", "--pam-auth-service", "login", "--bind-user",
                              "cn=reader,dc=example,dc=test", "--bind-credentials", "reader-s3cret", "--password",
                              kRootPassword});
  tests::support::Finished r = program->Wait();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The log shows the statements' runs, and the secrets in them masked.
  EXPECT_THAT(r.err, HasSubstr("query"));
  EXPECT_THAT(r.err, HasSubstr("*****"));
  for (const std::string& secret : {std::string("reader-s3cret"), std::string("pw-'master")}) {
    EXPECT_THAT(r.err, Not(HasSubstr(secret)));
    EXPECT_THAT(r.out, Not(HasSubstr(secret)));
  }
}

// sync-ldap interrupted in the middle of its changes, while a user is
// created and while a group is granted: it starts nothing more (no grant
// after an interrupted creation), names what it made, the statement under
// way and what it did not get to, and the same sync run again makes the rest.
TEST_F(MonitoringCluster, AnInterruptedSyncLDAPSaysWhatItMadeAndWhatIsLeft) {
  struct Point {
    std::string name;
    std::string held;  // the statement held on the master's host
    std::vector<std::string> users;
    std::vector<std::string> ended;  // statements that end on the host before the interrupt
    std::vector<std::string> made, left;
  };
  const std::vector<Point> points = {
      {"while a user is created",
       "CREATE USER 'erin'",
       {"dave", "erin"},
       {"CREATE USER 'dave'"},
       {"create user 'dave'"},
       {"create user 'erin' (under way when interrupted: it may have been made)", "grant group 'dbas' to user 'dave'",
        "grant group 'dbas' to user 'erin'"}},
      {"while a group is granted",
       "GRANT GROUP 'dbas' TO 'gina'",
       {"dave", "erin", "frank", "gina"},
       {"GRANT GROUP 'dbas' TO 'frank'"},
       {"create user 'frank'", "create user 'gina'", "grant group 'dbas' to user 'frank'"},
       {"grant group 'dbas' to user 'gina' (under way when interrupted: it may have been made)"}},
  };
  const std::string h1 = SshHosts::Get()->HostMounts("h1");
  for (const Point& p : points) {
    SCOPED_TRACE(p.name);
    const std::vector<std::string> args = SyncLDAPFromState(p.users);
    const size_t from = SshHosts::ReadLines(SshHosts::Get()->DravikctlCallLog("h1")).size();
    // Held, then failed without its work: a statement the interrupt leaves
    // running on the host changes nothing later.
    HoldOnce(p.held);
    AdminProcess admin(session_->world().hosts);
    auto program = admin.Start(args);
    // The statement shows in the host's dravikctl, not in the program's ssh;
    // other worlds on the machine send the same statements. The statements
    // before it in the sorted order have ended on the host, and their
    // answers reached the program, shortly after.
    bool waiting = tests::support::WaitForProcessWith(p.held, true, h1);
    for (const std::string& statement : p.ended) {
      waiting = waiting && tests::support::WaitForProcessWith(statement, false, h1);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (waiting) program->Interrupt(/*group=*/true);
    tests::support::Finished r = program->Wait();
    ASSERT_TRUE(waiting) << r.out << r.err;
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("aborting ("));
    EXPECT_THAT(r.err, ::testing::StartsWith("Interrupted while syncing LDAP users and groups. Made before the "
                                             "interrupt:\n"));
    for (const std::string& line : p.made) EXPECT_THAT(r.err, HasSubstr("\n  · " + line + "\n"));
    EXPECT_THAT(r.err, HasSubstr("\nWhat is left, and the command that makes it: the same plenk-admin sync-ldap run "
                                 "again:\n"));
    for (const std::string& line : p.left) EXPECT_THAT(r.err, HasSubstr("\n  · " + line + "\n"));
    EXPECT_THAT(r.err, ::testing::EndsWith("\ninterrupted\n"));
    if (p.name == "while a user is created") {
      for (const std::string& sql : ops::set_role::SentStatements("h1", from)) {
        EXPECT_THAT(sql, AllOf(Not(HasSubstr("GRANT")), Not(HasSubstr("REVOKE")))) << sql;
      }
    }
    ops::set_role::Sim("clear-inject", "h1", {});
    // Without a terminal, the held statement ends on the host on its own.
    ASSERT_TRUE(tests::support::WaitForProcessWith(p.held, false, h1));
    tests::support::Finished again = admin.Start(args)->Wait();
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    Ran synced = Run(args);
    ASSERT_FALSE(synced.err) << synced.err.Message() << synced.out;
    EXPECT_THAT(synced.out, HasSubstr("LDAP users and groups are already synced"));
    // Every user the interrupted run made is managed as if it had finished:
    // gone from the directory, each one is dropped.
    ASSERT_NO_FATAL_FAILURE(ExpectEachDroppedOnceGone(p.users));
  }
}

// sync-ldap killed (kill -9) while it creates users, one CREATE USER under
// way: held on the master's host before its work (the user is never made),
// or after it (made, its answer not yet back). Every user whose creation
// had begun is written down, so the next run makes each one that the
// database holds a member of the internal group, makes the one that is not
// there, and a later run drops them all once the directory lacks them.
TEST_F(MonitoringCluster, ASyncLDAPKilledWhileItCreatesUsersLeavesEachUserItMadeWrittenDown) {
  struct Hold {
    std::string name;
    std::vector<std::string> users;  // the third one's CREATE USER is held
    std::string rule;                // the injection's timing and answer
  };
  const std::vector<Hold> holds = {
      {"held before its work",
       {"kate", "lena", "mona", "nina"},
       R"("delaySeconds": 15, "exitStatus": 1, "stderr": "Error: held\n")"},
      {"held after its work", {"kara", "lisa", "mila", "nora"}, R"("delayAfterSeconds": 15)"},
  };
  const std::string h1 = SshHosts::Get()->HostMounts("h1");
  for (const Hold& hold : holds) {
    SCOPED_TRACE(hold.name);
    const std::vector<std::string>& users = hold.users;
    const std::string held = "CREATE USER '" + users[2] + "'";
    const std::vector<std::string> args = SyncLDAPFromState(users);
    ops::set_role::Sim("inject", "h1",
                       {R"({"match": {"sqlContains": ")" + held + R"("}, "times": 1, )" + hold.rule + "}"});
    AdminProcess admin(session_->world().hosts);
    auto program = admin.Start(args);
    bool waiting = tests::support::WaitForProcessWith(held, true, h1);
    for (const std::string& user : {users[0], users[1]}) {
      waiting = waiting && tests::support::WaitForProcessWith("CREATE USER '" + user + "'", false, h1);
    }
    // Their answers reach the program.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    program->Kill();
    tests::support::Finished killed = program->Wait();
    ops::set_role::Sim("clear-inject", "h1", {});
    ASSERT_TRUE(waiting) << killed.out << killed.err;
    // The record names the users made and the one under way.
    std::string record;
    const std::string journals = admin.data() + "/quarneldb-traskel/journal";
    if (std::filesystem::exists(journals)) {
      for (const auto& file : std::filesystem::directory_iterator(journals)) {
        if (!file.path().string().ends_with(".journal.hcl")) continue;
        std::ifstream in(file.path());
        record.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
    for (const std::string& user : {users[0], users[1], users[2]}) {
      EXPECT_THAT(record, HasSubstr("subject = \"" + user + "\"")) << record;
    }
    ASSERT_TRUE(tests::support::WaitForProcessWith(held, false, h1));

    tests::support::Finished again = admin.Start(args)->Wait();
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    const Json internal = Cluster()["groups"]["ldap_users_internal_group"]["users"];
    for (const std::string& user : users) EXPECT_THAT(internal, Contains("'" + user + "'@'%'")) << internal.dump();
    ExpectEachDroppedOnceGone(users);
  }
}

// sync-ldap signalled at random moments while it creates users (each
// CREATE USER's answer comes half a second after its work), the signal and
// the moment drawn from a printed seed: Ctrl-C to its process group, a stop
// request, a lost terminal, a kill. Whatever a run got to, the same sync
// run again ends well, every user is a member of the internal group, and a
// sync from a directory without them drops each one.
TEST_F(MonitoringCluster, SignalledSyncLDAPsLeaveEveryUserTheyMadeManaged) {
  tests::support::SignalLoop loop;
  SCOPED_TRACE(::testing::Message() << "seed " << loop.seed());
  ops::set_role::Sim("inject", "h1", {R"({"match": {"sqlContains": "CREATE USER"}, "delayAfterSeconds": 0.5})"});
  struct ClearInjections {
    ~ClearInjections() { ops::set_role::Sim("clear-inject", "h1", {}); }
  } clear;
  AdminProcess admin(session_->world().hosts);
  auto users_of = [](int round) {
    std::vector<std::string> users;
    for (const char* name : {"sa", "sb", "sc", "sd"}) users.push_back(name + std::to_string(round));
    return users;
  };
  // A whole run first, for the moments to signal at.
  const auto begun = std::chrono::steady_clock::now();
  tests::support::Finished first = admin.Start(SyncLDAPFromState(users_of(0)))->Wait();
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  ExpectEachDroppedOnceGone(users_of(0));
  for (int round = 1; round <= 3; ++round) {
    const std::vector<std::string> users = users_of(round);
    const std::vector<std::string> args = SyncLDAPFromState(users);
    const tests::support::LoopSignal& sig = loop.NextSignal();
    const int after = loop.NextMoment(static_cast<int>(whole.count() / 10), static_cast<int>(whole.count() * 9 / 10));
    SCOPED_TRACE(::testing::Message() << "round " << round << ": " << sig.name << " after " << after << " ms");
    auto program = admin.Start(args);
    const tests::support::Finished r = tests::support::SignalLoop::SignalAt(*program, sig, after);
    bool journal_left = false;
    std::error_code none;
    for (const auto& file : std::filesystem::directory_iterator(admin.data() + "/quarneldb-traskel/journal", none)) {
      journal_left = journal_left || file.path().string().ends_with(".journal.hcl");
    }
    loop.Count(round, sig, after, tests::support::SignalLoop::Outcome(sig, r, {"What is left"}, journal_left));
    // What the signalled run sent ends on the host.
    ASSERT_TRUE(tests::support::WaitForProcessWith("CREATE USER", false, SshHosts::Get()->HostMounts("h1")));
    tests::support::Finished again = admin.Start(args)->Wait();
    EXPECT_EQ(again.status, 0) << r.out << r.err << again.out << again.err;
    const Json internal = Cluster()["groups"]["ldap_users_internal_group"]["users"];
    for (const std::string& user : users) {
      EXPECT_THAT(internal, Contains("'" + user + "'@'%'")) << internal.dump() << r.out << r.err;
    }
    ExpectEachDroppedOnceGone(users);
    if (HasFatalFailure()) return;
  }
  loop.PrintCounts();
}

// sync-ldap against a directory that accepts StartTLS and then says
// nothing ends at the user's first Ctrl-C, as interrupted; against one that
// pages without end it stops, naming the server and why.
TEST_F(MonitoringCluster, SyncLDAPAgainstAStalledOrEndlessDirectoryEnds) {
  using tests::support::HostileLDAPServer;
  auto flags = [](const std::string& uri, bool tls) {
    std::vector<std::string> args = {
        "sync-ldap",          "--yes",         "--uris",        uri,
        "--groups",           "dbas",          "--search-base", "dc=example,dc=test",
        "--schema",           "open-ldap",     "--auth-method", "pam",
        "--pam-auth-service", "login",         "--bind-user",   "cn=reader,dc=example,dc=test",
        "--bind-credentials", "reader-s3cret", "--password",    kRootPassword};
    if (tls) args.push_back("--start-tls");
    return args;
  };
  AdminProcess admin(session_->world().hosts);
  {
    HostileLDAPServer silent(HostileLDAPServer::Mode::kSilentAfterStartTLS, std::chrono::minutes(3));
    auto program = admin.Start(flags(silent.uri(), true));
    const bool answered = silent.WaitForStartTLS();
    if (answered) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    program->Interrupt(/*group=*/false);
    // The wait for the end is bounded: a program that the Ctrl-C did not end
    // is killed, and the test fails.
    std::atomic<bool> ended{false}, killed{false};
    std::thread guard([&] {
      for (int i = 0; i < 300 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!ended) {
        killed = true;
        program->Kill();
      }
    });
    tests::support::Finished r = program->Wait();
    ended = true;
    guard.join();
    ASSERT_TRUE(answered) << r.out << r.err;
    EXPECT_FALSE(killed) << "the first Ctrl-C did not end the run within 30 s";
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("interrupted")) << r.out;
  }
  HostileLDAPServer same(HostileLDAPServer::Mode::kSameCookie, std::chrono::seconds(20));
  tests::support::Finished r = admin.Start(flags(same.uri(), false))->Wait();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Failed to prepare the sync"));
  EXPECT_THAT(r.err, HasSubstr("LDAP search of " + same.uri() +
                               ": the server sent a paged-results cookie of an earlier page again (page 2)"));
}

// The lists that sync-ldap reads of the cluster are reads: a host that holds
// the answer to one (here two minutes) ends it at the bound of the
// read-only runs, which the error names with the host, not at the 24 hours
// of a statement's long work.
TEST_F(MonitoringCluster, SyncLDAPsReadsEndAtTheBoundOfReads) {
  struct Restore {
    std::chrono::milliseconds was = db::dravikctl::client::ReadOnlyDeadline();
    ~Restore() {
      db::dravikctl::client::SetReadOnlyDeadline(was);
      ops::set_role::Sim("clear-inject", "h1", {});
    }
  } restore;
  db::dravikctl::client::SetReadOnlyDeadline(std::chrono::seconds(10));
  ops::set_role::Sim("inject", "h1", {R"({"match": {"subcommand": "query", "sql": "SHOW GROUPS"}, "times": 1,
                          "delayAfterSeconds": 120})"});
  Ran held = Run(SyncLDAPFromState({"alice"}));
  ASSERT_TRUE(held.err) << held.out;
  EXPECT_THAT(held.err.Message(), ::testing::MatchesRegex(".*dravikctl query on [^ ]+ did not answer within 10s.*"));
}

// configure-monitoring and start-monitoring interrupted in the middle of
// their changes: each ends as interrupted, never as a failure, says which
// changes were made, which was under way and which were not, with the
// commands that finish or undo them; and starts nothing more.
TEST_F(MonitoringCluster, AnInterruptedMonitoringSetUpSaysWhatIsLeft) {
  // The exporter's variables as a server that has them starts, and a root
  // that may run the exporter.
  for (const char* name : {"exporter_user", "exporter_password"}) {
    ops::set_role::Sim("cluster", "h1", {"set-var", name, ""});
  }
  ops::set_role::Sim("cluster", "h1", {"set-var", "exporter_port", "0"});
  Json users = Cluster()["users"];
  for (Json& u : users) {
    if (u["user"] == "root") u["privileges"].push_back("SHOW METADATA");
  }
  ops::set_role::Sim("cluster", "h1", {"patch", Json{{"users", users}}.dump()});
  auto variable = [](const std::string& name) {
    Json values = Cluster()["variables"];
    values.update(Cluster()["nodeVariables"].value("h1:3306", Json::object()));
    return values.value(name, "unset");
  };
  auto pipelines = [](const std::string& db) {
    std::map<std::string, std::string> states;
    const Json database = Database(db);
    for (const Json& p : database.value("pipelines", Json::array())) states[p["name"]] = p["state"];
    return states;
  };
  const std::string stop_hint = "(with --user and --password as for this run); the same plenk-admin start-monitoring "
                                "run again finishes it";
  struct Point {
    std::string name;
    std::vector<std::string> args;
    std::string held;   // the statement held on the master's host
    std::string later;  // in each statement after it, none of which is sent
    std::string left;   // the note's lines
  };
  const std::vector<Point> points = {
      {"configure-monitoring, while the password is set",
       {"configure-monitoring", "--yes", "--exporter-password", "s3cret-x", "-P", "9107"},
       "SET GLOBAL exporter_password", "exporter_port",
       "Interrupted while configuring monitoring. What is left, and the commands that finish or undo it:\n"
       "  · exporter_user is set to \"root\", exporter_password may be set to the new password (its change was under "
       "way), exporter_port is not set: the same plenk-admin configure-monitoring run again sets all three and "
       "restarts the exporter; plenk-admin configure-monitoring --stop-exporter stops it"},
      {"start-monitoring, while its database is set up",
       {"start-monitoring", "--yes", "--password", kRootPassword, "--exporter-host", "192.0.2.9", "--database-name",
        "mon_a"},
       "CREATE TABLE IF NOT EXISTS `mon_a`.`mv_queries`", "`mon_a`.`cluster_info`",
       "Interrupted while starting monitoring. What is left, and the commands that finish or undo it:\n"
       "  · the monitoring database `mon_a` is set up in part (statement 5 of 21 was under way): the same plenk-admin "
       "start-monitoring run again finishes it"},
      {"start-monitoring, while its second pipeline starts",
       {"start-monitoring", "--yes", "--password", kRootPassword, "--exporter-host", "192.0.2.9", "--database-name",
        "mon_b"},
       // The last statement: the held one, which failed, is not run again.
       "START PIPELINE IF NOT RUNNING `mon_b`.`192.0.2.9_9104_blobs`",
       "START PIPELINE IF NOT RUNNING `mon_b`.`192.0.2.9_9104_blobs`",
       "Interrupted while starting monitoring. What is left, and the commands that finish or undo it:\n"
       "  · pipelines `mon_b`.`192.0.2.9_9104_metrics` (made and started), `mon_b`.`192.0.2.9_9104_blobs` (made, its "
       "start was under way): plenk-admin stop-monitoring --exporter-host '192.0.2.9' --exporter-port 9104 "
       "--database-name 'mon_b' stops them " + stop_hint},
  };
  const std::string h1 = SshHosts::Get()->HostMounts("h1");
  for (const Point& p : points) {
    SCOPED_TRACE(p.name);
    const size_t from = SshHosts::ReadLines(SshHosts::Get()->DravikctlCallLog("h1")).size();
    // Held, then failed without its work: a statement the interrupt leaves
    // running on the host changes nothing later.
    Json rule = {{"match", {{"sqlContains", p.held}}}, {"times", 1}, {"delaySeconds", 15}, {"exitStatus", 1},
                 {"stderr", "Error: held\n"}};
    ops::set_role::Sim("inject", "h1", {rule.dump()});
    AdminProcess admin(session_->world().hosts);
    auto program = admin.Start(p.args);
    const bool waiting = tests::support::WaitForProcessWith(p.held, true, h1);
    if (waiting) program->Interrupt(/*group=*/true);
    tests::support::Finished r = program->Wait();
    ops::set_role::Sim("clear-inject", "h1", {});
    ASSERT_TRUE(waiting) << r.out << r.err;
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_EQ(r.err, p.left + "\ninterrupted\n") << r.out;
    EXPECT_THAT(r.out + r.err,
                AllOf(Not(HasSubstr("Failed")), Not(HasSubstr("error setting")), Not(HasSubstr("s3cret"))));
    // Nothing after the held statement was sent (the held one, which
    // failed, is not among those the server ran).
    for (const std::string& sql : ops::set_role::SentStatements("h1", from)) EXPECT_THAT(sql, Not(HasSubstr(p.later)));
    EXPECT_TRUE(tests::support::WaitForProcessWith(p.held, false, h1));
    if (p.args[0] == "configure-monitoring") {
      EXPECT_EQ(variable("exporter_user"), "root");
      EXPECT_EQ(variable("exporter_port"), "0");
      continue;
    }
    if (p.held.starts_with("START")) {
      EXPECT_EQ(pipelines("mon_b"), (std::map<std::string, std::string>{{"192.0.2.9_9104_metrics", "Running"},
                                                                         {"192.0.2.9_9104_blobs", "Stopped"}}));
      // The command the note names stops what the run started.
      Ran stopped = Run({"stop-monitoring", "--yes", "--password", kRootPassword, "--exporter-host", "192.0.2.9",
                         "--exporter-port", "9104", "--database-name", "mon_b"});
      ASSERT_FALSE(stopped.err) << stopped.err.Message() << stopped.out;
      EXPECT_EQ(pipelines("mon_b"), (std::map<std::string, std::string>{{"192.0.2.9_9104_metrics", "Stopped"},
                                                                         {"192.0.2.9_9104_blobs", "Stopped"}}));
    } else {
      EXPECT_THAT(pipelines("mon_a"), ::testing::IsEmpty());
    }
  }
}

}  // namespace
}  // namespace traskel::programs::admin::world::monitoring

int main(int argc, char** argv) {
  return traskel::tests::support::RunWithSshHosts(argc, argv, traskel::programs::admin::world::monitoring::kWorld);
}
