// configure-monitoring, start-monitoring, stop-monitoring and dump parsed and
// run as plenk-admin runs them, in process over the test world's hosts: the
// checks that come before any connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "admin/cmd/world_testing.h"

namespace admin::cmd {
namespace {

using admin::testing::Ran;
using ::testing::HasSubstr;

// The tests and main share this list, so the hosts the sessions ask for are the ones the runner
// was given.
const std::vector<std::string> kWorld = {"h1", "h2"};

// Runs one command line in a session kept for its host list. The map is static, so both tests
// reuse the session for kWorld instead of building a new one per command line.
Ran Admin(const std::vector<std::string>& hosts, const std::vector<std::string>& args) {
  static std::map<std::vector<std::string>, std::unique_ptr<admin::testing::AdminSession>> sessions;
  // A reference to the map's slot, so the assignment below stores the new session for later calls.
  std::unique_ptr<admin::testing::AdminSession>& session = sessions[hosts];
  if (session == nullptr) session = std::make_unique<admin::testing::AdminSession>(hosts);
  return session->Run(args);
}

// Table of command lines that must be refused, each with its exact message. The variable
// EXPORTER_PASSWORD is removed first because one case expects configure-monitoring to find neither
// the flag nor the variable.
TEST(MonitoringWorld, FlagRulesBeforeAnyConnection) {
  REQUIRE_SSH_HOSTS();
  ::unsetenv("EXPORTER_PASSWORD");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Some cases sit right at a rule's edge: a batch interval of 14999 is one below the minimum of
  // 15000, and "users, bogus" must name only "bogus", which shows that the valid entry is accepted
  // and the space is trimmed. Where a case passes several flags, they satisfy the other rules so
  // that the expected one is reached; leaving out --password, for instance, would bring up the
  // missing-flag message first.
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
      {{"sync-ldap"}, "either the --config-file flag or other flags (--uris, --groups, --search-base, --auth-method, "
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
  };
  // The cases run one after the other in the same session, in table order.
  for (const Case& c : cases) {
    Ran ran = Admin(kWorld, c.args);
    // An assertion, not an expectation: a command that wrongly succeeds stops the test here, and
    // its output is shown because there is no error message to compare.
    ASSERT_TRUE(ran.err) << c.args[0] << ": " << ran.out;
    // Compares the whole message, so a change of wording in a command must be made in the table
    // too. A mismatch is recorded and the remaining cases still run.
    EXPECT_EQ(ran.err.Message(), c.err) << ::testing::PrintToString(c.args);
  }
}

// Without --yes the plan is printed but not confirmed, so the command ends with an error after
// showing the warning and the plan. No batch interval or port is passed: the 15000 in the warning
// and the 9104 in the plan are the command's defaults.
TEST(MonitoringWorld, HighCardinalityWarnsAndTheRefusedPlanSendsNothing) {
  REQUIRE_SSH_HOSTS();
  // An address literal: looked up without a name service, and never contacted.
  Ran ran = Admin(kWorld, {"start-monitoring", "--password", "pw", "--exporter-host", "192.0.2.7",
                           "--high-cardinality-metrics", "--retention-period", "3"});
  ASSERT_TRUE(ran.err);  // not confirmed
  EXPECT_THAT(ran.out, HasSubstr("WARNING: Value 15000 is lesser than the recommended value 60000 for batch_interval "
                                 "when using --high-cardinality-metrics."));
  // The plan must show the retention period from the flag, 3 days, next to the host and port it
  // applies to.
  EXPECT_THAT(ran.out, HasSubstr("Traskel will perform the following actions:\n"
                                 "  \u00b7 create a database metrics with tables and procedures for monitoring\n"
                                 "  \u00b7 set retention period to 3 days for 192.0.2.7:9104\n"));
  // The password given on the command line must not appear anywhere in the printed output.
  EXPECT_THAT(ran.out, ::testing::Not(HasSubstr("pw")));
}

}  // namespace
}  // namespace admin::cmd

// Hands kWorld to the runner that sets up the hosts around the tests. The list is a
// namespace-scope constant, so it is built before main starts.
int main(int argc, char** argv) { return testsupport::RunWithSshHosts(argc, argv, admin::cmd::kWorld); }
