/*
 * Checks the grade colouring and the writing of result files, the latter against a local
 * connection whose temporary directory is redirected through TMPDIR. The fixture sets that
 * variable before each case and removes it afterwards, so the cases depend on process-wide state
 * and must not run in parallel threads. The file cases look at the directory contents as well as
 * the returned path, since links and leftovers show only there.
 */
#include "ops/report/driver/validate_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/core/stream.h"
#include "base/fs/fs.h"
#include "base/io/manager.h"
#include "base/proc/cmd.h"
#include "base/proc/exec.h"
#include "host/connection/connection.h"
#include "tests/support/temp_dir.h"

namespace traskel::ops::report::driver {
namespace {

namespace stdfs = std::filesystem;

// The table drives the overload that takes colours as a flag, which needs no terminal; the
// overload that asks the manager is checked separately at the end.
TEST(GetStringForScoreTest, ColouredByGradeExceptInFileModeOrWithoutColours) {
  struct Case {
    std::string grade;
    bool file_mode, colors;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"FAST", false, true, "\x1b[32mFAST\x1b[0m"},
      {"INTERMEDIATE", false, true, "\x1b[33mINTERMEDIATE\x1b[0m"},
      {"SLOW", false, true, "\x1b[31mSLOW\x1b[0m"},
      {"UNKNOWN", false, true, "\x1b[32mUNKNOWN\x1b[0m"},  // every other word is green
      {"FAST", true, true, "FAST"},
      {"SLOW", true, false, "SLOW"},
      {"INTERMEDIATE", false, false, "INTERMEDIATE"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetStringForScore(c.grade, c.file_mode, c.colors), c.want) << c.grade << c.file_mode << c.colors;
  }
  // JSON output (and here no terminal) switches colours off.
  model::env::Env tool;
  // Input is empty and both outputs are in memory, so nothing here reads from or prints to the
  // real streams.
  tool.Io = std::shared_ptr<base::io::Manager>(base::io::NewManager(std::make_shared<base::core::StringReader>(""),
                                                                    std::make_shared<base::core::StringWriter>(),
                                                                    std::make_shared<base::core::StringWriter>()));
  tool.Io->SetFormat(base::io::output::JSONFormat);
  EXPECT_FALSE(ScoreColors(*tool.Io));
  EXPECT_EQ(GetStringForScore(tool, "SLOW", false), "SLOW");
}

// Repeats the format of generateFilenameWithTimestamp, because a planted link matters only if its
// name equals the generated one exactly.
std::string Stamp(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H%M%S", &local);
  return stamp;
}

// A file that cannot be opened reads as an empty string, so comparisons with non-empty text fail
// for it too.
std::string ReadEnvFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SaveToFileOnMasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The space in the directory name makes the case fail if a path is split into words on its way
    // to a command.
    tmp_ = dir_.path() + "/host tmp";
    stdfs::create_directories(tmp_);
    // Must precede the call under test, which resolves the temporary directory anew through the
    // commander.
    setenv("TMPDIR", tmp_.c_str(), 1);
    host_ = host::connection::Local(base::proc::NewCommander({base::proc::Execer}),
                                    std::shared_ptr<base::fs::Fs>(base::fs::NewOsFs()));
  }
  void TearDown() override { unsetenv("TMPDIR"); }
  tests::support::TempDir dir_;
  std::string tmp_;
  std::shared_ptr<host::connection::Connection> host_;
};

TEST_F(SaveToFileOnMasterTest, ANewFileReadableByAllThatAPlantedLinkDoesNotRedirect) {
  // Links planted under the names of this second and the next lead to a
  // file of someone else's.
  const std::string victim = dir_.path() + "/victim";
  std::ofstream(victim) << "keep";
  std::time_t now = std::time(nullptr);
  // The clock may tick between this loop and the call; covering two seconds makes the generated
  // name meet a link in either.
  for (std::time_t t : {now, now + 1}) {
    stdfs::create_symlink(victim, tmp_ + "/calibrate-results-" + Stamp(t) + ".csv");
  }
  // Under this mask a new file would get at most mode 0600, so the 0644 expected below can come
  // only from an explicit chmod.
  mode_t old_mask = umask(077);
  std::string tried;
  auto path =
      SaveToFileOnMaster(base::core::Context::Background(), "grade FAST\n", "calibrate-results-%s.csv", *host_, &tried);
  // Restored before the assertions, since ASSERT_TRUE returns from the test and would leave the
  // mask changed for later cases.
  umask(old_mask);
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(*path, tried);
  EXPECT_THAT(*path, ::testing::MatchesRegex(tmp_ + "/calibrate-results-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{6}\\.csv"));
  EXPECT_EQ(ReadEnvFile(victim), "keep");
  // symlink_status does not follow links, so this fails if the result was written through the
  // planted link instead of replacing it.
  ASSERT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(*path)));
  EXPECT_EQ(ReadEnvFile(*path), "grade FAST\n");
  EXPECT_EQ(stdfs::status(*path).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read |
                stdfs::perms::others_read);
  // Nothing else is left: the temporary file became the result.
  size_t entries = std::distance(stdfs::directory_iterator(tmp_), stdfs::directory_iterator());
  EXPECT_EQ(entries, 2u);  // the result in place of one link, and the other
}

// The directory named by TMPDIR does not exist, so the temporary file cannot be created and the
// call fails before any data is written.
TEST_F(SaveToFileOnMasterTest, AFailedWriteStillNamesThePathItTried) {
  const std::string missing = dir_.path() + "/gone";
  setenv("TMPDIR", missing.c_str(), 1);
  std::string tried;
  auto path = SaveToFileOnMaster(base::core::Context::Background(), "x", "calibrate-blob-storage-errors-%s.csv", *host_,
                                 &tried);
  ASSERT_FALSE(path.ok());
  EXPECT_THAT(tried, ::testing::StartsWith(missing + "/calibrate-blob-storage-errors-"));
  // The failed call must not have created the directory either.
  EXPECT_FALSE(stdfs::exists(missing));
}

}  // namespace
}  // namespace traskel::ops::report::driver
