/*
 * Checks that the tail of a log starts at a whole line, costs at most one byte more than the
 * budget, and that a trace log is reduced to its error lines. Files are written directly through
 * the operating system's filesystem and read through a counting wrapper around it. Tests that
 * bound the cost reset the count just before they read, so that it covers that read alone. Several
 * tests share one 14-byte file, whose line starts at 0, 4 and 8 give the expected results.
 */
#include "base/fs/log_tail.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/read_counting_fs.h"
#include "tests/support/temp_dir.h"

namespace traskel::base::fs {
namespace {

using ::testing::ElementsAre;

class ReadFromEndTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& data) {
    std::string path = dir_ / name;
    EXPECT_FALSE(fs::WriteFile(*os_, path, data, 0644));
    return path;
  }
  // An error is recorded as a failure and returned as a text that no case expects, so it cannot
  // pass for an empty tail.
  std::string Tail(const std::string& path, int64_t offset) {
    auto text = ReadFromEnd(counting_, path, offset);
    EXPECT_TRUE(text.ok()) << text.error().Message();
    return text.ok() ? *text : "<error>";
  }

  tests::support::TempDir dir_;
  std::unique_ptr<traskel::base::fs::Fs> os_ = traskel::base::fs::NewOsFs();
  // Wraps the object `os_` points to, so it must stay declared after `os_`: built later, destroyed
  // first.
  tests::support::ReadCountingFs counting_{*os_};
};

TEST_F(ReadFromEndTest, WholeLinesFromTheBudgetOn) {
  std::string hundred = Write("hundred", std::string(99, 'x') + "\n");
  EXPECT_EQ(Tail(hundred, 500), std::string(99, 'x') + "\n");
  EXPECT_EQ(Tail(hundred, 100), std::string(99, 'x') + "\n");
  // Reading starts at the last byte, the line feed itself, and nothing follows it.
  EXPECT_EQ(Tail(hundred, 0), "");

  // "one\n" 0-3, "two\n" 4-7, "three\n" 8-13: 14 bytes.
  std::string three = Write("three", "one\ntwo\nthree\n");
  // Reading starts at 14 - 8 - 1 = 5, the first line feed from there is at 7, so the text begins
  // at 8.
  EXPECT_EQ(Tail(three, 8), "three\n") << "the budget starts inside the second line";
  // The extra byte before the budget is offset 3, a line feed, so the line at 4 is kept whole.
  EXPECT_EQ(Tail(three, 10), "two\nthree\n") << "the budget starts exactly at the second line";
  EXPECT_EQ(Tail(three, 6), "three\n");
  EXPECT_EQ(Tail(three, 5), "") << "no line begins within the last 5 bytes";
  // A negative budget counts as 0.
  EXPECT_EQ(Tail(three, -1), "");

  EXPECT_EQ(Tail(Write("empty", ""), 100), "");
  std::string unterminated = Write("nolf", "abc\ndef");
  EXPECT_EQ(Tail(unterminated, 3), "def");
  EXPECT_EQ(Tail(unterminated, 2), "") << "no line feed after the budget's start";
}

TEST_F(ReadFromEndTest, ReadsOnlyTheBudgetOfALargeSparseFile) {
  std::string path = dir_ / "sparse.log";
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // The size does not fit in 32 bits, so offsets cut to that width would show. The hole itself
  // takes no data to write.
  const off_t hole = off_t{4} << 30;  // 4 GiB of nothing
  ASSERT_EQ(ftruncate(fd, hole), 0);
  std::string tail;
  for (int i = 0; i < 200; ++i) tail += "line " + std::to_string(i) + " of the log\n";
  ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), hole), static_cast<ssize_t>(tail.size()));
  close(fd);

  counting_.Reset();
  std::string got = Tail(path, 1000);
  EXPECT_LE(got.size(), 1000u);
  ASSERT_FALSE(got.empty());
  // The exact cut depends on the line lengths, so the result is compared with the same number of
  // bytes from the end of what was written.
  EXPECT_EQ(tail.substr(tail.size() - got.size()), got);
  EXPECT_EQ(got.rfind("line ", 0), 0u) << "starts at a whole line";
  EXPECT_LE(counting_.BytesRead(), 1001u);
}

TEST_F(ReadFromEndTest, OneLineLongerThanTheBudget) {
  std::string path = Write("long", "short\n" + std::string(1 << 20, 'y') + "\n");
  counting_.Reset();
  // The last 4096 bytes lie inside the long line and its line feed, so no line begins there.
  EXPECT_EQ(Tail(path, 4096), "");
  EXPECT_LE(counting_.BytesRead(), 4097u);
}

TEST_F(ReadFromEndTest, TheMarkLeadsExactlyWhenTheFileIsLongerThanTheBudget) {
  // "one\n" 0-3, "two\n" 4-7, "three\n" 8-13: 14 bytes.
  std::string three = Write("three", "one\ntwo\nthree\n");
  // The size is 14, so budget 14 gives the whole file without the mark. With 13, reading starts at
  // offset 0 and drops "one". With 5 no line begins in time, and the mark stands alone.
  struct Case {
    int64_t offset;
    std::string want;
  } cases[] = {
      {14, "one\ntwo\nthree\n"},      {99, "one\ntwo\nthree\n"}, {13, "[cut]\ntwo\nthree\n"},
      {10, "[cut]\ntwo\nthree\n"}, {8, "[cut]\nthree\n"},         {5, "[cut]\n"},
  };
  for (const Case& c : cases) {
    counting_.Reset();
    auto text = ReadFromEnd(counting_, three, c.offset, "[cut]\n");
    ASSERT_TRUE(text.ok()) << text.error().Message();
    EXPECT_EQ(*text, c.want) << "offset " << c.offset;
    EXPECT_LE(counting_.BytesRead(), static_cast<uint64_t>(c.offset) + 1) << "offset " << c.offset;
  }
}

TEST_F(ReadFromEndTest, ErrorsGiveNoContent) {
  auto missing = ReadFromEnd(counting_, dir_ / "missing", 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(traskel::base::fs::IsNotExist(missing.error()));
  auto dir = ReadFromEnd(counting_, dir_.path(), 10);
  EXPECT_FALSE(dir.ok()) << "reading a directory fails";
}

TEST_F(ReadFromEndTest, SeekToLineFromEndPositionsTheFile) {
  std::string path = Write("three", "one\ntwo\nthree\n");
  auto file = os_->OpenFile(path, O_RDONLY, 0);
  ASSERT_TRUE(file.ok());
  // Reading starts at 14 - 9 - 1 = 4 and stops right behind the line feed at 7, which leaves the
  // position at 8.
  ASSERT_FALSE(SeekToLineFromEnd(**file, 9));
  EXPECT_EQ(*(*file)->Seek(0, SEEK_CUR), 8);
  ASSERT_FALSE(SeekToLineFromEnd(**file, 10));
  EXPECT_EQ(*(*file)->Seek(0, SEEK_CUR), 4);
  ASSERT_FALSE(SeekToLineFromEnd(**file, 99));
  EXPECT_EQ(*(*file)->Seek(0, SEEK_CUR), 0);
}

TEST(GetTracelogErrorsTest, KeepsErrorLevelsAndLogOpened) {
  std::string log =
      "01234567 2024-01-02 10:11:12.345 ERROR: disk full\n"
      "01234568 2024-01-02 10:11:13.000 WARN: slow\n"
      "01234569 2024-01-02 10:11:14.000 ERROR disk full without colon\n"
      "7 2024-01-02 10:11:15 FATAL:  bad\n"
      "-- Log opened at 2024-01-02\n"
      "8 2024-01-02 10:11:16 FAIL: it failed\n"
      "x 2024-01-02 10:11:17 ERROR: no number\n";
  // The rejected lines lack an error level, the colon after it, or the leading number. Two spaces
  // after "FATAL:" are accepted, and "Log opened" is enough wherever it stands.
  EXPECT_THAT(GetTracelogErrors(log),
              ElementsAre("01234567 2024-01-02 10:11:12.345 ERROR: disk full",
                          "7 2024-01-02 10:11:15 FATAL:  bad", "-- Log opened at 2024-01-02",
                          "8 2024-01-02 10:11:16 FAIL: it failed"));
  EXPECT_TRUE(GetTracelogErrors("").empty());
}

}  // namespace
}  // namespace traskel::base::fs
