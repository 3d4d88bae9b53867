#include "ops/report/driver/reader.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "ops/report/driver/archive_testing.h"
#include "ops/report/schema/nodes.h"
#include "tests/support/temp_dir.h"

namespace traskel::ops::report::driver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testing::Shell;

std::string ReadAllOf(const schema::Body& body) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = body->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

class ReaderTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::function<void(ReportWriter&)>& fill,
                    bool global = false) {
    base::core::StringWriter out;
    std::unique_ptr<ReportWriter> w =
        global ? std::make_unique<ReportWriter>(out, "g")
               : std::make_unique<ReportWriter>(out, "report-h", "collect-local", ts_, "1.13.2");
    fill(*w);
    EXPECT_FALSE(w->Close());
    std::string path = dir_ / name;
    EXPECT_FALSE(base::fs::WriteFile(*fs_, path, out.str(), 0644));
    return path;
  }

  // A gzip-compressed tar made by Python's tarfile from a list of entries:
  // [name, type ("file", "symlink", "hardlink", "chardev", "dir"), content];
  // "declared": a header claiming `content` bytes that ends the archive.
  std::string Python(const std::string& name, const base::core::Json& entries, const std::string& mode = "w:gz") {
    std::string spec = dir_ / (name + ".json");
    EXPECT_FALSE(base::fs::WriteFile(*fs_, spec, entries.dump(), 0644));
    std::string path = dir_ / name;
    testing::Ran ran = testing::Shell(
        "/usr/bin/python3 -c '"
        "import sys, json, tarfile, io\n"
        "spec = json.load(open(sys.argv[1]))\n"
        "with tarfile.open(sys.argv[2], sys.argv[3]) as t:\n"
        "  for name, kind, data in spec:\n"
        "    i = tarfile.TarInfo(name)\n"
        "    body = data.encode()\n"
        "    if kind == \"file\": i.size = len(body)\n"
        "    elif kind == \"symlink\": i.type = tarfile.SYMTYPE; i.linkname = data; body = b\"\"\n"
        "    elif kind == \"hardlink\": i.type = tarfile.LNKTYPE; i.linkname = data; body = b\"\"\n"
        "    elif kind == \"chardev\": i.type = tarfile.CHRTYPE; i.devmajor = 1; i.devminor = 3; body = b\"\"\n"
        "    elif kind == \"dir\": i.type = tarfile.DIRTYPE; body = b\"\"\n"
        "    elif kind == \"declared\": i.size = int(data); t.addfile(i); break\n"
        "    t.addfile(i, io.BytesIO(body))\n' " +
        spec + " " + path + " " + mode);
    EXPECT_EQ(ran.status, 0) << ran.out;
    return path;
  }

  std::string Index(const std::string& hosts) {
    return R"({"hosts": )" + hosts + R"(, "generatedBy": "g", "timestamp": "2026-12-15T19:22:42+01:00", "traskelVersion": "v"})";
  }

  std::vector<std::string> Tree(const std::string& root) {
    std::vector<std::string> paths;
    base::fs::Walk(*fs_, root, [&](const std::string& p, const base::core::Result<base::fs::FileInfo>& info) {
      if (info.ok() && !info->IsDir()) paths.push_back(p.substr(root.size() + 1));
      return base::core::Error();
    }).Ignore();
    return paths;
  }

  tests::support::TempDir dir_;
  std::unique_ptr<base::fs::Fs> fs_ = base::fs::NewOsFs();
  std::chrono::system_clock::time_point ts_ = std::chrono::system_clock::time_point(std::chrono::seconds(1765000000));
};

TEST_F(ReaderTest, WriterPackUnpackAndReaderRoundTrip) {
  std::string host_archive = Write("h.tar.gz", [&](ReportWriter& w) {
    schema::CollectorOutput nodes;
    schema::NodesOutput list(3);
    list[0].DravikID = "K7M2P9Q4R8S1T6";
    list[0].Props.emplace().Port = 3306;
    list[1].DravikID = "SHORT";
    list[1].Props.emplace().Port = 3307;
    list[2].DravikID = "BROKEN0000000";
    list[2].Err = "describe failed";
    nodes.Data = schema::ToJson(list);
    EXPECT_FALSE(w.WriteCollector("h1", "nodes", &nodes, {}, false));
    schema::CollectorOutput files;
    files.Data = base::core::Json{{"k", "v"}};
    files.AddReader("sub/x.log", schema::NewBytesBody("x-content"), {});
    files.AddReader("gone", nullptr, base::core::MakeError("permission denied"));
    EXPECT_FALSE(w.WriteCollector("h1", "files", &files, {}, false));
    schema::CollectorOutput data;
    data.Data = base::core::Json::array({1});
    EXPECT_FALSE(w.WriteCollector("h1", "failed", &data, base::core::MakeError("no nodes listed"), false));
    EXPECT_FALSE(w.WriteCollector("h1", "empty", nullptr, {}, false));
  });
  std::string global_archive = Write("g.tar.gz", [&](ReportWriter& w) {
    schema::CollectorOutput data;
    data.Data = base::core::Json{{"cluster", "c1"}};
    EXPECT_FALSE(w.WriteCollector("", "clusterInfo", &data, {}, true));
  }, true);

  auto named = GetHostnameFromReport(*fs_, host_archive);
  ASSERT_TRUE(named.ok()) << named.error().Message();
  EXPECT_EQ(named->Hostname, "h1");
  EXPECT_EQ(named->Directory, "h1");
  EXPECT_EQ(GetHostnameFromReport(*fs_, global_archive).error().Message(),
            "wrong number of hosts in index");
  auto none = GetHostnameFromReport(*fs_, Python("noindex.tar.gz", {{"r/h1/c.json", "file", "1"}}));
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_EQ(none->Hostname, "");
  EXPECT_EQ(none->Directory, "");

  // The merge: each archive into the report directory, then the index.
  std::string report = dir_ / "report-all";
  auto host = UnpackDataFromReport(*fs_, host_archive, "h1", "h1", report + "/master-h1", false);
  ASSERT_TRUE(host.ok()) << host.error().Message();
  ASSERT_TRUE(host->has_value());
  EXPECT_EQ((*host)->Collectors.Size(), 4u);
  auto global = UnpackDataFromReport(*fs_, global_archive, "", "", report + "/globalInfo", true);
  ASSERT_TRUE(global.ok()) << global.error().Message();
  EXPECT_FALSE(global->has_value());
  ReportIndex idx;
  idx.Hosts["h1"] = **host;
  idx.Hosts["h1"].Directory = "master-h1";
  ASSERT_FALSE(base::fs::WriteFile(*fs_, report + "/index.json", ToJson(idx).dump(), 0644));
  base::core::StringWriter packed;
  ASSERT_FALSE(PackReport(*fs_, report, packed));
  ASSERT_FALSE(base::fs::WriteFile(*fs_, dir_ / "all.tar.gz", packed.str(), 0644));

  std::string unpacked = dir_ / "check";
  ASSERT_FALSE(UnpackReport(*fs_, dir_ / "all.tar.gz", unpacked));
  EXPECT_THAT(Tree(unpacked),
              ElementsAre("globalInfo/clusterInfo.json", "index.json", "master-h1/failed.error",
                          "master-h1/failed.json", "master-h1/files/sub/x.log",
                          "master-h1/files.files.json", "master-h1/files.json", "master-h1/nodes.json"));

  NewReportReaderResult opened = NewReportReader(*fs_, unpacked);
  ASSERT_FALSE(opened.Err) << opened.Err.Message();
  ReportReader& r = *opened.Reader;
  EXPECT_THAT(r.Hosts(), ElementsAre("h1"));

  auto failed = r.Collector("h1", "failed");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "no nodes listed");
  // A collector's error in a report from elsewhere is read no further than a
  // JSON entry may hold.
  ASSERT_EQ(truncate((unpacked + "/master-h1/failed.error").c_str(), off_t{100} << 20), 0);
  EXPECT_EQ(r.Collector("h1", "failed").error().Message(),
            unpacked + "/master-h1/failed.error is larger than 64 MiB, more than such a file may hold");
  EXPECT_EQ(r.Collector("h9", "files").error().Message(), "No host found named h9");
  EXPECT_EQ(r.HasCollector("h9", "files").error().Message(), "no host found named h9");
  EXPECT_EQ(r.Collector("h1", "nope").error().Message(), "No collector found with ID nope on host h1");
  EXPECT_TRUE(*r.HasCollector("h1", "empty"));
  EXPECT_FALSE(*r.HasCollector("h1", "nope"));

  auto empty = r.Collector("h1", "empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->Unmarshal([](const base::core::Json&) { return base::core::Error(); }).Message(),
            unpacked + "/master-h1/empty.json not found");
  EXPECT_FALSE(*(*empty)->HasFiles());
  EXPECT_EQ((*empty)->Files().error().Message(), unpacked + "/master-h1/empty.files.json not found");

  auto files = r.Collector("h1", "files");
  ASSERT_TRUE(files.ok());
  base::core::Json data;
  ASSERT_FALSE((*files)->Unmarshal([&](const base::core::Json& j) {
    data = j;
    return base::core::Error();
  }));
  EXPECT_EQ(data, (base::core::Json{{"k", "v"}}));
  auto list = (*files)->Files();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(ReadAllOf((*list)[0].Body), "x-content");
  EXPECT_EQ((*list)[1].Err, "permission denied");
  EXPECT_EQ((*list)[1].Body, nullptr);

  EXPECT_EQ(r.NodeInfo("K7M2P9Q4R8S1T6"), "h1:3306 (K7M2P9Q4R8)");
  EXPECT_EQ(r.NodeInfo("SHORT"), "h1:3307 (SHORT)");
  EXPECT_EQ(r.NodeInfo("BROKEN0000000"), "BROKEN0000000");
  EXPECT_EQ(r.NodeInfo("UNLISTED"), "UNLISTED");
}

TEST_F(ReaderTest, FilesWithoutBodies) {
  std::string root = dir_ / "r";
  ASSERT_FALSE(fs_->MkdirAll(root + "/h1", 0755));
  ASSERT_FALSE(base::fs::WriteFile(*fs_, root + "/index.json",
                                   Index(R"({"h1": {"collectors": ["c"], "directory": "h1"}})"), 0644));
  ASSERT_FALSE(base::fs::WriteFile(*fs_, root + "/h1/c.files.json",
                                   R"([{"path": "recorded", "err": "why"}, {"path": "lost"}])", 0644));
  NewReportReaderResult opened = NewReportReader(*fs_, root);
  ASSERT_FALSE(opened.Err) << opened.Err.Message();
  auto c = opened.Reader->Collector("h1", "c");
  ASSERT_TRUE(c.ok());
  auto files = (*c)->Files();
  ASSERT_TRUE(files.ok());
  EXPECT_EQ((*files)[0].Err, "why");
  EXPECT_EQ((*files)[1].Err, "open " + root + "/h1/c/lost: no such file or directory");
  EXPECT_EQ((*files)[1].Body, nullptr);

  NewReportReaderResult missing = NewReportReader(*fs_, dir_ / "absent");
  EXPECT_TRUE(missing.Err);
  ASSERT_NE(missing.Reader, nullptr);
  EXPECT_TRUE(missing.Reader->Hosts().empty());
}

TEST_F(ReaderTest, HostArchiveIndexChecks) {
  std::string two = Python("two.tar.gz", {{"r/index.json", "file", Index(R"({"a": {"directory": "a"}, "b": {"directory": "b"}})")}});
  EXPECT_EQ(GetHostnameFromReport(*fs_, two).error().Message(), "wrong number of hosts in index");
  std::string bad = Python("bad.tar.gz", {{"r/index.json", "file", "{nope"}});
  EXPECT_THAT(GetHostnameFromReport(*fs_, bad).error().Message(), HasSubstr("invalid index JSON: "));

  std::string other = Python("other.tar.gz", {
      {"r/h1/c.json", "file", "1"},
      {"r/h2/c.json", "file", "2"},
      {"r/h1", "file", "single"},
      {"r/index.json", "file", Index(R"({"h2": {"directory": "h2"}})")},
  });
  std::string out = dir_ / "out";
  auto result = UnpackDataFromReport(*fs_, other, "h1", "h1", out, false);
  EXPECT_EQ(result.error().Message(), "host h1 not found in report index");
  EXPECT_THAT(Tree(out), ElementsAre("c.json"));
  EXPECT_EQ(*base::fs::ReadFile(*fs_, out + "/c.json"), "1");
}

TEST_F(ReaderTest, HostileArchives) {
  struct Case {
    std::string what;
    base::core::Json entries;
    std::string want;  // a part of the error; empty for success
  } cases[] = {
      {"escape", {{"r/ok", "file", "1"}, {"r/../../../escaped", "file", "x"}},
       "refused entry \"r/../../../escaped\" of the report: it lands outside"},
      // Cleaned as a whole, this name stays inside: "../escaped" below the report name.
      {"dot-dot inside", {{"r/a/../../../escaped", "file", "x"}}, ""},
      {"the output directory itself", {{"r", "file", "x"}}, "refused entry \"r\""},
      {"links and devices", {{"r/sym", "symlink", "/etc/passwd"}, {"r/hard", "hardlink", "/etc/passwd"},
                             {"r/dev", "chardev", ""}, {"r/d", "dir", ""}, {"r/plain", "file", "p"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string archive = Python("hostile.tar.gz", c.entries);
    std::string out = dir_ / ("out-" + std::to_string(&c - cases));
    base::core::Error err = UnpackReport(*fs_, archive, out);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(c.want));
    }
    EXPECT_FALSE(base::fs::Exists(*fs_, dir_ / "escaped"));
    EXPECT_FALSE(base::fs::Exists(*fs_, dir_.path() + "/../escaped"));
  }
  std::string out = dir_ / "out-3";
  EXPECT_THAT(Tree(out), ElementsAre("plain"));
  for (const char* name : {"sym", "hard", "dev"}) {
    auto info = fs_->Lstat(out + "/" + name);
    EXPECT_FALSE(info.ok()) << name;
  }
  // The same refusal when merging host archives.
  EXPECT_TRUE(base::fs::Exists(*fs_, dir_ / "out-1/escaped"));
  std::string host = Python("host.tar.gz", {{"../../../../escaped", "file", "x"}});
  EXPECT_THAT(UnpackDataFromReport(*fs_, host, "h1", "..", dir_ / "merge", false).error().Message(),
              HasSubstr("refused entry"));
  EXPECT_FALSE(base::fs::Exists(*fs_, dir_ / "escaped"));
  std::string global = Python("global.tar.gz", {{"g/x/y/../../../../z", "file", "x"}, {"../../../escaped", "file", "x"}});
  EXPECT_THAT(UnpackDataFromReport(*fs_, global, "", "", dir_ / "gm", true).error().Message(),
              HasSubstr("refused entry"));
  EXPECT_FALSE(base::fs::Exists(*fs_, dir_ / "escaped"));
}

// Archives that would write more than any report: too many entries, an
// entry or all entries too large (refused by their declared sizes, before a
// byte of them is written), an index too large to read.
TEST_F(ReaderTest, ArchivesPastTheUnpackLimitsAreRefused) {
  const UnpackLimits small{.Entries = 3, .EntryBytes = 100, .TotalBytes = 150};
  struct Case {
    std::string what;
    base::core::Json entries;
    UnpackLimits limits;
    std::string want;
  } cases[] = {
      {"more entries than a report has",
       {{"r/a", "file", "1"}, {"r/d", "dir", ""}, {"r/b", "file", "2"}, {"r/c", "file", "3"}}, small,
       "holds more than 3 entries"},
      {"one entry larger than a report's", {{"r/a", "file", "1"}, {"r/big", "declared", "101"}}, small,
       "refused entry \"r/big\" of the report"},
      {"entries larger together than a report", {{"r/a", "file", std::string(80, 'a')}, {"r/b", "file", std::string(80, 'b')}},
       small, "its entries hold more than the 150 bytes a report may hold"},
      {"an entry of 9 GiB", {{"r/big", "declared", std::to_string(int64_t{9} << 30)}}, UnpackLimits{},
       "its 9663676416 bytes are more than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string archive = Python("big.tar.gz", c.entries);
    std::string out = dir_ / ("big-" + std::to_string(&c - cases));
    base::core::Error err = UnpackReport(*fs_, archive, out, c.limits);
    EXPECT_THAT(err.Message(), HasSubstr(c.want));
    for (const std::string& written : Tree(out)) EXPECT_NE(written, "big") << written;
  }
  std::string index = Python("index.tar.gz", {{"r/index.json", "declared", std::to_string(kMaxJSONBytes + 1)}});
  auto host = GetHostnameFromReport(*fs_, index);
  ASSERT_FALSE(host.ok());
  EXPECT_THAT(host.error().Message(), HasSubstr("refused index.json of the report"));
}

// Sparse entries declare sizes within the limits, yet their holes take no
// room in the archive: what is unpacked is held to what the archive read so
// far can hold, a host's archive too. Data that deflate packs as tightly as
// it can (zeros, a log of one repeated line) unpacks, from a host as well:
// a host's archive is held to its total instead.
TEST_F(ReaderTest, SparseEntriesUnpackNoMoreThanTheArchiveHolds) {
  ASSERT_EQ(
      testing::Shell(
          "mkdir -p " + dir_ / "src/r" + " && cd " + dir_ / "src" +
          " && truncate -s 2G r/sparse1 && printf x | dd of=r/sparse1 bs=1 seek=2147483000 conv=notrunc 2>/dev/null"
          " && cp --sparse=always r/sparse1 r/sparse2"
          " && tar -S --format=pax -czf " +
          dir_ / "sparse.tar.gz" +
          " r"
          " && head -c 20971520 /dev/zero > r/zeros && tar -czf " +
          dir_ / "zeros.tar.gz" +
          " r/zeros && rm r/zeros && head -c 134217728 /dev/zero > r/bomb && tar -cf - r/bomb"
          " | gzip -9 > " +
          dir_ / "bomb.tar.gz" +
          " && rm r/bomb && yes 'retrying the connection' | head -c 67108864 > r/log && tar -czf " +
          dir_ / "log.tar.gz" + " r/log && rm r/log")
          .status,
      0);
  auto archive_size = fs_->Stat(dir_ / "sparse.tar.gz");
  ASSERT_TRUE(archive_size.ok());
  EXPECT_LT(archive_size->size, 4096u);

  const std::string out = dir_ / "sparse";
  base::core::Error err = UnpackReport(*fs_, dir_ / "sparse.tar.gz", out);
  EXPECT_THAT(err.Message(),
              HasSubstr("of the report " + dir_ / "sparse.tar.gz" + ": its entries unpack to more than"));
  uint64_t written = 0;
  for (const std::string& path : Tree(out)) {
    auto info = fs_->Stat(base::fs::Join(out, path));
    if (info.ok()) written += info->size;
  }
  EXPECT_LE(written, uint64_t{8} << 20);

  const std::string zeros = dir_ / "zeros";
  EXPECT_FALSE(UnpackReport(*fs_, dir_ / "zeros.tar.gz", zeros));
  auto unpacked = fs_->Stat(zeros + "/zeros");
  ASSERT_TRUE(unpacked.ok());
  EXPECT_EQ(unpacked->size, uint64_t{20} << 20);

  // From a host: 128 MiB of zeros in about 130 KB and 64 MiB of one repeated
  // line (packed some 700 times) unpack whole; the sparse archive is
  // refused; more than a host's total is refused before anything is written.
  struct Case {
    std::string archive, entry;
    uint64_t size;
  };
  for (const Case& c :
       std::vector<Case>{{"bomb.tar.gz", "bomb", uint64_t{128} << 20}, {"log.tar.gz", "log", uint64_t{64} << 20}}) {
    SCOPED_TRACE(c.archive);
    const std::string to = dir_ / ("host-" + c.entry);
    EXPECT_FALSE(UnpackReport(*fs_, dir_ / c.archive, to, kHostArchiveLimits));
    auto whole = fs_->Stat(to + "/" + c.entry);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole->size, c.size);
  }
  EXPECT_THAT(UnpackReport(*fs_, dir_ / "sparse.tar.gz", dir_ / "host-sparse", kHostArchiveLimits).Message(),
              HasSubstr("its entries unpack to more than"));
  std::string past_total =
      Python("past-total.tar.gz", {{"r/big", "declared", std::to_string(kHostArchiveLimits.TotalBytes + 1)}});
  EXPECT_EQ(UnpackReport(*fs_, past_total, dir_ / "host-big", kHostArchiveLimits).Message(),
            "refused the report " + past_total + ": its entries hold more than the 4294967296 bytes a report may hold");
  EXPECT_FALSE(fs_->Stat(dir_ / "host-big/big").ok());
}

TEST_F(ReaderTest, DataThatIsNotAGzipTarFails) {
  std::string plain = Python("plain.tar", {{"r/index.json", "file", "{}"}}, "w");
  std::string gz = Python("good.tar.gz", {{"r/a", "file", std::string(50000, 'a')}, {"r/index.json", "file", "{}"}});
  std::string bytes = *base::fs::ReadFile(*fs_, gz);
  ASSERT_FALSE(base::fs::WriteFile(*fs_, dir_ / "truncated.tar.gz", bytes.substr(0, bytes.size() / 2), 0644));
  ASSERT_FALSE(base::fs::WriteFile(*fs_, dir_ / "zip", std::string("PK\x03\x04", 4) + std::string(200, 'z'), 0644));
  ASSERT_FALSE(base::fs::WriteFile(*fs_, dir_ / "empty", "", 0644));
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {plain, "gzip: invalid header"},
      {dir_ / "zip", "gzip: invalid header"},
      {dir_ / "empty", "gzip: invalid header"},
      {dir_ / "truncated.tar.gz", "failed to read the report"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out = dir_ / "never";
    EXPECT_THAT(UnpackReport(*fs_, c.path, out).Message(), HasSubstr(c.want));
    EXPECT_THAT(GetHostnameFromReport(*fs_, c.path).error().Message(), HasSubstr(c.want));
  }
  EXPECT_FALSE(base::fs::Exists(*fs_, dir_ / "never/index.json"));
}

TEST_F(ReaderTest, IndexDirectoriesAndFileListPathsThatLeaveTheReportAreRefused) {
  // A file outside the report that a crafted report would have checkers read.
  ASSERT_FALSE(base::fs::WriteFile(*fs_, dir_ / "secret", "secret", 0644));
  ASSERT_FALSE(base::fs::WriteFile(*fs_, dir_ / "c.json", "{\"leaked\": 1}", 0644));
  std::string root = dir_ / "r";
  ASSERT_FALSE(fs_->MkdirAll(root + "/h1", 0755));
  ASSERT_FALSE(base::fs::WriteFile(*fs_, root + "/index.json", Index(R"({
      "up": {"collectors": ["c"], "directory": ".."},
      "dot": {"collectors": ["c"], "directory": "."},
      "abs": {"collectors": ["c"], "directory": "/tmp"},
      "none": {"collectors": ["c"], "directory": ""},
      "h1": {"collectors": ["c"], "directory": "h1"}})"),
                                   0644));
  ASSERT_FALSE(base::fs::WriteFile(*fs_, root + "/h1/c.files.json",
                                   R"([{"path": "../../../secret"}, {"path": "/etc/passwd"}, {"path": "in/../ok"}])",
                                   0644));
  ASSERT_FALSE(fs_->MkdirAll(root + "/h1/c", 0755));
  ASSERT_FALSE(base::fs::WriteFile(*fs_, root + "/h1/c/ok", "ok", 0644));
  NewReportReaderResult opened = NewReportReader(*fs_, root);
  ASSERT_FALSE(opened.Err) << opened.Err.Message();
  for (const char* host : {"up", "dot", "abs", "none"}) {
    SCOPED_TRACE(host);
    auto c = opened.Reader->Collector(host, "c");
    EXPECT_FALSE(c.ok());
    if (!c.ok()) EXPECT_THAT(c.error().Message(), HasSubstr("in the report index"));
  }
  auto c = opened.Reader->Collector("h1", "c");
  ASSERT_TRUE(c.ok());
  auto files = (*c)->Files();
  ASSERT_TRUE(files.ok());
  EXPECT_EQ((*files)[0].Err, "refused entry path \"../../../secret\": it leaves the collector's directory");
  EXPECT_EQ((*files)[0].Body, nullptr);
  EXPECT_EQ((*files)[1].Body, nullptr);
  EXPECT_EQ(ReadAllOf((*files)[2].Body), "ok");

  for (const char* dir : {"..", "a/b", ""}) {
    std::string archive = Python("dir.tar.gz", {{"r/index.json", "file",
        Index(std::string(R"({"h1": {"directory": ")") + dir + "\"}}")}});
    EXPECT_THAT(GetHostnameFromReport(*fs_, archive).error().Message(), HasSubstr("invalid directory"))
        << dir;
  }
  std::string archive = Python("name.tar.gz", {{"r/index.json", "file", Index(R"({"../h": {"directory": "h"}})")}});
  EXPECT_THAT(GetHostnameFromReport(*fs_, archive).error().Message(), HasSubstr("invalid host name"));
}

// A report directory whose files are symbolic links out of it (to
// /etc/shadow, read as root): nothing is read through them, nor through a
// linked directory.
TEST_F(ReaderTest, SymbolicLinksInAReportDirectoryAreNotFollowed) {
  ASSERT_FALSE(base::fs::WriteFile(*fs_, dir_ / "secret", "secret", 0644));
  ASSERT_FALSE(base::fs::WriteFile(*fs_, dir_ / "c.json", "{\"leaked\": 1}", 0644));
  std::string root = dir_ / "r";
  ASSERT_FALSE(fs_->MkdirAll(root + "/h1/d", 0755));
  const std::string index = Index(R"({"h1": {"collectors": ["c", "d"], "directory": "h1"}})");
  ASSERT_FALSE(base::fs::WriteFile(*fs_, dir_ / "index.json", index, 0644));
  ASSERT_EQ(::symlink((dir_ / "index.json").c_str(), (root + "/index.json").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "c.json").c_str(), (root + "/h1/c.json").c_str()), 0);
  ASSERT_FALSE(
      base::fs::WriteFile(*fs_, root + "/h1/d.files.json", R"([{"path": "link"}, {"path": "sub/secret"}])", 0644));
  ASSERT_EQ(::symlink((dir_ / "secret").c_str(), (root + "/h1/d/link").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.path().c_str(), (root + "/h1/d/sub").c_str()), 0);

  NewReportReaderResult linked = NewReportReader(*fs_, root);
  ASSERT_TRUE(linked.Err);
  EXPECT_THAT(linked.Err.Message(), HasSubstr("is a symbolic link"));

  ASSERT_EQ(::unlink((root + "/index.json").c_str()), 0);
  ASSERT_FALSE(base::fs::WriteFile(*fs_, root + "/index.json", index, 0644));
  NewReportReaderResult opened = NewReportReader(*fs_, root);
  ASSERT_FALSE(opened.Err) << opened.Err.Message();
  auto c = opened.Reader->Collector("h1", "c");
  ASSERT_TRUE(c.ok());
  base::core::Json data;
  base::core::Error err = (*c)->Unmarshal([&](const base::core::Json& json) {
    data = json;
    return base::core::Error();
  });
  EXPECT_THAT(err.Message(), HasSubstr("is a symbolic link"));
  EXPECT_TRUE(data.is_null()) << data.dump();
  auto d = opened.Reader->Collector("h1", "d");
  ASSERT_TRUE(d.ok());
  auto files = (*d)->Files();
  ASSERT_TRUE(files.ok()) << files.error().Message();
  ASSERT_EQ(files->size(), 2u);
  for (const schema::FileInfo& f : *files) {
    EXPECT_EQ(f.Body, nullptr) << f.Path;
    EXPECT_THAT(f.Err, HasSubstr("is a symbolic link")) << f.Path;
  }
}

}  // namespace
}  // namespace traskel::ops::report::driver
