/*
 * Runs the send-alert command in process with different configuration flags and checks the error
 * each run ends in. A table pairs the flags with a part of the expected message, and a helper
 * turns each row into a run of its own. Every row must fail, even the one whose flags are
 * accepted, since no host is registered.
 */
#include "programs/report/send_alert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "programs/report/root.h"
#include "tests/support/program_session.h"
#include "tests/support/temp_dir.h"

namespace traskel::programs::report {
namespace {

using ::testing::HasSubstr;

// The command's name goes in front of the flags, so a case lists only what follows it.
tests::support::Ran SendAlertRun(const std::vector<std::string>& flags) {
  std::vector<std::string> args = {"send-alert"};
  args.insert(args.end(), flags.begin(), flags.end());
  return tests::support::RunOnce(
      "plenk-report",
      [](model::env::Env& env, const cli::Root& root) { AddCommands(env, root, "/nonexistent/plenk-report"); }, {},
      args);
}

TEST(SendAlertCommandTest, TheConfigurationFlagsAndTheirErrors) {
  tests::support::TempDir dir;
  const std::string location = dir / "location.yaml";
  // The temporary stream closes at the end of this statement, so the file is complete before a run
  // reads it.
  std::ofstream(location) << "email:\n  receivers: [ops@example.com]\n  server: {host: 127.0.0.1}\n";
  struct Case {
    std::vector<std::string> flags;
    // Part of the expected message; empty marks flags that are accepted together.
    std::string error;
  };
  // --alert-location appears both as a file's path and as inline YAML.
  const std::vector<Case> cases = {
      {{}, "one of --alert-location or --config-file must be set"},
      {{"--thresholds", "memoryCommitted: {warn: 50}"}, "one of --alert-location or --config-file must be set"},
      {{"--config-file", "location: {}", "--alert-location", location},
       "send-alert: --config-file and --alert-location may not be used together"},
      {{"--config-file", "location: {}", "--thresholds", "memoryCommitted: {warn: 50}"},
       "send-alert: --config-file and --thresholds may not be used together"},
      {{"--alert-location", "email: {receivers: [ops.example.com]}"}, "invalid format for email address ops.example.com"},
      {{"--alert-location", "email: {server: {tls: yes}}"}, "field tls not found"},
      {{"--config-file", "thresholds: {memoryCommitted: {warn: fifty}}"}, "memoryCommitted"},
      // Accepted together: with no registered host, finding the cluster's
      // name is what fails.
      {{"--alert-location", location, "--thresholds", "memoryCommitted: {warn: 50}"}, ""},
  };
  for (const Case& c : cases) {
    tests::support::Ran ran = SendAlertRun(c.flags);
    ASSERT_TRUE(ran.err) << testing::PrintToString(c.flags);
    // An empty substring would match any message, so the accepted row is checked against the later
    // failure's text instead.
    if (c.error.empty()) {
      EXPECT_THAT(ran.err.Message(), HasSubstr("no master aggregator found"));
    } else {
      EXPECT_THAT(ran.err.Message(), HasSubstr(c.error)) << testing::PrintToString(c.flags);
    }
  }
}

}  // namespace
}  // namespace traskel::programs::report
