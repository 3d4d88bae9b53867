/*
 * Tests the flag checks and confirmation texts of update-config and change-root-password without
 * running either command. The flag tests fill an options struct, pass it to the check with an
 * in-memory manager, and compare the error and, in most cases, the printed text. The text tests
 * build their node lists with AddNodeToUpdate, so they cover its grouping as well. DRAVIK_PASSWORD
 * belongs to the whole process, so each test that checks the password flags first fixes its value
 * with a PasswordVariable.
 */
#include "programs/admin/nodes/node_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include "base/core/stream.h"
#include "base/io/manager.h"
#include "fleet/system/host.h"

namespace traskel::programs::admin::nodes {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A non-interactive text manager whose output the test reads.
struct Io {
  // The reader is empty and the manager non-interactive, so a check has to decide from flags and
  // environment alone. The writers can be used here although they are declared below, because
  // member initialisers run before the constructor body.
  Io() {
    manager = base::io::NewManager(std::make_shared<base::core::StringReader>(""), out, log);
    manager->SetInteractive(false);
    manager->SetDisableSpinner(true);
  }
  std::shared_ptr<base::core::StringWriter> out = std::make_shared<base::core::StringWriter>();
  std::shared_ptr<base::core::StringWriter> log = std::make_shared<base::core::StringWriter>();
  std::unique_ptr<base::io::Manager> manager;
};

// Unsets DRAVIK_PASSWORD for the test, or sets it, and restores it after.
class PasswordVariable {
 public:
  // Null and "" are different cases: null removes the variable, "" leaves it set but empty.
  explicit PasswordVariable(const char* value) {
    // Copied into a string, since the pointer from getenv may no longer be valid after setenv or
    // unsetenv.
    if (const char* old = std::getenv("DRAVIK_PASSWORD")) old_ = old;
    if (value) {
      setenv("DRAVIK_PASSWORD", value, 1);
    } else {
      unsetenv("DRAVIK_PASSWORD");
    }
  }
  ~PasswordVariable() {
    // An empty optional means the variable did not exist before, so it is removed again. One that
    // was set but empty is put back as empty.
    if (old_) {
      setenv("DRAVIK_PASSWORD", old_->c_str(), 1);
    } else {
      unsetenv("DRAVIK_PASSWORD");
    }
  }

 private:
  std::optional<std::string> old_;
};

// No error when `expected` is empty, else exactly that message.
void ExpectOutcome(const base::core::Error& err, const std::string& expected) {
  if (expected.empty()) {
    // An Error is true when it holds a failure. The message is added to the output so that an
    // unexpected refusal can be read.
    EXPECT_FALSE(err) << err.Message();
  } else {
    EXPECT_TRUE(err);
    EXPECT_EQ(err.Message(), expected);
  }
}

// Each call makes a new host object. Tests use two calls with the same name to stand for one host
// met twice.
fleet::system::HostPtr RemoteTestHost(const std::string& name) {
  return fleet::system::NewRemoteHost(name, "", "", "", "", fleet::system::Credentials{22, "u", name, ""});
}

// Some rows break several rules at once, and the message they expect fixes the order of the
// checks. The first row sets an ID, --all and --ctl-host and has no key, yet must be refused for
// the ID with --all; the second shows that --ctl-host with --all is reported before the missing
// key.
TEST(UpdateConfigFlags, RefusalsInOrderAndTheFipsWarning) {
  struct Case {
    std::string name;
    std::function<void(UpdateConfigOptions&)> set;
    std::string error;    // empty: accepted
    std::string warning;  // empty: none printed
  };
  // The warning repeats the key as the user typed it, which is why the row with the other spelling
  // needs its own text.
  const std::string fips_warning =
      "WARNING: the value \"ON\" for the key \"ssl_fips_mode\" will be ignored unless all nodes in the "
      "cluster have \"ssl_fips_mode\" set to \"ON\"\n";
  const std::vector<Case> cases = {
      {"id and all", [](auto& o) { o.DravikID.Set("A").Ignore(); o.All = true; o.CtlHost = "h1"; },
       "update-config: --dravik-id and --all may not be used together", ""},
      {"ctl-host and all", [](auto& o) { o.CtlHost = "h1"; o.All = true; },
       "update-config: --ctl-host and --all may not be used together", ""},
      {"no key", [](auto& o) { o.Value = "3"; }, "required flag(s) \"key\" not set", ""},
      {"no value", [](auto& o) { o.Key = "k"; }, "update-config: one of --value or --reset is required", ""},
      {"reset and value", [](auto& o) { o.Key = "k"; o.Reset = true; o.Value = "1"; },
       "update-config: --reset and --value may not be used together", ""},
      {"reset alone", [](auto& o) { o.Key = "max_connections"; o.Reset = true; }, "", ""},
      {"fips on one node", [](auto& o) { o.Key = "ssl_fips_mode"; o.Value = "ON"; }, "", fips_warning},
      // The key is normalised, the value is compared exactly.
      {"fips key spelt otherwise", [](auto& o) { o.Key = "SSL-FIPS-MODE"; o.Value = "ON"; }, "",
       "WARNING: the value \"ON\" for the key \"SSL-FIPS-MODE\" will be ignored unless all nodes in the "
       "cluster have \"SSL-FIPS-MODE\" set to \"ON\"\n"},
      {"fips lower-case value", [](auto& o) { o.Key = "ssl_fips_mode"; o.Value = "on"; }, "", ""},
      {"fips on all nodes", [](auto& o) { o.Key = "ssl_fips_mode"; o.Value = "ON"; o.All = true; }, "", ""},
      // The warning comes before the refusal of a key that cannot be set.
      {"read-only key", [](auto& o) { o.Key = "VERSION"; o.Value = "1"; },
       "the VERSION key cannot be set in a configuration file", ""},
      // A line feed would add a line of its own to the node's .cnf.
      {"line feed in the key", [](auto& o) { o.Key = "a\ntouch /tmp/x\n"; o.Value = "1"; },
       "update-config: --key \"a\\ntouch /tmp/x\\n\" holds a control character", ""},
      {"line feed in the value", [](auto& o) { o.Key = "max_connections"; o.Value = "1\ninit_file=/x"; },
       "update-config: --value \"1\\ninit_file=/x\" holds a control character", ""},
      {"escape in the value", [](auto& o) { o.Key = "max_connections"; o.Value = "\x1b]0;T\a"; },
       "update-config: --value \"\\x1b]0;T\\a\" holds a control character", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager and new options for each row, so that neither output nor flags carry over to
    // the next.
    Io io;
    UpdateConfigOptions o;
    c.set(o);
    base::core::Error err = CheckUpdateConfigFlags(*io.manager, o);
    ExpectOutcome(err, c.error);
    // Compared for refused rows too: a check that printed the warning and then failed would not
    // pass.
    EXPECT_EQ(io.out->str(), c.warning);
  }
}

TEST(UpdateConfigFlags, DravikIDTakesAnyNonEmptyPrefix) {
  UpdateConfigOptions o;
  // False means accepted. The spaces around the ID are cut, so " A " is stored as "A", one
  // character, which is enough because the constructor of UpdateConfigOptions lowers the minimum
  // to 1.
  EXPECT_FALSE(o.DravikID.Set(" A "));
  EXPECT_EQ(o.DravikID.ID(), "A");
  // The empty ID is refused even with the lowered minimum.
  EXPECT_TRUE(o.DravikID.Set(""));
  ChangeRootPasswordOptions p;
  // Nine characters, one short of the 10 that apply here, where the minimum is not lowered.
  base::core::Error short_id = p.DravikID.Set("ABCDEFGHI");
  ASSERT_TRUE(short_id);
  EXPECT_EQ(short_id.Message(), "dravik-id must be at least 10 characters");
}

TEST(UpdateConfigCommitMessage, NodesPerHostOrHostsTold_all) {
  // The hosts are added as h2, h1, h2. The third call finds the first entry, which leaves h2 with
  // B1 and B2, then h1 with A1. The expected texts below keep that order and do not sort by name.
  NodesToUpdate nodes;
  AddNodeToUpdate(nodes, RemoteTestHost("h2"), "B1");
  AddNodeToUpdate(nodes, RemoteTestHost("h1"), "A1");
  AddNodeToUpdate(nodes, RemoteTestHost("h2"), "B2");  // another object for the same host
  ASSERT_EQ(nodes.size(), 2u);

  UpdateConfigOptions o;
  o.Key = "max_connections";
  o.Value = "200";
  EXPECT_EQ(UpdateConfigCommitMessage(nodes, o, false),
            "Traskel is about to run 'dravikctl update-config --key max_connections --value 200' on the "
            "following nodes:\n"
            "  · On host h2:\n    - B1\n    - B2\n"
            "  · On host h1:\n    - A1\n\nWould you like to continue?");

  // The same options are used again, so Value is cleared to match --reset. All stays false
  // throughout: the --all in the expected command comes from the last argument, which also makes
  // the text list hosts without their node IDs.
  o.Key = "ssl_fips_mode";
  o.Value = "";
  o.Reset = true;
  o.Global = true;
  EXPECT_EQ(UpdateConfigCommitMessage(nodes, o, true),
            "Traskel is about to run 'dravikctl update-config --key ssl_fips_mode --reset --set-global --all' "
            "on the following hosts:\n  · h2\n  · h1\n\nWould you like to continue?");
}

// 17 is the lowest API version that gives details, and 16 is just below it. The excluded releases
// match by prefix, so "7.6.45" is refused because it begins with "7.6.4", while "7.5.1" is
// accepted because it is shorter than "7.5.13".
TEST(UsesDetailedUpdateConfig, ApiVersionAndReleasePrefixes) {
  struct Case {
    uint64_t api;
    std::string version;
    bool detailed;
  };
  const std::vector<Case> cases = {
      {17, "8.1.30", true},  {16, "8.1.30", false}, {1, "", false},
      {18, "7.6.4", false},  {18, "7.6.45", false}, {18, "7.5.13", false}, {18, "7.5.13-rc1", false},
      // Neighbouring releases, and a text shorter than a prefix.
      {18, "7.6.5", true},   {18, "7.5.14", true},  {18, "7.5.1", true},   {18, "7.6", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UsesDetailedUpdateConfig(c.api, c.version), c.detailed) << c.api << " " << c.version;
  }
}

TEST(ChangeRootPasswordFlags, RefusalsOfBothModes) {
  // Held for the whole test. With the variable set in the caller's environment, the row without
  // any password would be accepted.
  PasswordVariable unset(nullptr);
  struct Case {
    std::string name;
    std::function<void(ChangeRootPasswordOptions&)> set;
    std::string error;
  };
  // The rows with --fix-secure-key come first and have rules of their own: a host is required, and
  // a password, an ID or --all is refused. An empty password counts as given in both modes, so it
  // is refused with --fix-secure-key and accepted without it. The "id and all" row has no password
  // either, which shows that the target is checked before the password.
  const std::vector<Case> cases = {
      {"fix without host", [](auto& o) { o.FixSecureKey = true; o.All = true; },
       "change-root-password: the --ctl-host argument is required when using --fix-secure-key"},
      {"fix with password", [](auto& o) { o.FixSecureKey = true; o.CtlHost = "h1"; o.Password.Set("").Ignore(); },
       "change-root-password: argument --fix-secure-key may not be used while specifying a password"},
      {"fix with id", [](auto& o) { o.FixSecureKey = true; o.CtlHost = "h1"; o.All = true;
                                    o.DravikID.Set("0123456789").Ignore(); },
       "change-root-password: --fix-secure-key and --dravik-id may not be used together"},
      // Would list every host and fix whichever came first.
      {"fix with all", [](auto& o) { o.FixSecureKey = true; o.CtlHost = "h1"; o.All = true; },
       "change-root-password: --fix-secure-key and --all may not be used together"},
      {"fix on one host", [](auto& o) { o.FixSecureKey = true; o.CtlHost = "h1"; }, ""},
      {"no target", [](auto& o) { o.Password.Set("p").Ignore(); },
       "change-root-password: one of --dravik-id or --all is required"},
      {"id and all", [](auto& o) { o.All = true; o.DravikID.Set("0123456789").Ignore(); },
       "change-root-password: --all and --dravik-id may not be used together"},
      {"ctl-host and all", [](auto& o) { o.All = true; o.CtlHost = "h1"; },
       "change-root-password: --all and --ctl-host may not be used together (use --dravik-id instead)"},
      {"no password anywhere", [](auto& o) { o.All = true; },
       "change-root-password: must be run with the --password argument or with the DRAVIK_PASSWORD variable "
       "set. In interactive mode, you will be prompted for the password"},
      {"password given", [](auto& o) { o.All = true; o.Password.Set("").Ignore(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Io io;
    ChangeRootPasswordOptions o;
    c.set(o);
    base::core::Error err = CheckChangeRootPasswordFlags(*io.manager, o);
    ExpectOutcome(err, c.error);
    EXPECT_EQ(io.out->str(), "") << "no prompt without a terminal";
  }
}

TEST(ChangeRootPasswordFlags, PasswordFromTheVariableEvenWhenEmpty) {
  // What counts is that the variable exists, not what it holds: "" must be stored as a password
  // that is set, and must not lead to the error for a missing one.
  for (const char* value : {"", "from-env"}) {
    // Restored at the end of each pass, before the next value is set.
    PasswordVariable set(value);
    Io io;
    ChangeRootPasswordOptions o;
    o.DravikID.Set("0123456789").Ignore();
    ASSERT_FALSE(CheckChangeRootPasswordFlags(*io.manager, o));
    EXPECT_TRUE(o.Password.IsSet());
    EXPECT_EQ(o.Password.Value(), value);
    EXPECT_EQ(io.out->str(), "");
  }
  // Interactive, but nothing typed (what standard input that is not a
  // terminal gives): no empty root password.
  {
    PasswordVariable unset(nullptr);
    Io io;
    // The manager may now prompt, but its reader is still empty, so the prompt meets the end of
    // the input. That must be told apart from an empty line, which is a valid answer in the next
    // block.
    io.manager->SetInteractive(true);
    ChangeRootPasswordOptions o;
    o.All = true;
    base::core::Error err = CheckChangeRootPasswordFlags(*io.manager, o);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), ::testing::StartsWith("change-root-password: must be run with the --password argument"));
    // The options must stay untouched after the refusal, or a caller could take the password as
    // given.
    EXPECT_FALSE(o.Password.IsSet());
  }
  // Typed at the prompt: an empty line is the empty password, like any other
  // answer (line feeds at its ends cut).
  for (const char* typed : {"\n", "s3cret\n"}) {
    SCOPED_TRACE(typed);
    PasswordVariable unset(nullptr);
    Io io;
    // The first manager is replaced by one that reads the typed text. It writes to the same `out`,
    // so the check on the prompt below still sees its output.
    io.manager = base::io::NewManager(std::make_shared<base::core::StringReader>(typed), io.out, io.log);
    io.manager->SetDisableSpinner(true);
    io.manager->SetInteractive(true);
    // Lets the prompt take the password from the string reader, as no terminal is there.
    io.manager->SetPasswordFromInput(true);
    ChangeRootPasswordOptions o;
    o.All = true;
    ASSERT_FALSE(CheckChangeRootPasswordFlags(*io.manager, o));
    EXPECT_TRUE(o.Password.IsSet());
    // "\n" gives the empty password, and the other input loses only its line feed.
    EXPECT_EQ(o.Password.Value(), std::string(typed) == "s3cret\n" ? "s3cret" : "");
    // The prompt is the only output, so the typed password is not echoed there.
    EXPECT_EQ(io.out->str(), "Enter the password for the database user: ");
  }
  // A password on the command line wins over the variable.
  PasswordVariable set("from-env");
  Io io;
  ChangeRootPasswordOptions o;
  o.All = true;
  o.Password.Set("given").Ignore();
  ASSERT_FALSE(CheckChangeRootPasswordFlags(*io.manager, o));
  EXPECT_EQ(o.Password.Value(), "given");
}

TEST(ChangeRootPasswordCommitMessage, BothModesNeverShowThePassword) {
  NodesToUpdate nodes;
  // Two objects for h1 must end up under one heading, with the IDs in the order added.
  AddNodeToUpdate(nodes, RemoteTestHost("h1"), "AAAA000001");
  AddNodeToUpdate(nodes, RemoteTestHost("h1"), "AAAA000002");
  AddNodeToUpdate(nodes, RemoteTestHost("h3"), "CCCC000001");
  ChangeRootPasswordOptions o;
  o.All = true;
  o.Password.Set("s3cret").Ignore();
  const std::string plan = ChangeRootPasswordCommitMessage(nodes, o);
  EXPECT_EQ(plan,
            "Traskel is about to run 'dravikctl change-root-password --password ●●●●●●' on the following "
            "nodes:\n  · On host h1:\n    - AAAA000001\n    - AAAA000002\n  · On host h3:\n    - CCCC000001\n"
            "\nWould you like to continue?");
  // Still guards the rule if the expected text above is edited later.
  EXPECT_THAT(plan, Not(HasSubstr("s3cret")));

  NodesToUpdate one;
  // The ID is empty because --fix-secure-key acts on the host, not on a node. The expected text
  // names the host and lists no nodes.
  AddNodeToUpdate(one, RemoteTestHost("h2"), "");
  ChangeRootPasswordOptions fix;
  fix.FixSecureKey = true;
  fix.CtlHost = "h2";
  EXPECT_EQ(ChangeRootPasswordCommitMessage(one, fix),
            "Traskel is about to perform the following actions on host h2:\n"
            "  · Run 'dravikctl change-root-password --fix-secure-key'\n\nWould you like to continue?");
}

}  // namespace
}  // namespace traskel::programs::admin::nodes
