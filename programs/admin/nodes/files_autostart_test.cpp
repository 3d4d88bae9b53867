// The pure steps of put-file and the node service commands: the report
// loops with their spinner texts and closing results, the texts shown
// before and after, and the clean-up after a failed
// `systemctl disable`.
#include "programs/admin/nodes/files_autostart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/fs.h"
#include "base/io/io_testing.h"
#include "base/proc/fake_commander_testing.h"
#include "fleet/system/host.h"

namespace traskel::programs::admin::nodes {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Only the name matters to these tests; it serves as hostname and in the credentials. A test that
// compares returned hosts keeps the handle it passed in, as with h1 and h3 below.
HostPtr Host(const std::string& name) {
  return fleet::system::NewRemoteHost(name, "", "", "", "", fleet::system::Credentials{22, "u", name, ""});
}

// Runs one unit per report, one at a time in list order, each handing its
// report to the loop under test.
template <class Loop>
auto RunReports(const std::vector<HostReport>& list, Loop loop) {
  auto reports = std::make_shared<base::core::Channel<HostReport>>();
  std::vector<base::concurrency::ParallelWorkUnit> units;
  for (const HostReport& report : list) {
    units.push_back([reports, report](const base::core::ContextPtr&) { reports->Send(report); });
  }
  // A parallelism of 1 makes the reports arrive in list order, without which the exact output
  // comparisons would depend on timing.
  base::concurrency::ParallelDoneChan finished = base::concurrency::ParallelExecuteWithCancel(
      base::core::Context::Background(), 1, std::move(units), base::concurrency::NewDoneChan());
  // The loop runs while units may still be sending, as in the real commands. The local shared
  // pointer keeps the channel alive until the loop returns.
  return loop(*reports, finished, static_cast<int>(list.size()));
}

// The copy spinner shows the units minus the successes. In the first case h1 fails and the count
// stays 3 - 0 = 3, then h2 gives 3 - 1 = 2 and h3 gives 3 - 2 = 1, so it never reaches 0 after a
// failure.
TEST(PutFileReports, LinesSpinnerAndOutcome) {
  struct Case {
    const char* name;
    std::vector<HostReport> reports;
    std::string out;
    std::string message;
    std::string error;
  };
  // The first error text contains quotes to show that they come out escaped in the result line.
  // The empty list shows that the spinner's opening line appears even with nothing to copy, and
  // that zero hosts count as success.
  const std::vector<Case> cases = {
      {"one failure among three: only successes leave the count",
       {{Host("h1"), base::core::MakeError("scp: \"x\" denied")}, {Host("h2"), {}}, {Host("h3"), {}}},
       "Copying to 3 hosts\n"
       "✘ Failed on host \"h1\" with error \"scp: \\\"x\\\" denied\"\n"
       // (the spinner started again with the same count adds no line)
       "✓ Successfully copied to \"h2\"\n"
       "Copying to 2 hosts\n"
       "✓ Successfully copied to \"h3\"\n"
       "Copying to 1 hosts\n",
       "Failed to copy a file on all hosts:\n  · 2 hosts succeeded\n  · 1 hosts failed",
       "Failed to copy the file to 1 out of 3 host(s)"},
      {"all copied",
       {{Host("h1"), {}}, {Host("h2"), {}}},
       "Copying to 2 hosts\n"
       "✓ Successfully copied to \"h1\"\n"
       "Copying to 1 hosts\n"
       "✓ Successfully copied to \"h2\"\n"
       "Copying to 0 hosts\n",
       "Done! Successfully copied the file to 2 host(s)",
       ""},
      {"no host left after --force", {}, "Copying to 0 hosts\n", "Done! Successfully copied the file to 0 host(s)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh streams for each case, or the output of one would run into the next.
    base::io::testing::Streams streams;
    ReportsOutcome outcome = RunReports(c.reports, [&](auto& reports, auto& finished, int n) {
      return PrintCopyReports(*streams.io, reports, finished, n);
    });
    EXPECT_EQ(streams.out->str(), c.out);
    EXPECT_EQ(outcome.Message, c.message);
    EXPECT_EQ(outcome.Err ? outcome.Err.Message() : "", c.error);
  }
}

// Unlike the copy spinner, this one counts down on every report, failed or not: 3 - 1 = 2 after
// h1, 3 - 2 = 1 after the failure on h2, 3 - 3 = 0 after h3. The opening line is worded slightly
// differently from the updates.
TEST(ServiceFileReports, WrittenHostsAndCount) {
  base::io::testing::Streams streams;
  HostPtr h1 = Host("h1"), h3 = Host("h3");
  WrittenHosts written = RunReports(
      {{h1, {}}, {Host("h2"), base::core::MakeError("install: denied")}, {h3, {}}},
      [&](auto& reports, auto& finished, int n) { return ProcessReports(*streams.io, reports, finished, n); });
  EXPECT_EQ(streams.out->str(),
            "Writing the service file to 3 host(s)\n"
            "✓ Successfully wrote service file to \"h1\"\n"
            "Writing service file to 2 host(s)\n"
            "✘ Failed on host \"h2\" with error \"install: denied\"\n"
            "Writing service file to 1 host(s)\n"
            "✓ Successfully wrote service file to \"h3\"\n"
            "Writing service file to 0 host(s)\n");
  // The failed h2 is left out, and the others keep the order of their reports.
  EXPECT_THAT(written.Hosts, ElementsAre(h1, h3));
  ASSERT_TRUE(written.Err);
  EXPECT_EQ(written.Err.Message(), "failed to write service file to 1 out of 3 host(s)");

  // With no units there is neither a written host nor an error; the text printed in that case is
  // not checked.
  base::io::testing::Streams quiet;
  WrittenHosts none = RunReports({}, [&](auto& reports, auto& finished, int n) {
    return ProcessReports(*quiet.io, reports, finished, n);
  });
  EXPECT_THAT(none.Hosts, IsEmpty());
  EXPECT_FALSE(none.Err);
}

TEST(FilesAutostartTexts, UploadQuestionAndManualSteps) {
  // The connections are null because the question is built from the hostnames alone.
  const HostConnections two = {{Host("h1"), nullptr}, {Host("h2"), nullptr}};
  EXPECT_EQ(ConfirmUploadMessage(two, "/src/a \"b\".txt"),
            "Traskel is going to upload \"/src/a \\\"b\\\".txt\" to the following hosts:\n"
            "  · h1\n  · h2\nWould you like to continue?");
  // An empty host set leaves no blank line or bullet between the heading and the question.
  EXPECT_EQ(ConfirmUploadMessage({}, "/f"),
            "Traskel is going to upload \"/f\" to the following hosts:\nWould you like to continue?");

  // Each host gets its own block, with the move first, since the disable and enable commands name
  // the unit at its destination. The two destinations differ to show that the path is taken from
  // each entry and not shared.
  EXPECT_EQ(ServiceEnablingSteps({{"h1", "/tmp/tmp.Ab12/dravik.service", "/lib/systemd/system/dravik.service"},
                                  {"h2", "/tmp/tmp.Cd34/dravik.service", "/opt/tar/dravik.service"}}),
            "To enable the dravik.service, complete the following steps using sudo privileges:\n"
            "On host h1 run:\n"
            "  · 'sudo mv /tmp/tmp.Ab12/dravik.service /lib/systemd/system/dravik.service'\n"
            "  · 'sudo systemctl disable /lib/systemd/system/dravik.service'\n"
            "  · 'sudo systemctl enable /lib/systemd/system/dravik.service'\n"
            "On host h2 run:\n"
            "  · 'sudo mv /tmp/tmp.Cd34/dravik.service /opt/tar/dravik.service'\n"
            "  · 'sudo systemctl disable /opt/tar/dravik.service'\n"
            "  · 'sudo systemctl enable /opt/tar/dravik.service'");
}

// Each case is one outcome of the disable: status 0 must be followed by no removal, status 1 by
// removals of every standard copy except the one to keep.
TEST(DisableServiceOnHost, CleanUpOnlyAfterAFailedDisableAndKeepsTheUnitJustWritten) {
  struct Case {
    const char* name;
    base::proc::ExitCode disable_status;
    std::string keep;
    std::vector<std::string> removed;
  };
  // The second case spells the kept path with a doubled slash, and
  // /lib/systemd/system/dravik.service must still be spared. A plain string comparison would miss
  // the match and remove the unit just written.
  const std::vector<Case> cases = {
      {"disabled: nothing removed", 0, "/lib/systemd/system/dravik.service", {}},
      {"failed while enabling: the written unit stays",
       1,
       "/lib/systemd/system//dravik.service",
       {"/etc/systemd/system/dravik.service", "/etc/systemd/system/multi-user.target.wants/dravik.service",
        "/lib/systemd/system/multi-user.target.wants/dravik.service"}},
      {"failed without a unit to keep: all four copies go",
       1,
       "",
       {"/etc/systemd/system/dravik.service", "/etc/systemd/system/multi-user.target.wants/dravik.service",
        "/lib/systemd/system/dravik.service", "/lib/systemd/system/multi-user.target.wants/dravik.service"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The systemctl call answers with the status of the case, while any other program fails with
    // 1. The full list of removals can therefore appear only if their errors are ignored.
    base::proc::FakeCommander fake([&](const base::proc::FakeCall& call) {
      if (call.program == "systemctl") return base::proc::FakeReply{"", "Failed to disable unit", c.disable_status};
      // A removal that fails does not stop the others.
      return base::proc::FakeReply{"", "rm: cannot remove", 1};
    });
    // The fake commander and the in-memory file system keep the test away from the machine's own
    // units.
    auto conn = host::connection::Local(fake.Get(), std::shared_ptr<base::fs::Fs>(base::fs::NewMemFs()));
    DisableServiceOnHost(base::core::Context::Background(), *conn, "dravik.service", c.keep);
    std::vector<std::string> lines = fake.CommandLines();
    // Must stop the test here, since front() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "systemctl disable dravik.service");
    std::vector<std::string> removed;
    // Starts after the disable command. Every later line has to begin with "rm ", whose three
    // characters are cut off to leave the bare path.
    for (size_t i = 1; i < lines.size(); ++i) {
      ASSERT_EQ(lines[i].rfind("rm ", 0), 0u) << lines[i];
      removed.push_back(lines[i].substr(3));
    }
    // Compares order as well as content, so a change in the sequence of removals fails the test
    // too.
    EXPECT_EQ(removed, c.removed);
  }
}

}  // namespace
}  // namespace traskel::programs::admin::nodes
