/*
 * Takes register-host's flags from an argument list to the host they describe, without contacting
 * one. ParseAndCheck binds a throwaway CLI11 app to an options value, parses, and then runs the
 * checks, so a failure of either stage comes back as one text. The tables compare that text, or go
 * on to the host built from the settled options and the plan built from that host. In-memory
 * streams supply the answers to questions and show whether one was asked.
 */
#include "programs/traskel-config/register_host_flags.h"

#include <CLI/CLI.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/io/io_testing.h"
#include "base/io/output/error.h"

namespace traskel::programs::traskel_config {
namespace {

using ::testing::HasSubstr;

// Parses `args` as register-host's flags and runs the checks; the parse or
// check error text, or "" when both passed.
struct Checked {
  // Written by the parser and then changed by the checks, which settle the hostnames. Only when
  // `error` is empty is it fit for HostFromOptions.
  RegisterHostOptions options;
  std::string error;
};

// Takes `args` by value because the list is reversed in place. A test that needs the error's type
// and not just its text has to make these calls itself.
Checked ParseAndCheck(std::vector<std::string> args, base::io::API& io) {
  Checked out;
  CLI::App app("register-host");
  AddRegisterHostFlags(app, out.options);
  // CLI11 reads a vector of arguments from the back, so {"--host", "h1"} has to go in as {"h1",
  // "--host"}. Without the reversal h1 would not be taken as the value of --host.
  std::reverse(args.begin(), args.end());
  try {
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    // A parse error ends the attempt here, so the checks don't run on options that are only partly
    // filled.
    out.error = e.what();
    return out;
  }
  // An Error tests true when it holds a failure; after a success `error` keeps its initial empty
  // string.
  if (base::core::Error err = ValidateRegisterHostOptions(out.options, io)) out.error = err.Message();
  return out;
}

// Written out in full and not built from kExampleHostname and kExampleUser, so a change to the
// example has to be made here too.
const std::string kBareHost =
    "--host must be a bare hostname when localhost is also specified, i.e., db1.example.com rather "
    "than admin@db1.example.com:3306";
const std::string kBareCluster =
    "--cluster-hostname must be a bare hostname, i.e., db1.example.com rather than "
    "admin@db1.example.com:3306";
// The same refusal is expected however the host is named: the cases reach it through --host,
// --localhost and --ssh.
const std::string kTarState = "the --tar-install-dir flag is required when using --tar-install-state";

// Some rows also fix which check wins. A lone --tar-install-dir is still told that the host is
// missing, and --ssh with --localhost gets its own text, not the one about --cluster-hostname.
TEST(RegisterHostFlags, RefusedBeforeTheRun) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // With --localhost the --host value can only be a name, so u@h1 and h1:22 are refused there,
  // though a remote host may carry both parts. Giving all three host flags is refused even when
  // the two names are equal.
  const std::vector<Case> cases = {
      {{}, "--host or --localhost must be specified"},
      {{"--tar-install-dir", "/t"}, "--host or --localhost must be specified"},
      {{"--localhost"}, "--localhost must be used with --cluster-hostname"},
      {{"--localhost", "--cluster-hostname", "h1", "-i", "/k"},
       "the --identity-file flag cannot be used with --localhost"},
      {{"--ssh", "h1", "--cluster-hostname", "h2"},
       "--ssh flag is deprecated in favor of --host. Use --host instead"},
      {{"--ssh", "h1", "--localhost"}, "--ssh flag cannot be used with --localhost"},
      {{"--host", "h1", "--localhost", "--cluster-hostname", "h1"},
       "flags --cluster-hostname, --host, and --localhost cannot be used together simultaneously"},
      {{"--host", "u@h1", "--localhost"}, kBareHost},
      {{"--host", "h1:22", "--localhost"}, kBareHost},
      {{"--host", "h1", "--cluster-hostname", "u@h1"}, kBareCluster},
      {{"--localhost", "--cluster-hostname", "h1:3306"}, kBareCluster},
      {{"--host", "h1", "--tar-install-state", "/t/p.hcl"}, kTarState},
      {{"--localhost", "--cluster-hostname", "h1", "--tar-install-state", "/t/p.hcl"}, kTarState},
      {{"--ssh", "u@h1:22", "--tar-install-state", "/t/p.hcl"}, kTarState},
      // Malformed values are refused by the parser.
      {{"--host", "h1:99999"},
       "invalid argument \"h1:99999\" for \"--host\" flag: invalid ssh address: ssh port invalid"},
      {{"--cluster-hostname", "u@"},
       "invalid argument \"u@\" for \"--cluster-hostname\" flag: invalid ssh address: missing host"},
      {{"--host", "h1", "-i", ""},
       "invalid argument \"\" for \"-i, --identity-file\" flag: cannot use an empty value"},
      {{"--cluster-hostname", "db%0A1", "--localhost"},
       "invalid argument \"db%0A1\" for \"--cluster-hostname\" flag: invalid ssh address: invalid "
       "control character in URL"},
      {{"--host", "h1", "--cluster-hostname", "-oProxyCommand=x"},
       "invalid argument \"-oProxyCommand=x\" for \"--cluster-hostname\" flag: invalid ssh address: "
       "a user or host may not start with '-'"},
      // Paths stored in the state file and sent to the host.
      {{"--host", "h1", "--skip-validation", "--dravikctl-path", "/usr/bin/dravikctl\nx"},
       "--dravikctl-path must be an absolute path without control characters: "
       "\"/usr/bin/dravikctl\\nx\""},
      {{"--host", "h1", "--dravikctl-config-path", "etc/dravikctl.hcl"},
       "--dravikctl-config-path must be an absolute path without control characters: "
       "\"etc/dravikctl.hcl\""},
      {{"--host", "h1", "--tar-install-dir", "opt"},
       "--tar-install-dir must be an absolute path without control characters: \"opt\""},
      {{"--host", "h1", "--tar-install-dir", "/opt", "--tar-install-state", "/p\x1b.hcl"},
       "--tar-install-state must be an absolute path without control characters: \"/p\\x1b.hcl\""},
  };
  // Each row gets new streams, so output from one can't be blamed on the next, and a failed
  // expectation prints the row's arguments.
  for (const Case& c : cases) {
    base::io::testing::Streams s;
    Checked got = ParseAndCheck(c.args, *s.io);
    EXPECT_EQ(got.error, c.error) << ::testing::PrintToString(c.args);
    // A refusal must come before any question, so the output stays empty as well.
    EXPECT_EQ(s.out->str(), "") << "nothing is asked: " << ::testing::PrintToString(c.args);
  }
}

// Follows accepted flags through to the host and its plan, which shows how the registered name and
// the SSH address are kept apart.
TEST(RegisterHostFlags, HostOfTheFlags) {
  struct Case {
    std::vector<std::string> args;
    bool local;
    std::string hostname;
    // Set to nullopt when the host must have no credentials at all, as the local rows expect. That
    // differs from credentials whose user and port are empty.
    std::optional<fleet::system::Credentials> creds;
    // Only the lines that vary; the loop adds the heading and the closing question around them.
    std::string plan_lines;
  };
  // Example: `--host u@h1:2222` gives the name h1 and the credentials port 2222, user u, host h1.
  // Adding --cluster-hostname h1.internal to a plain h1 changes the name alone, and the address
  // stays h1. A port of 0 or an empty user means not given, and the plan then has no line for it.
  // Brackets around an IPv6 address are dropped.
  const std::vector<Case> cases = {
      {{"--localhost", "--cluster-hostname", "h1"}, true, "h1", std::nullopt, "  · Host: h1\n  · Localhost: true\n"},
      {{"--host", "u@h1:2222"},
       false,
       "h1",
       fleet::system::Credentials{2222, "u", "h1", ""},
       "  · Host: h1\n  · Localhost: false\n  · Port: 2222\n  · Username: u\n"},
      {{"--host", "h1", "--cluster-hostname", "h1.internal", "-i", "/k"},
       false,
       "h1.internal",
       fleet::system::Credentials{0, "", "h1", "/k"},
       "  · Host: h1.internal\n  · Localhost: false\n  · Identity File: /k\n"},
      {{"--host", "h1", "--localhost"}, true, "h1", std::nullopt, "  · Host: h1\n  · Localhost: true\n"},
      // The deprecated --ssh gives the SSH address; --host only the name.
      {{"--ssh", "u@h1:22", "--host", "h2"},
       false,
       "h2",
       fleet::system::Credentials{22, "u", "h1", ""},
       "  · Host: h2\n  · Localhost: false\n  · Port: 22\n  · Username: u\n"},
      {{"--ssh", "h1"},
       false,
       "h1",
       fleet::system::Credentials{0, "", "h1", ""},
       "  · Host: h1\n  · Localhost: false\n"},
      {{"--host", "[fd00::5]:2200"},
       false,
       "fd00::5",
       fleet::system::Credentials{2200, "", "fd00::5", ""},
       "  · Host: fd00::5\n  · Localhost: false\n  · Port: 2200\n"},
      {{"--host", "h1", "--dravikctl-path", "/d", "--dravikctl-config-path", "/d.hcl", "--tar-install-dir", "/t",
        "--tar-install-state", "/t/s.hcl"},
       false,
       "h1",
       fleet::system::Credentials{0, "", "h1", ""},
       "  · Host: h1\n  · Localhost: false\n  · Dravikctl Path: /d\n"
       "  · Dravikctl Config Path: /d.hcl\n  · Tar Install Dir: /t\n"
       "  · Tar Install State: /t/s.hcl\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    base::io::testing::Streams s;
    Checked got = ParseAndCheck(c.args, *s.io);
    // Stops the whole test on a refusal, since the options below would not be settled.
    ASSERT_EQ(got.error, "");
    fleet::system::HostPtr host = HostFromOptions(got.options);
    EXPECT_EQ(host->IsLocal(), c.local);
    EXPECT_EQ(host->Hostname(), c.hostname);
    if (c.creds) {
      // An assertion and not an expectation, because the next line dereferences the pointer.
      ASSERT_NE(host->Credentials(), nullptr);
      EXPECT_EQ(*host->Credentials(), *c.creds);
    } else {
      EXPECT_EQ(host->Credentials(), nullptr);
    }
    // Compares the complete text, so a line printed for a field that was not given fails too.
    EXPECT_EQ(RegisterHostPlan(*host),
              "Traskel is about to register the following host:\n" + c.plan_lines +
                  "\nWould you like to continue?");
  }
}

// Covers agreeing, declining, and an address that raises no question.
TEST(RegisterHostFlags, LoopbackWithLocalhostIsQuestioned) {
  const std::string question =
      "WARNING: Specifying both --localhost and --host 127.0.0.1 is a mistake in most cases unless "
      "you want to setup cluster-in-a-box.\nYou need to use a cluster-addressable IP for this host so "
      "that it can be accessed from other hosts in the cluster.\nDo you want to continue with your "
      "configuration? [y/N]: ";
  {
    base::io::testing::Streams s("y\n");
    Checked got = ParseAndCheck({"--localhost", "--host", "127.0.0.1"}, *s.io);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(s.out->str(), question);
    // No --cluster-hostname was given, so the name comes from --host.
    EXPECT_EQ(HostFromOptions(got.options)->Hostname(), "127.0.0.1");
    EXPECT_TRUE(HostFromOptions(got.options)->IsLocal());
  }
  {
    // ParseAndCheck keeps only the message, and this block needs the Error itself to look at its
    // type.
    base::io::testing::Streams s("n\n");
    CLI::App app("register-host");
    RegisterHostOptions options;
    AddRegisterHostFlags(app, options);
    // Already in CLI11's back-to-front order: it reads as --localhost --host 127.0.0.1.
    app.parse(std::vector<std::string>{"127.0.0.1", "--host", "--localhost"});
    base::core::Error err = ValidateRegisterHostOptions(options, *s.io);
    ASSERT_TRUE(err);
    EXPECT_NE(err.As<base::io::output::Error>(), nullptr) << "a refusal renders itself";
    EXPECT_EQ(err.Message(), "Changes aborted");
  }
  {
    // Another address with --localhost is not questioned.
    base::io::testing::Streams s;
    EXPECT_EQ(ParseAndCheck({"--localhost", "--host", "10.0.0.7"}, *s.io).error, "");
    EXPECT_EQ(s.out->str(), "");
  }
}

TEST(RegisterHostFlags, SshIsHiddenFromHelp) {
  CLI::App app("register-host");
  RegisterHostOptions options;
  AddRegisterHostFlags(app, options);
  // Looked for first, so that an empty help text can't make the next expectation pass.
  EXPECT_THAT(app.help(), HasSubstr("--cluster-hostname"));
  // Hidden is not removed: the tables above still parse --ssh.
  EXPECT_THAT(app.help(), ::testing::Not(HasSubstr("--ssh")));
}

}  // namespace
}  // namespace traskel::programs::traskel_config
