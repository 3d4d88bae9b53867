// The `ui` command as plenk-deploy runs it: its refusals, its plan and a
// server that stops by its time-to-live.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "programs/deploy/root.h"
#include "tests/support/program_session.h"
#include "tests/support/test_ca.h"

namespace traskel::programs::deploy::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Gets a port from the kernel: sin_port stays 0 in the zeroed address, so bind picks a free one
// and getsockname reads it back. The socket is closed before returning so that the command can
// bind the port itself.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Runs the command through ProgramSession for three kinds of start: an option it refuses, one
// HTTPS file without the other, which is a warning and not an error, and hosts already registered.
TEST(UICommand, RefusalsAndOneHTTPSFileAlone) {
  tests::support::TempDir dir;
  tests::support::TestCA ca(dir.path());
  ASSERT_EQ(ca.error(), "");
  auto cert = ca.Issue("server");
  tests::support::ProgramSession s("plenk-deploy", deploy::AddCommands, {});
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{"--yes", "--json", "ui"}, "--json is not supported by this command"},
       }) {
    SCOPED_TRACE(c.args.back());
    auto ran = s.Run(c.args);
    ASSERT_TRUE(ran.err);
    EXPECT_THAT(ran.err.Message(), HasSubstr(c.error));
    // The refusal must come before the server opens its port.
    EXPECT_THAT(ran.out, ::testing::Not(HasSubstr("Listening on")));
  }

  // One of the two HTTPS files alone: plain HTTP, with a warning naming the
  // missing one.
  for (const Case& c : std::vector<Case>{
           {{"--yes", "ui", "--time-to-live", "0", "--port", std::to_string(FreePort()), "--cert", cert.cert},
            "--cert is given without --key: the HTTPS key is missing, serving plain HTTP"},
           {{"--yes", "ui", "--time-to-live", "0", "--port", std::to_string(FreePort()), "--key", cert.key},
            "--key is given without --cert: the HTTPS certificate is missing, serving plain HTTP"},
       }) {
    // The last argument is the certificate or key path, which tells the two cases apart when one
    // fails.
    SCOPED_TRACE(c.args.back());
    auto ran = s.Run(c.args);
    ASSERT_FALSE(ran.err) << ran.err.Message();
    // The warning may come out on either stream, so both are searched.
    EXPECT_THAT(ran.out + ran.log, HasSubstr(c.error));
    EXPECT_THAT(ran.out, HasSubstr("HTTPS configuration was not detected, serving with HTTP\n"));
  }

  // One cluster per instance: registered hosts stop the command.
  tests::support::SessionOptions registered;
  // The session starts with this host already registered, which is all that sets it apart from the
  // runs above.
  registered.extra.push_back(
      fleet::system::NewRemoteHost("10.0.0.1", "", "", "", "", fleet::system::Credentials{0, "admin", "10.0.0.1", ""}));
  tests::support::ProgramSession with_hosts("plenk-deploy", deploy::AddCommands, {}, registered);
  // The time-to-live of 0 is there so that the run still ends by itself should the command serve
  // instead of refusing.
  auto ran = with_hosts.Run({"--yes", "ui", "--time-to-live", "0", "--port", std::to_string(FreePort())});
  ASSERT_TRUE(ran.err);
  EXPECT_THAT(ran.err.Message(), HasSubstr("Registered hosts detected. Quarnel DB Traskel supports managing only one "
                                           "cluster per instance. To view them, run 'plenk-traskel-config list-hosts' "
                                           "To remove them, run 'plenk-traskel-config unregister-host'"));
  // The refusal comes before the plan is printed, so the user is not shown a server that will not
  // start.
  EXPECT_THAT(ran.out, ::testing::Not(HasSubstr("Will start a server")));
}

// Run returns only when the command does, so the time-to-live of 0 lets the test read the output
// of a full life: plan, listening, address, closing.
TEST(UICommand, PrintsThePlanServesAndStopsByItsTimeToLive) {
  tests::support::ProgramSession s("plenk-deploy", deploy::AddCommands, {});
  int port = FreePort();
  // The two durations differ so that a mix-up would show: 0 must be printed as "0 seconds" and 90m
  // as "1 hour 30 minutes".
  auto ran = s.Run({"--yes", "ui", "--port", std::to_string(port), "--time-to-live", "0", "--success-shutdown",
                    "90m"});
  ASSERT_FALSE(ran.err) << ran.err.Message() << "\n" << ran.out << ran.log;
  std::string p = std::to_string(port);
  EXPECT_THAT(ran.out, HasSubstr("Will start a server with following properties:\n  · location: 0.0.0.0:" + p +
                                 "\n  · authentication token: "));
  EXPECT_THAT(ran.out, HasSubstr("  · will shutdown automatically in: 0 seconds\n"
                                 "  · will shutdown automatically after successful installation in: 1 hour 30 minutes\n"));
  EXPECT_THAT(ran.out, HasSubstr("Listening on 0.0.0.0:" + p + "\n"));
  // MatchesRegex must match the whole output, hence the (.|\n)* at both ends. The token is 32
  // bytes: ten groups of 3 give 40 base64 characters and the 2 bytes left give 3 more and one "=",
  // so 43 characters and the padding.
  EXPECT_THAT(ran.out, MatchesRegex("(.|\n)*Please open http://localhost:" + p +
                                    "#[A-Za-z0-9+/]{43}= to access the setup-cluster UI(.|\n)*"));
  EXPECT_THAT(ran.out, HasSubstr("Closing connections\n"));
  // Stopping by the time-to-live counts as success, not as an interrupted run.
  EXPECT_THAT(ran.out, HasSubstr("Operation completed successfully"));
}

}  // namespace
}  // namespace traskel::programs::deploy::ui
