// collect-local on a simulated host over SSH, as the host's login user runs
// the copy that the collecting program leaves there, in a non-C locale.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "report/collectors/collectors.h"
#include "report/collectors/host.h"
#include "report/driver/reader.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/ssh_session.h"
#include "util/core/stream.h"

namespace report::cmd {
namespace {

using ::testing::HasSubstr;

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
  unsetenv("LANG");
  unsetenv("LC_ALL");
  ASSERT_TRUE(run.ok()) << run.err.Message() << "\n" << out->str() << err->str();
  EXPECT_THAT(out->str(), HasSubstr("\"path\": \"/tmp/report-copy/h1.tar.gz\""));

  auto fs = util::fs::NewOsFs();
  std::string unpacked = session.Dir() / "unpacked";
  ASSERT_FALSE(driver::UnpackReport(*fs, shared + "/h1.tar.gz", unpacked));
  auto reader = std::move(driver::NewReportReader(*fs, unpacked).Reader);
  ASSERT_TRUE(reader);
  auto free = collectors::FreeReader(*reader, "h1");
  ASSERT_TRUE(free.ok()) << free.error().Message();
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

}  // namespace
}  // namespace report::cmd

int main(int argc, char** argv) { return testsupport::RunWithSshHosts(argc, argv, {"h1"}); }
