/*
 * Checks the look-ups against real files in temporary directories. The first test covers the Fs
 * overload that reads PATH, the second the one that asks the operating system. Both change PATH,
 * and the first also changes the working directory; these belong to the whole process, so each
 * test puts them back.
 */
#include "base/proc/look_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "tests/support/fs_files.h"
#include "tests/support/temp_dir.h"

namespace traskel::base::proc {
namespace {

namespace fs = traskel::base::fs;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied into a string before setenv runs, since the pointer from getenv may no longer hold
    // the old value afterwards.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was unset is removed again, because unset and empty are different states.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

using tests::support::Touch;

TEST(LookPath, SearchesThePath) {
  tests::support::TempDir tmp;
  auto fs = fs::NewOsFs();
  // It stands in "a", ahead of the real b/tool, so the search must pass over a directory that has
  // the right name and execute bits.
  ASSERT_FALSE(fs->MkdirAll(tmp / "a/tool", 0755));  // a directory with execute bits
  ASSERT_FALSE(fs->MkdirAll(tmp / "b", 0755));
  ASSERT_FALSE(fs->MkdirAll(tmp / "here", 0755));
  tests::support::Touch(*fs, tmp / "a/plain", 0644);
  tests::support::Touch(*fs, tmp / "b/plain", 0700);
  tests::support::Touch(*fs, tmp / "b/tool", 0755);
  tests::support::Touch(*fs, tmp / "here/local", 0755);

  // The two colons make an empty entry between "a" and "b", so the order is a, the current
  // directory, b.
  ScopedEnv path("PATH", tmp / "a" + "::" + tmp / "b");
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  // "local" exists only in "here", so it can be found only through the empty entry.
  ASSERT_EQ(::chdir((tmp / "here").c_str()), 0);
  struct Case {
    std::string file;
    std::string found;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"plain", tmp / "b/plain", ""},
      {"tool", tmp / "b/tool", ""},
      {"local", "local", ""},  // the empty entry is the current directory
      {"nope", "", "exec: \"nope\": executable file not found in $PATH"},
      {tmp / "a/plain", "", "exec: \"" + tmp / "a/plain" + "\": permission denied"},
      {tmp / "a/tool", "", "exec: \"" + tmp / "a/tool" + "\": permission denied"},
      {tmp / "b/tool", tmp / "b/tool", ""},
      {"/no/such", "", "exec: \"/no/such\": stat /no/such: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto found = LookPath(*fs, c.file);
    // One comparison serves both outcomes: the path or the error's message is set against
    // whichever the case expects.
    EXPECT_EQ(found.ok() ? *found : found.error().Message(), c.error.empty() ? c.found : c.error);
  }
  auto missing = LookPath(*fs, "nope", IfMissing::kEmpty);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, "");
  // kEmpty covers a bare name that no directory holds, not a path that fails its own check.
  EXPECT_FALSE(LookPath(*fs, "/no/such", IfMissing::kEmpty).ok());
  EXPECT_EQ(*LookPath(*fs, "tool", IfMissing::kEmpty), tmp / "b/tool");
  {
    // "local" is still in the current directory here, so an empty result shows that an empty PATH
    // does not stand for that directory.
    ScopedEnv empty("PATH", "");
    EXPECT_EQ(*LookPath(*fs, "local", IfMissing::kEmpty), "") << "an empty PATH has no directories";
  }
  ASSERT_EQ(::chdir(old_cwd), 0);
}

TEST(LookPathTest, FindsExecutablesOnPath) {
  tests::support::TempDir dir;
  std::string tool = dir / "traskel-tool";
  int fd = open(tool.c_str(), O_CREAT | O_WRONLY, 0755);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string data = dir / "traskel-data";
  fd = open(data.c_str(), O_CREAT | O_WRONLY, 0644);
  close(fd);

  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  // The first entry does not exist, so the search has to go on past it to reach the file.
  setenv("PATH", ("/nonexistent:" + dir.path()).c_str(), 1);
  auto found = LookPath("traskel-tool");
  auto not_exec = LookPath("traskel-data");
  // PATH is restored before the assertions, because a failing ASSERT leaves the test at once.
  setenv("PATH", saved.c_str(), 1);

  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(*found, tool);
  ASSERT_FALSE(not_exec.ok());
  // The file is there but has no execute bit; a search by bare name reports that as not found
  // rather than as permission denied.
  EXPECT_EQ(not_exec.error().Message(),
            "exec: \"traskel-data\": executable file not found in $PATH");
}

}  // namespace
}  // namespace traskel::base::proc
