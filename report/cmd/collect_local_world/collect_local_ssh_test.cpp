// collect-local on a simulated host over SSH, as the host's login user runs
// the copy that the collecting program leaves there, in a non-C locale.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "report/collectors/collectors.h"
#include "report/collectors/host.h"
#include "report/driver/reader.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/ssh_session.h"
#include "util/core/stream.h"

namespace report::cmd {
namespace {

using ::testing::HasSubstr;

// The build root comes from TRASKEL_BINARY_DIR or from the running test's own path: the first
// parent_path drops the file name and the other three climb three directories, so /b/x/y/z/test
// gives /b. The test binary must sit exactly that deep when the variable is unset.
std::string Program() {
  const char* bin = std::getenv("TRASKEL_BINARY_DIR");
  std::filesystem::path build =
      bin ? std::filesystem::path(bin)
          : std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path().parent_path();
  return (build / "apps" / "plenk-report").string();
}

TEST(CollectLocalSshTest, RunsAsTheLoginUserInItsLocale) {
  REQUIRE_SSH_HOSTS();
  testsupport::SshHosts* world = testsupport::SshHosts::Get();
  // The host sees its /tmp; a build tree here is not visible there.
  std::string shared = world->HostTmp("h1") + "/report-copy";
  std::filesystem::create_directories(shared);
  // The login user on the host has to create the archive here, and create_directories is subject
  // to the umask, so the mode is set explicitly: writable for everyone, with the sticky bit as on
  // /tmp.
  chmod(shared.c_str(), 01777);
  std::filesystem::copy_file(Program(), shared + "/plenk-report", std::filesystem::copy_options::overwrite_existing);
  chmod((shared + "/plenk-report").c_str(), 0755);

  testsupport::SshSession session("h1");
  ASSERT_FALSE(session.Start());
  // ssh forwards the caller's locale to the login (SendEnv LANG LC_*), and
  // the host translates.
  setenv("LANG", "de_DE.UTF-8", 1);
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  auto probe_out = std::make_shared<util::StringWriter>();
  // Plain free must answer in German first. Otherwise the collection below could succeed in the C
  // locale and show nothing about translated output.
  commander::CmdPtr probe = session.Remote()(util::Context::Background(), "free", {"-m"});
  probe->SetStdout(probe_out);
  ASSERT_TRUE(probe->Run().ok());
  EXPECT_THAT(probe_out->str(), HasSubstr("Speicher:"));
  auto out = std::make_shared<util::StringWriter>();
  auto err = std::make_shared<util::StringWriter>();
  commander::CmdPtr cmd = session.Remote()(
      util::Context::Background(), "/tmp/report-copy/plenk-report",
      {"collect-local", "--json", "--only", "free,df,sysctl,proc,processFiles", "--hostname", "h1",
       "--output-path", "/tmp/report-copy/h1.tar.gz"});
  cmd->SetStdout(out);
  cmd->SetStderr(err);
  commander::RunResult run = cmd->Run();
  // Cleared before the result is asserted, because a failing ASSERT returns from the test and
  // would leave the German locale set for the next one.
  unsetenv("LANG");
  unsetenv("LC_ALL");
  ASSERT_TRUE(run.ok()) << run.err.Message() << "\n" << out->str() << err->str();
  EXPECT_THAT(out->str(), HasSubstr("\"path\": \"/tmp/report-copy/h1.tar.gz\""));

  auto fs = util::fs::NewOsFs();
  std::string unpacked = session.Dir() / "unpacked";
  // The archive the host wrote as /tmp/report-copy/h1.tar.gz is the same file under shared, so it
  // is unpacked here without a transfer.
  ASSERT_FALSE(driver::UnpackReport(*fs, shared + "/h1.tar.gz", unpacked));
  auto reader = std::move(driver::NewReportReader(*fs, unpacked).Reader);
  ASSERT_TRUE(reader);
  auto free = collectors::FreeReader(*reader, "h1");
  ASSERT_TRUE(free.ok()) << free.error().Message();
  // A positive total means the memory row was recognised, although free on this login labels it
  // Speicher:.
  EXPECT_GT(free->Memory.Total, 0);
  auto df = collectors::DFReader(collectors::DF, *reader, "h1");
  ASSERT_TRUE(df.ok()) << df.error().Message();
  EXPECT_FALSE(df->empty());
  EXPECT_TRUE(collectors::SysctlReader(*reader, "h1", "kernel.pid_max").ok());
  // Without node-control answers the process files record that, and the
  // collection goes on.
  EXPECT_TRUE(*reader->HasCollector("h1", "processFiles"));
  auto meminfo = collectors::ProcFileReader(*reader, "h1", "meminfo");
  EXPECT_TRUE(meminfo.ok()) << meminfo.error().Message();
}

struct Ran {
  bool ok = false;
  std::string out, err;
};
// Runs one program to its end and never asserts, so callers can clean up before judging the
// result. Only success or failure is kept of the run's error; the two streams are what a failure
// message can show.
Ran RunOn(const testsupport::SshSession& session, const std::string& program, const std::vector<std::string>& args) {
  auto out = std::make_shared<util::StringWriter>();
  auto err = std::make_shared<util::StringWriter>();
  commander::CmdPtr cmd = session.Remote()(util::Context::Background(), program, args);
  cmd->SetStdout(out);
  cmd->SetStderr(err);
  Ran ran;
  ran.ok = cmd->Run().ok();
  ran.out = out->str();
  ran.err = err->str();
  return ran;
}

// A node of the host's dravik user, collected by a member of its group:
// what /proc lets only the owner read becomes an error of that entry, and
// the rest of the process's files are collected.
TEST(CollectLocalSshTest, AnotherUsersProcessFilesBecomeEntryErrors) {
  REQUIRE_SSH_HOSTS();
  testsupport::SshHosts* world = testsupport::SshHosts::Get();
  std::string shared = world->HostTmp("h1") + "/report-copy-proc";
  std::filesystem::create_directories(shared);
  chmod(shared.c_str(), 01777);
  std::filesystem::copy_file(Program(), shared + "/plenk-report", std::filesystem::copy_options::overwrite_existing);
  chmod((shared + "/plenk-report").c_str(), 0755);
  const std::string ctl = world->Host("h1").dravikctl;

  testsupport::SshSession admin("h1", {.user = testsupport::kSudoUser});
  ASSERT_FALSE(admin.Start());
  // Puts the sudo part in front of the node-control arguments, which are taken by value because
  // they are changed. With -n sudo fails instead of waiting for a password.
  auto as_dravik = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-n", "-u", testsupport::kDravikUser, ctl, "--json", "--yes"});
    return RunOn(admin, "sudo", args);
  };
  Ran created = as_dravik({"create-node", "--port", "3391", "--no-start"});
  ASSERT_TRUE(created.ok) << created.out << created.err;
  // With exceptions off, bad JSON gives a discarded value for which contains is false, so the
  // assertion prints the output instead of the parse throwing.
  auto record = nlohmann::json::parse(created.out, nullptr, false);
  ASSERT_TRUE(record.contains("dravikId")) << created.out;
  const std::string id = record["dravikId"];
  Ran started = as_dravik({"start-node", "--dravik-id", id});
  // Only an EXPECT, since the node exists by now and the test must reach delete-node.
  EXPECT_TRUE(started.ok) << started.out << started.err;

  testsupport::SshSession member("h1", {.user = testsupport::kDravikGroupUser});
  ASSERT_FALSE(member.Start());
  Ran described = RunOn(member, ctl, {"--json", "--yes", "describe-node", "--dravik-id", id});
  auto node = nlohmann::json::parse(described.out, nullptr, false);
  Ran collected = RunOn(member, "/tmp/report-copy-proc/plenk-report",
                        {"collect-local", "--json", "--only", "processFiles", "--hostname", "h1", "--dravikctl-path",
                         ctl, "--output-path", "/tmp/report-copy-proc/p.tar.gz"});
  // Deletion comes before the assertions on described and collected, so that their failure does
  // not leave a node behind on the host. The pid was read beforehand, while the node still
  // existed.
  Ran removed = as_dravik({"delete-node", "--dravik-id", id, "--stop"});
  EXPECT_TRUE(removed.ok) << removed.out << removed.err;
  ASSERT_TRUE(described.ok && node.contains("dpid")) << described.out << described.err;
  ASSERT_TRUE(collected.ok) << collected.out << collected.err;

  auto fs = util::fs::NewOsFs();
  std::string unpacked = member.Dir() / "unpacked";
  ASSERT_FALSE(driver::UnpackReport(*fs, shared + "/p.tar.gz", unpacked));
  EXPECT_FALSE(std::filesystem::exists(unpacked + "/h1/processFiles.error"));
  auto reader = std::move(driver::NewReportReader(*fs, unpacked).Reader);
  ASSERT_TRUE(reader);
  auto files = (*reader->Collector("h1", "processFiles"))->Files();
  ASSERT_TRUE(files.ok()) << files.error().Message();
  const std::string pid = std::to_string(node["dpid"].get<int64_t>());
  std::map<std::string, std::string> errors;
  // An entry that was read has an empty Err, so presence in the map and success are checked
  // separately: auxv is present with an error, status is present without one, and environ must not
  // be listed at all.
  for (const auto& f : *files) errors[f.Path] = f.Err;
  ASSERT_TRUE(errors.count(pid + "/auxv")) << pid;
  EXPECT_THAT(errors[pid + "/auxv"], HasSubstr("permission denied"));
  ASSERT_TRUE(errors.count(pid + "/status"));
  EXPECT_EQ(errors[pid + "/status"], "");
  EXPECT_FALSE(errors.count(pid + "/environ"));
}

}  // namespace
}  // namespace report::cmd

int main(int argc, char** argv) { return testsupport::RunWithSshHosts(argc, argv, {"h1"}); }
