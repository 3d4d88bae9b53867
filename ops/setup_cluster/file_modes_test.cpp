/*
 * Runs the mode and owner checks against real files in a temporary directory, with the local stat
 * and find commands behind the commander, and checks the rendered report on hand-made results.
 * Expected messages are matched as substrings in the first test, since the full text also holds
 * advice or a command's own error. The report test compares the whole text, so its indentation and
 * bullets are fixed too.
 */
#include "ops/setup_cluster/file_modes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/proc/exec.h"
#include "tests/support/temp_dir.h"

namespace traskel::ops::setup_cluster {
namespace {

using ::testing::HasSubstr;

// Files the test creates belong to the effective user, so this name is the owner that stat reports
// for them.
std::string Me() { return getpwuid(geteuid())->pw_name; }

TEST(FileModes, RealDirectoriesAndFiles) {
  tests::support::TempDir dir;
  const std::string base = dir.path();
  // mkdir applies the process umask to the mode it is given, so chmod sets the exact bits
  // afterwards. Under a umask of 077, 0755 would otherwise become 0700.
  auto mk = [&](const std::string& name, mode_t mode) {
    std::string p = base + "/" + name;
    EXPECT_EQ(mkdir(p.c_str(), mode), 0);
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
    return p;
  };
  auto file = [&](const std::string& name, mode_t mode) {
    std::string p = base + "/" + name;
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before its mode changes.
    std::ofstream(p) << "[server]\n";
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
    return p;
  };
  std::string open_dir = mk("open", 0755), tight = mk("tight", 0700), cnf = file("node.cnf", 0640),
              good_cnf = file("good.cnf", 0644);
  // Eleven files plus the directory itself, which find lists too, make the 12 expected below.
  std::string many = mk("many", 0755);
  for (int i = 0; i < 11; ++i) std::ofstream(many + "/f" + std::to_string(i)) << "x";
  auto comm = base::proc::NewCommander({base::proc::Execer});
  auto ctx = base::core::Context::Background();
  struct Case {
    std::string path;
    std::string user;
    uint32_t mode;
    bool must_exist;
    std::string message;  // "" passes
  };
  // The empty user on the 0640 file limits that case to the mode check. The missing path appears
  // twice to show that must_exist alone decides between success and failure. The two "nobody"
  // cases on the same directory look for different parts of one combined message, the owner
  // problem and the list of files.
  const Case cases[] = {
      {open_dir, Me(), 0750, true, ""},
      {good_cnf, Me(), 0644, true, ""},
      {tight, Me(), 0750, true, "invalid permissions for " + tight + " (expected rwxr-x---, got rwx------)"},
      {cnf, "", 0644, true, "invalid permissions for " + cnf + " (expected rw-r--r--, got rw-r-----)"},
      {base + "/missing", Me(), 0750, false, ""},
      {base + "/missing", Me(), 0750, true,
       "unable to check permissions for " + base +
           "/missing. As you are registering an existing node, please confirm that the node's directory exists"},
      {open_dir, "nobody", 0750, true,
       "invalid owner for " + open_dir + ":\n\"nobody\" is the user that runs nodes"},
      {open_dir, "nobody", 0750, true,
       "\"nobody\" is the user specified in the cluster file that was passed to the setup-cluster command, but "
       "some files in " + open_dir + " are not owned by user \"nobody\":\n\t\t" + open_dir},
      // Above ten files only their count.
      {many, "nobody", 0750, true, "are not owned by user \"nobody\":\n\t\t12 files"},
  };
  for (const auto& c : cases) {
    auto err = ValidateExistingFileModes(ctx, comm, c.path, c.user, c.mode, c.must_exist, true);
    if (c.message.empty()) {
      EXPECT_FALSE(err) << c.path << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.path;
      EXPECT_THAT(err.Message(), HasSubstr(c.message));
    }
  }
  // Giving a file to another user needs root, so other users skip this part. The directory itself
  // keeps its right owner and mode, which leaves the file inside as the only problem.
  if (geteuid() == 0) {  // a file of another user below a node directory
    std::string inner = open_dir + "/root-file";
    std::ofstream(inner) << "x";
    ASSERT_EQ(chown(inner.c_str(), 65534, 65534), 0);
    auto err = ValidateExistingFileModes(ctx, comm, open_dir, Me(), 0750, true, true);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr("some files in " + open_dir + " are not owned by user \"" + Me() +
                                         "\":\n\t\t" + inner));
  }
}

TEST(FileModes, ReportOneEntryPerHostAndFailingNode) {
  // A node with an empty error list yields no error at all; in the next call h2 is such a host and
  // is missing from the expected text.
  EXPECT_FALSE(GenerateValidateFilesOutput({HostResult{"h1", {}, {NodeResult{3306, {}}}}}));
  auto err = GenerateValidateFilesOutput(
      {HostResult{
           "h1", {}, {NodeResult{3306, {base::core::MakeError("a")}}, NodeResult{3307, {base::core::MakeError("b")}}}},
       HostResult{"h2", {}, {NodeResult{3306, {}}}}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "permissions validation failed for nodes:\n  · On host h1\n    - For node on port 3306:\n      + a\n"
            "    - For node on port 3307:\n      + b");
  EXPECT_EQ(PermissionText(0750), "rwxr-x---");
  EXPECT_EQ(PermissionText(0044), "r--r--");
}

}  // namespace
}  // namespace traskel::ops::setup_cluster
