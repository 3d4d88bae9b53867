/*
 * Pins down the wording of node counts and the arguments that register a host again. The argument
 * lists are compared whole and in order, then the SSH address is fed back through the flag parser,
 * and last the arguments go through shell quoting, which is the form a user would paste.
 */
#include "ops/host_registration/register_args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/flags/ssh.h"
#include "base/text/shellquote.h"

namespace traskel::ops::host_registration {
namespace {

using fleet::system::Credentials;
using fleet::system::NewLocalHost;
using fleet::system::NewRemoteHost;

// Covers the three outcomes of the wording: a negative count, exactly 1, and the rest, so 0 takes
// the plural. The wrapper at the end must use its own count and pass the other questions on to the
// host inside it.
TEST(ShowNodeCount, Words) {
  EXPECT_EQ(ShowNodeCount(-1), "unknown number of nodes");
  EXPECT_EQ(ShowNodeCount(0), "0 nodes");
  EXPECT_EQ(ShowNodeCount(1), "1 node");
  EXPECT_EQ(ShowNodeCount(2), "2 nodes");
  HostWithNodeCount h(fleet::system::NewLocalHost("h1", "", "", "", ""), 1);
  EXPECT_EQ(h.ShowNodeCount(), "1 node");
  EXPECT_EQ(h.Hostname(), "h1");
  EXPECT_TRUE(h.IsLocal());
}

// The hostname is compared with the address in the credentials: h1.internal against h1 differs and
// adds --cluster-hostname, while h2 against h2 adds nothing. Port 0 leaves the port out of the
// address. A package database of /opt/t/packages.hcl is the default for /opt/t and gets no flag,
// but /s/p.hcl with /t is not and is written out.
TEST(GetRegisterHostArgs, ArgumentsOfEachKindOfHost) {
  struct Case {
    const char* name;
    fleet::system::HostPtr host;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"local with tar dir (default package database)",
       fleet::system::NewLocalHost("h1", "", "", "/opt/t", ""),
       {"--host", "h1", "--localhost", "--tar-install-dir", "/opt/t"}},
      {"local with tar dir, default database written out",
       fleet::system::NewLocalHost("h1", "", "", "/opt/t", "/opt/t/packages.hcl"),
       {"--host", "h1", "--localhost", "--tar-install-dir", "/opt/t"}},
      {"remote with its own cluster hostname",
       fleet::system::NewRemoteHost("h1.internal", "", "", "", "", Credentials{2222, "u", "h1", "/k"}),
       {"--host", "u@h1:2222", "--cluster-hostname", "h1.internal", "--identity-file", "/k"}},
      {"remote by its hostname",
       fleet::system::NewRemoteHost("h2", "", "", "", "", Credentials{0, "", "h2", ""}),
       {"--host", "h2"}},
      {"remote without credentials",
       fleet::system::NewRemoteHost("h3", "", "", "", "", std::nullopt),
       {"--host", "h3"}},
      {"every path",
       fleet::system::NewRemoteHost("h4", "/d", "/d.hcl", "/t", "/s/p.hcl", Credentials{0, "", "h4", ""}),
       {"--host", "h4", "--dravikctl-path", "/d", "--dravikctl-config-path", "/d.hcl", "--tar-install-dir", "/t",
        "--tar-install-state", "/s/p.hcl"}},
      // IPv6 addresses stay readable as addresses by the --host flag.
      {"IPv6 address with port",
       fleet::system::NewRemoteHost("db", "", "", "", "", Credentials{2200, "u", "fd00::5", ""}),
       {"--host", "u@[fd00::5]:2200", "--cluster-hostname", "db"}},
      {"IPv6 address as hostname",
       fleet::system::NewRemoteHost("fd00::5", "", "", "", "", Credentials{0, "", "fd00::5", ""}),
       {"--host", "[fd00::5]"}},
  };
  for (const Case& c : cases) EXPECT_EQ(GetRegisterHostArgs(*c.host), c.args) << c.name;
}

// Without brackets, fd00::5 with port 2200 would read fd00::5:2200, where the port looks like one
// more group of the address. The brackets give u@[fd00::5]:2200, which splits again into user,
// host and port.
TEST(GetRegisterHostArgs, AddressesReadBackAsTheSameHost) {
  for (const Credentials& creds : {Credentials{2200, "u", "fd00::5", ""}, Credentials{0, "", "fd00::5", ""},
                                   Credentials{22, "u", "10.0.0.1", ""}}) {
    // The address is args[1] because --host and its value come first in the list, so the
    // --cluster-hostname that x adds does not shift it.
    std::vector<std::string> args = GetRegisterHostArgs(*fleet::system::NewRemoteHost("x", "", "", "", "", creds));
    auto parsed = base::flags::ParseSSHArgs(args[1]);
    ASSERT_TRUE(parsed.ok()) << args[1] << ": " << parsed.error().Message();
    EXPECT_EQ(parsed->host, creds.Host);
    EXPECT_EQ(parsed->port, creds.Port);
    EXPECT_EQ(parsed->username, creds.Username);
  }
}

// A single quote cannot stand inside a single-quoted shell word, so the quoting closes the word,
// adds an escaped quote and opens it again.
TEST(GetRegisterHostArgs, QuotedForTheShell) {
  auto host = fleet::system::NewLocalHost("h1", "", "", "/opt/it's", "");
  std::vector<std::string> quoted = base::text::ShellquoteMany(GetRegisterHostArgs(*host));
  EXPECT_THAT(quoted, ::testing::ElementsAre("'--host'", "'h1'", "'--localhost'",
                                             "'--tar-install-dir'", "'/opt/it'\\''s'"));
}

}  // namespace
}  // namespace traskel::ops::host_registration
