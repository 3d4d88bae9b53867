/*
 * Builds report archives with ReportWriter and PackReport and reads them back with gzip, tar and a
 * Python reader, so the format is judged by programs other than the writer. Most tests collect the
 * bytes in a StringWriter, close the writer, save the bytes under the fixture's temporary
 * directory and compare the entry list in archive order. Close has to come first, because it adds
 * index.json as the last entry and finishes the compressed stream. The last test writes to a real
 * file instead, to see how errors of the output itself come back.
 */
#include "ops/report/driver/writer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/core/textcompat.h"
#include "base/fs/fs.h"
#include "ops/report/driver/archive_testing.h"
#include "tests/support/temp_dir.h"

namespace traskel::ops::report::driver {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::Hex;
using testing::PythonEntries;
using testing::Shell;

// A body that claims one size and yields another number of bytes, or fails.
class UnevenBody final : public schema::ReadSeekerAt {
 public:
  // claimed is the size that Seek reports, content is what Read really yields. Nothing ties the
  // two together, so a body can be longer or shorter than announced.
  UnevenBody(int64_t claimed, std::string content, bool fail = false)
      : claimed_(claimed), content_(std::move(content)), fail_(fail) {}
  // Copies from the current position and returns 0 once the content is used up, which is the end
  // of the body for the caller.
  base::core::Result<size_t> Read(char* buffer, size_t size) override {
    // The first Read succeeds even when fail is set. The error therefore comes in the middle of a
    // body, when the tar header with the full size already stands before it.
    if (fail_ && pos_ > 0) return base::core::MakeError("input/output error");
    size_t n = std::min(size, content_.size() - pos_);
    content_.copy(buffer, n, pos_);
    pos_ += n;
    return n;
  }
  base::core::Result<size_t> ReadAt(char*, size_t, int64_t) override { return base::core::MakeError("unused"); }
  base::core::Result<int64_t> Seek(int64_t offset, int whence) override {
    // Seeking to the end answers with the claimed size and leaves the position alone. Any other
    // whence is taken as an offset from the start.
    if (whence == SEEK_END) return claimed_;
    pos_ = static_cast<size_t>(offset);
    return offset;
  }
  base::core::Error Close() override {
    ++closed;
    return {};
  }
  // A count and not a flag: a missing close lowers the sum that the test of uneven bodies compares
  // with 3, and a second close raises it.
  int closed = 0;

 private:
  int64_t claimed_;
  std::string content_;
  bool fail_;
  size_t pos_ = 0;
};

// Lets ReportWriter and PackReport write straight to a file. It only borrows the file, which must
// outlive it.
class FileWriter final : public base::core::Writer {
 public:
  explicit FileWriter(base::fs::File& f) : f_(f) {}
  base::core::Error Write(std::string_view data) override { return f_.Write(data); }

 private:
  base::fs::File& f_;
};

class ArchiveTest : public ::testing::Test {
 protected:
  // Writes the archive to a file, since the outside tools take a path. A second call with the same
  // name in one test targets the same file, so pass another name to keep both.
  std::string Save(const std::string& bytes, const std::string& name = "r.tar.gz") {
    std::string path = dir_ / name;
    EXPECT_FALSE(base::fs::WriteFile(*fs_, path, bytes, 0644));
    return path;
  }
  // Keeps the order of the archive, so a comparison with ElementsAre checks the order of the
  // entries as well as their names.
  std::vector<std::string> Names(const base::core::Json& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e["name"].get<std::string>());
    return names;
  }
  tests::support::TempDir dir_;
  std::unique_ptr<base::fs::Fs> fs_ = base::fs::NewOsFs();
  // The 250 microseconds give the time a fraction, so a loss of precision in the index would show.
  std::chrono::system_clock::time_point ts_ =
      std::chrono::system_clock::time_point(std::chrono::seconds(1765000000)) +
      std::chrono::microseconds(250);
};

TEST_F(ArchiveTest, HostWriterLayout) {
  base::core::StringWriter out;
  ReportWriter w(out, "report-x", "plenk-report collect-local", ts_, "1.13.2");
  EXPECT_EQ(w.Name(), "report-x");
  // An error without output becomes an entry failed.error that holds the message and a newline.
  ASSERT_FALSE(w.WriteCollector("h1", "failed", nullptr, base::core::MakeError("no nodes"), false));
  // Neither output nor error: no entry is written, yet the index still lists the collector for h1.
  ASSERT_FALSE(w.WriteCollector("h1", "silent", nullptr, {}, false));
  schema::CollectorOutput files;
  files.Data = base::core::Json{{"b", 1}, {"a", "<x>"}};
  files.AddReader("sub/x.log", schema::NewBytesBody("log\n"), {});
  // A reader that failed has no body, so the entry list below has no entry for it.
  files.AddReader("missing", nullptr, base::core::MakeError("gone"));
  // The two names go past the limits of the classic tar header. 120 characters without a slash do
  // not fit its 100-byte name field, and 150 + 1 + 150 = 301 are more than the 255 that the name
  // and prefix fields hold together, so both need an extension of the format to come back whole.
  std::string long_name(120, 'n');
  std::string longer_name = std::string(150, 'd') + "/" + std::string(150, 'f');
  files.AddReader(long_name, schema::NewBytesBody("100+"), {});
  files.AddReader(longer_name, schema::NewBytesBody("255+"), {});
  ASSERT_FALSE(w.WriteCollector("h1", "files", &files, {}, false));
  // With no Data set, only errs.files.json is written for this collector and no errs.json.
  schema::CollectorOutput only_errors;
  only_errors.AddReader("a", nullptr, base::core::MakeError("e"));
  ASSERT_FALSE(w.WriteCollector("h2", "errs", &only_errors, {}, false));
  ASSERT_FALSE(w.Close());
  std::string path = Save(out.str());

  // The gzip header: no name flag, no time.
  ASSERT_GE(out.str().size(), 10u);
  // Byte 3 of a gzip header holds the flags, with 0x08 for a stored file name, and bytes 4 to 7
  // hold the modification time.
  EXPECT_EQ(out.str()[3] & 0x08, 0);
  EXPECT_EQ(out.str().substr(4, 4), std::string(4, '\0'));
  EXPECT_EQ(testing::Shell("gzip -t " + path).status, 0);

  testing::Ran listing = testing::Shell("tar --numeric-owner -tvzf " + path);
  ASSERT_EQ(listing.status, 0) << listing.out;
  // MatchesRegex has to match the whole listing, and [^\n]* cannot cross a line end, so every line
  // must show mode 0644 and owner 0/0.
  EXPECT_THAT(listing.out, MatchesRegex("(-rw-r--r-- 0/0 [^\n]*\n)+"));

  base::core::Json entries = testing::PythonEntries(path);
  ASSERT_TRUE(entries.is_array()) << entries.dump();
  EXPECT_THAT(Names(entries),
              ElementsAre("report-x/h1/failed.error", "report-x/h1/files.json",
                          "report-x/h1/files.files.json", "report-x/h1/files/sub/x.log",
                          "report-x/h1/files/" + long_name, "report-x/h1/files/" + longer_name,
                          "report-x/h2/errs.files.json", "report-x/index.json"));
  // Type 0 is a regular file. The entries with long names pass here too, because the reader joins
  // them with their extension records.
  for (const auto& e : entries) {
    EXPECT_EQ(e["type"], "0");
    EXPECT_EQ(e["mode"], 0644);
    EXPECT_EQ(e["uid"], 0);
    EXPECT_EQ(e["gid"], 0);
    EXPECT_EQ(e["uname"], "");
    EXPECT_EQ(e["gname"], "");
  }
  EXPECT_EQ(entries[0]["hex"], testing::Hex("no nodes\n"));
  EXPECT_EQ(entries[1]["hex"], testing::Hex("{\n  \"b\": 1,\n  \"a\": \"\\u003cx\\u003e\"\n}\n"));
  EXPECT_EQ(entries[3]["hex"], testing::Hex("log\n"));
  EXPECT_EQ(entries[5]["hex"], testing::Hex("255+"));
  // The source path list holds one empty string, although AddReader was given no source path.
  EXPECT_EQ(entries[6]["hex"], testing::Hex("[\n  {\n    \"path\": \"a\",\n    \"sourcePaths\": [\n      \"\"\n    ],\n"
                                            "    \"err\": \"e\"\n  }\n]\n"));

  const ReportIndex* idx = w.Index();
  ASSERT_NE(idx, nullptr);
  // Sorted here so that the check does not depend on the order in which the set returns its
  // elements.
  std::vector<std::string> h1 = idx->Hosts.at("h1").Collectors.Elements();
  std::sort(h1.begin(), h1.end());
  EXPECT_THAT(h1, ElementsAre("failed", "files", "silent"));
  EXPECT_EQ(idx->Hosts.at("h2").Directory, "h2");
  EXPECT_EQ(idx->Hosts.at("h2").GeneratedBy, "plenk-report collect-local");
  EXPECT_EQ(idx->Hosts.at("h2").Timestamp, ts_);

  // Reads the index back from its own JSON. Equal timestamps show that the microseconds survive
  // the way through text.
  ReportIndex back;
  ASSERT_FALSE(UnmarshalJSON(ToJson(*idx), &back));
  EXPECT_EQ(back.Timestamp, ts_);
  EXPECT_EQ(back.TraskelVersion, "1.13.2");
  EXPECT_EQ(back.Hosts.at("h1").Collectors.Size(), 3u);
}

TEST_F(ArchiveTest, IndexTimesCarryTheLocalOffsetAndSortedHosts) {
  ReportIndex idx;
  idx.GeneratedBy = "g";
  idx.Timestamp = ts_;
  // Inserted in reverse, so that aa before zz in the output cannot come from the insertion order.
  idx.Hosts["zz"].Directory = "zz";
  idx.Hosts["aa"].Directory = "aa";
  base::core::Json json = ToJson(idx);
  std::string dumped = json.dump();
  EXPECT_LT(dumped.find("\"aa\""), dumped.find("\"zz\""));
  EXPECT_EQ(json["timestamp"], base::core::FormatRFC3339NanoLocal(ts_));
  // 250 microseconds are 0.00025 seconds, and the trailing zeros are dropped.
  EXPECT_THAT(json["timestamp"].get<std::string>(), HasSubstr(".00025"));
  // A host without collectors must give an empty list and not null. The pattern also fixes the
  // order of the keys.
  EXPECT_THAT(json["hosts"]["aa"].dump(),
              MatchesRegex(R"(\{"collectors":\[\],"generatedBy":"","timestamp":"[^"]+","directory":"aa"\})"));
}

TEST_F(ArchiveTest, GlobalWriterHasNoHostsAndANullIndex) {
  base::core::StringWriter out;
  ReportWriter w(out, "g");
  schema::CollectorOutput data;
  data.Data = base::core::Json::array({1});
  // The host name given here does not reach the entry's path, which goes under globalInfo instead.
  ASSERT_FALSE(w.WriteCollector("ignored", "clusterInfo", &data, {}, true));
  ASSERT_FALSE(w.Close());
  base::core::Json entries = testing::PythonEntries(Save(out.str()));
  EXPECT_THAT(Names(entries), ElementsAre("g/globalInfo/clusterInfo.json", "g/index.json"));
  // A writer without an index still ends the archive with index.json, whose content is then the
  // JSON value null.
  EXPECT_EQ(entries[1]["hex"], testing::Hex("null\n"));
  EXPECT_EQ(w.Index(), nullptr);
}

// A tar header states the size before the body follows, so the writer must deliver exactly that
// many bytes whatever the body does. Otherwise the reader would look for the next header at the
// wrong place and lose the later entries.
TEST_F(ArchiveTest, BodiesThatGrowShrinkOrFailKeepTheArchiveValid) {
  base::core::StringWriter out;
  ReportWriter w(out, "r", "g", ts_, "v");
  schema::CollectorOutput output;
  auto grown = std::make_shared<UnevenBody>(3, "abcdef");
  auto shrunk = std::make_shared<UnevenBody>(6, "xy");
  // 8192 * 64 = 524288 bytes. A caller with a smaller buffer has to come back for a second Read,
  // and that one fails.
  auto failing = std::make_shared<UnevenBody>(8192 * 64, std::string(8192 * 64, 'q'), true);
  output.AddReader("grown", grown, {});
  output.AddReader("shrunk", shrunk, {});
  output.AddReader("failing", failing, {});
  output.AddReader("after", schema::NewBytesBody("ok"), {});
  // Two bodies go wrong, shrunk and failing, and the first of them decides the returned error. The
  // grown body is no error: it is cut at its claimed 3 bytes.
  base::core::Error err = w.WriteCollector("h1", "c", &output, {}, false);
  ASSERT_TRUE(err);
  const BodyError* body_err = err.As<BodyError>();
  ASSERT_NE(body_err, nullptr) << err.Message();
  EXPECT_EQ(body_err->Entry(), "r/h1/c/shrunk");
  EXPECT_EQ(err.Message(), "entry r/h1/c/shrunk of the report is incomplete: its body ended after 2 of 6 bytes");
  EXPECT_EQ(grown->closed + shrunk->closed + failing->closed, 3);
  // An incomplete body does not end the writer's use. Later collectors and Close still succeed.
  ASSERT_FALSE(w.WriteCollector("h1", "next", nullptr, base::core::MakeError("x"), false));
  ASSERT_FALSE(w.Close());

  base::core::Json entries = testing::PythonEntries(Save(out.str()));
  ASSERT_TRUE(entries.is_array()) << entries.dump();
  EXPECT_THAT(Names(entries), ElementsAre("r/h1/c.files.json", "r/h1/c/grown", "r/h1/c/shrunk",
                                          "r/h1/c/failing", "r/h1/c/after", "r/h1/next.error",
                                          "r/index.json"));
  EXPECT_EQ(entries[1]["hex"], testing::Hex("abc"));
  // The 2 bytes that came are filled up with 4 zero bytes to the claimed 6. The explicit length is
  // needed because the literal contains zero bytes.
  EXPECT_EQ(entries[2]["hex"], testing::Hex(std::string("xy\0\0\0\0", 6)));
  EXPECT_EQ(entries[3]["size"], 8192 * 64);
  EXPECT_EQ(entries[4]["hex"], testing::Hex("ok"));
}

TEST_F(ArchiveTest, EntryPathsLeavingTheCollectorDirectoryGetNoBody) {
  base::core::StringWriter out;
  ReportWriter w(out, "r", "g", ts_, "v");
  schema::CollectorOutput output;
  // The first three paths leave the directory, the third only once its dots are resolved, and the
  // empty one names no file. The last passes through a parent directory but resolves to ok inside,
  // so it alone gets a body.
  for (const char* p : {"../../escape", "/etc/abs", "a/../../up", "", "fine/../ok"}) {
    output.AddReader(p, schema::NewBytesBody("x"), {});
  }
  // A refused path does not fail the call. The refusal is recorded in the Err field of the file's
  // record in output, which is why output is checked after the write.
  ASSERT_FALSE(w.WriteCollector("h1", "c", &output, {}, false));
  ASSERT_FALSE(w.Close());
  base::core::Json entries = testing::PythonEntries(Save(out.str()));
  EXPECT_THAT(Names(entries), ElementsAre("r/h1/c.files.json", "r/h1/c/ok", "r/index.json"));
  EXPECT_EQ(output.Files[0].Err, "refused entry path \"../../escape\": it leaves the collector's directory");
  EXPECT_THAT(output.Files[1].Err, HasSubstr("refused entry path \"/etc/abs\""));
  EXPECT_TRUE(output.Files[4].Err.empty());
}

TEST_F(ArchiveTest, PackReportWalksTheTreeAndKeepsModes) {
  std::string src = dir_ / "report-a";
  ASSERT_FALSE(fs_->MkdirAll(src + "/h1", 0755));
  ASSERT_FALSE(base::fs::WriteFile(*fs_, src + "/index.json", "{}\n", 0644));
  // Mode 0600 differs from the 0644 that ReportWriter gives its entries, so the check below shows
  // that PackReport takes the mode from the file.
  ASSERT_FALSE(base::fs::WriteFile(*fs_, src + "/h1/c.json", "[]\n", 0600));
  // The link must be left out: neither its name nor the content of its target may appear in the
  // archive.
  ASSERT_EQ(symlink("/etc/passwd", (src + "/h1/link").c_str()), 0);
  base::core::StringWriter out;
  ASSERT_FALSE(PackReport(*fs_, src, out));
  base::core::Json entries = testing::PythonEntries(Save(out.str()));
  // Names begin with the last part of the source path, and directories get no entries of their
  // own.
  EXPECT_THAT(Names(entries), ElementsAre("report-a/h1/c.json", "report-a/index.json"));
  EXPECT_EQ(entries[0]["mode"], 0600);
  EXPECT_EQ(entries[0]["hex"], testing::Hex("[]\n"));

  std::string empty = dir_ / "empty";
  ASSERT_FALSE(fs_->MkdirAll(empty, 0755));
  base::core::StringWriter none;
  ASSERT_FALSE(PackReport(*fs_, empty, none));
  // An empty directory still gives a readable archive, one with no entries. It is saved under a
  // second name beside the first.
  EXPECT_EQ(testing::PythonEntries(Save(none.str(), "e.tar.gz")), base::core::Json::array());
  base::core::StringWriter missing;
  // The error must keep its kind on the way up, so that callers can still tell a missing directory
  // from other failures.
  EXPECT_TRUE(base::fs::IsNotExist(PackReport(*fs_, dir_ / "absent", missing)));
}

// A disk that fills up: the output may not grow beyond 100 bytes, so the
// buffered compressed stream fails at its final flush.
TEST_F(ArchiveTest, AFullDiskFailsCloseAndPackReport) {
  std::string src = dir_ / "report-b";
  ASSERT_FALSE(fs_->MkdirAll(src, 0755));
  std::string noise;
  // 251 is prime and does not divide 7919, so the first 251 bytes are all different and the
  // pattern repeats only after them. That first stretch hardly compresses, which keeps the stream
  // above the limit of 100 bytes.
  for (int i = 0; i < 4000; ++i) noise += static_cast<char>((i * 7919) % 251);
  ASSERT_FALSE(base::fs::WriteFile(*fs_, src + "/index.json", noise, 0644));
  std::string target = dir_ / "full.tar.gz";
  // True only if WriteCollector succeeds and Close then fails with the system's text for a file
  // over its size limit. An error as early as WriteCollector counts as a failed test, since the
  // small output should still be in the buffer.
  auto write_report = [&] {
    auto file = fs_->Create(target);
    if (!file.ok()) return false;
    FileWriter out(**file);
    ReportWriter w(out, "r", "g", ts_, "v");
    schema::CollectorOutput output;
    output.AddReader("noise", schema::NewBytesBody(noise), {});
    if (w.WriteCollector("h1", "c", &output, {}, false)) return false;
    base::core::Error err = w.Close();
    return err && err.Message().find("file too large") != std::string::npos;
  };
  // PackReport finishes the stream itself, so the same error must come from its one return value.
  auto pack = [&] {
    auto file = fs_->Create(target);
    if (!file.ok()) return false;
    FileWriter out(**file);
    base::core::Error err = PackReport(*fs_, src, out);
    return err && err.Message().find("file too large") != std::string::npos;
  };
  EXPECT_EQ(testing::WithFileSizeLimit(100, write_report), 0);
  EXPECT_EQ(testing::WithFileSizeLimit(100, pack), 0);
  // Without the limit both succeed.
  EXPECT_EQ(testing::WithFileSizeLimit(RLIM_INFINITY, [&] { return !pack(); }), 0);
}

}  // namespace
}  // namespace traskel::ops::report::driver
