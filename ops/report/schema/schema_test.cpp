/*
 * Checks the entries that the adding operations leave behind, using real files in temporary
 * directories. Archives are unpacked with libarchive, so the reader is independent of the writer
 * under test. The tests cover errors kept as entries, the JSON form and its way back, the order of
 * a directory walk, and the moment at which content is read.
 */
#include "ops/report/schema/schema.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/core/json.h"
#include "base/fs/fs.h"
#include "tests/support/temp_dir.h"

namespace traskel::ops::report::schema {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The parts of a tar entry that the tests compare.
struct TarEntry {
  std::string name;
  uint32_t perm;
  int64_t uid;
  std::string data;
};

// Stops at the first header that isn't ARCHIVE_OK, whether the archive ended or is damaged, so
// callers check the number of entries too.
std::vector<TarEntry> ReadTarGz(const std::string& bytes) {
  std::vector<TarEntry> entries;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  struct archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string data(static_cast<size_t>(archive_entry_size(e)), '\0');
    archive_read_data(a, data.data(), data.size());
    // The name belongs to libarchive's entry, which the next header overwrites, so it is copied
    // into a string here.
    entries.push_back({archive_entry_pathname(e), archive_entry_perm(e), archive_entry_uid(e), data});
  }
  archive_read_free(a);
  return entries;
}

// Reads from the current position and leaves the body at its end; a second call needs a Seek to
// see the content again.
std::string ReadBody(const Body& body) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = body->Read(buf, sizeof buf);
    // A read error also ends the loop and shows up as text shorter than expected.
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(CollectorOutputTest, EntriesOfTheAddingOperations) {
  tests::support::TempDir dir;
  auto fs = base::fs::NewOsFs();
  ASSERT_FALSE(base::fs::WriteFile(*fs, dir / "present", "abc", 0644));
  CollectorOutput out;
  // Four calls give four entries, though three of them carry errors.
  out.AddReader("r", nullptr, base::core::MakeError("no data"));
  out.AddFile(*fs, dir / "missing", "m");
  out.AddCompressedDataWithSource("/src", "c", "", base::core::MakeError("boom"));
  out.AddReaderWithMultipleSources({"/a", "/b"}, "two", NewBytesBody("x"), {});
  ASSERT_EQ(out.Files.size(), 4u);

  EXPECT_EQ(base::core::Marshal(ToJson(out.Files[0])).value(), R"({"path":"r","sourcePaths":[""],"err":"no data"})");
  EXPECT_EQ(out.Files[1].Body, nullptr);
  EXPECT_THAT(out.Files[1].SourcePaths, ElementsAre(dir / "missing"));
  EXPECT_THAT(out.Files[1].Err, HasSubstr("no such file or directory"));
  // No archive was made, so the path has no ".tar.gz" suffix.
  EXPECT_EQ(out.Files[2].Path, "c");
  EXPECT_EQ(out.Files[2].Err, "boom");
  EXPECT_EQ(out.Files[2].Body, nullptr);
  // Without an error the "err" key is absent, not empty.
  EXPECT_EQ(base::core::Marshal(ToJson(out.Files[3])).value(), R"({"path":"two","sourcePaths":["/a","/b"]})");

  std::vector<FileInfo> back;
  ASSERT_FALSE(UnmarshalJSON(ToJson(out.Files), &back));
  ASSERT_EQ(back.size(), 4u);
  // The single empty source survives the round trip as one element, not as an empty list.
  EXPECT_THAT(back[0].SourcePaths, ElementsAre(""));
  EXPECT_EQ(back[0].Err, "no data");
  EXPECT_TRUE(back[3].Err.empty());
}

TEST(CollectorOutputTest, CompressedEntryHoldsOneTarEntryWithTheBytes) {
  CollectorOutput out;
  std::string data = "line one\nline two\n";
  // The zero bytes show that data isn't treated as C text. The total of 18 + 1000 = 1018 bytes is
  // no multiple of tar's 512-byte block, so padding must not leak into the data read back.
  data += std::string(1000, '\0');
  out.AddCompressedDataWithSource("/proc/x", "dir/x.txt", data, {});
  ASSERT_EQ(out.Files.size(), 1u);
  EXPECT_EQ(out.Files[0].Path, "dir/x.txt.tar.gz");
  EXPECT_TRUE(out.Files[0].Err.empty());
  std::string bytes = ReadBody(out.Files[0].Body);
  // A gzip header has at least 10 bytes, which makes the fixed offsets below valid.
  ASSERT_GE(bytes.size(), 10u);
  // The gzip header carries no modification time and no name.
  EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0'));
  // Byte 3 holds the gzip flags, and bit 0x08 says that a file name follows the header.
  EXPECT_EQ(bytes[3] & 0x08, 0);
  std::vector<TarEntry> entries = ReadTarGz(bytes);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "dir/x.txt");
  EXPECT_EQ(entries[0].perm, 0644u);
  EXPECT_EQ(entries[0].uid, 0);
  EXPECT_EQ(entries[0].data, data);
}

TEST(CollectorOutputTest, AddAllFilesRecursiveWalksInLexicalOrder) {
  tests::support::TempDir dir;
  auto fs = base::fs::NewOsFs();
  ASSERT_FALSE(fs->MkdirAll(dir / "src/a", 0755));
  ASSERT_FALSE(base::fs::WriteFile(*fs, dir / "src/a/x", "x", 0644));
  ASSERT_FALSE(base::fs::WriteFile(*fs, dir / "src/b", "b", 0644));
  CollectorOutput out;
  // The trailing slash of "dest/" must not be doubled in the entry paths.
  ASSERT_FALSE(out.AddAllFilesRecursive(*fs, dir / "src", "dest/"));
  // The directory "a" is walked but adds no entry of its own.
  ASSERT_EQ(out.Files.size(), 2u);
  EXPECT_EQ(out.Files[0].Path, "dest/a/x");
  EXPECT_THAT(out.Files[0].SourcePaths, ElementsAre(dir / "src/a/x"));
  EXPECT_EQ(out.Files[1].Path, "dest/b");
  EXPECT_EQ(ReadBody(out.Files[0].Body), "x");

  CollectorOutput none;
  // A missing root is a failure of the walk, so it is returned and not turned into an entry,
  // unlike a missing file given to AddFile.
  base::core::Error err = none.AddAllFilesRecursive(*fs, dir / "absent", "dest");
  EXPECT_TRUE(base::fs::IsNotExist(err)) << err.Message();
  EXPECT_TRUE(none.Files.empty());
}

TEST(CollectorOutputTest, ReadOnceKeepsTheBytesOfTheCallAndAddFileReadsLater) {
  tests::support::TempDir dir;
  auto fs = base::fs::NewOsFs();
  ASSERT_FALSE(base::fs::WriteFile(*fs, dir / "f", "before", 0644));
  CollectorOutput out;
  out.AddFileReadOnce(*fs, dir / "f", "once");
  out.AddFile(*fs, dir / "f", "later");
  // Truncating rewrites the same file, so the handle opened by AddFile sees the new bytes. Putting
  // a new file in its place would leave that handle on the old content.
  auto file = fs->OpenFile(dir / "f", O_WRONLY | O_TRUNC, 0644);
  ASSERT_TRUE(file.ok());
  ASSERT_FALSE((*file)->Write("after!"));
  ASSERT_FALSE((*file)->Close());
  EXPECT_EQ(ReadBody(out.Files[0].Body), "before");
  EXPECT_EQ(ReadBody(out.Files[1].Body), "after!");

  // ReadAt leaves the position of Read alone.
  char two[2];
  // The ReadBody above left the position at the end, so it goes back to the start first.
  ASSERT_FALSE(out.Files[1].Body->Seek(0, SEEK_SET).error());
  // Offset 3 of "after!" is the "e", so two bytes give "er". The full text read afterwards shows
  // that the position is still 0.
  auto n = out.Files[1].Body->ReadAt(two, 2, 3);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(two, *n), "er");
  EXPECT_EQ(ReadBody(out.Files[1].Body), "after!");
  EXPECT_FALSE(out.Files[1].Body->Close());
  // Reading after Close is an error, not an empty result that would pass for the end of the file.
  EXPECT_FALSE(out.Files[1].Body->Read(two, 2).ok());

  // A file without end (a device, a kernel file gone wrong) is read no
  // further than its bound, which the entry's error names.
  out.AddFileReadOnce(*fs, "/dev/zero", "zero");
  EXPECT_EQ(out.Files[2].Err, "/dev/zero is larger than 64 MiB, more than such a file may hold");
  // Nothing of the bytes read up to the bound is kept.
  EXPECT_EQ(out.Files[2].Body, nullptr);
}

}  // namespace
}  // namespace traskel::ops::report::schema
