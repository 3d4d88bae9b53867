// The node log collectors over real files in the directories the simulated
// node-control program reports: budgets and the truncation mark, audit logs
// combined newest first, compression and the reader that unpacks them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "ops/report/collectors/collectors.h"
#include "ops/report/collectors/database/logs.h"
#include "ops/report/collectors/helpers/helpers_testing.h"
#include "ops/report/driver/archive_testing.h"
#include "tests/support/forwarding_fs.h"
#include "tests/support/sim_world.h"
#include "tests/support/temp_dir.h"

namespace traskel::ops::report::collectors::database {
namespace {

using helpers::Body;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;

TEST(LogSizeTest, ParseAndPrint) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t want;
  } cases[] = {
      {"100000", true, 100000},        {"1GB", true, 1ull << 30},       {"30 mb", true, 30ull << 20},
      {"10MB", true, 10ull << 20},     {"2k ", true, 2048},             {"1 kilobytes", true, 1024},
      {"5b", true, 5},                 {"1e", true, 1ull << 60},        {"16e", false, 0},
      {"10Mb", false, 0},              {"Kb", false, 0},                {"ten", false, 0},
      {"", false, 0},                  {"5 zb", false, 0},              {"18446744073709551616", false, 0},
  };
  for (const Case& c : cases) {
    auto got = ParseLogSize(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.text;
    if (c.ok && got.ok()) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
    if (!c.ok && !got.ok()) {
      EXPECT_THAT(got.error().Message(), HasSubstr("\"" + c.text + "\""));
    }
  }
  EXPECT_EQ(PrintSize(512), "512 B");
  EXPECT_EQ(PrintSize(1024), "1024 B");
  EXPECT_EQ(PrintSize(1025), "1.0 KB");
  EXPECT_EQ(PrintSize(1536), "1.5 KB");
  EXPECT_EQ(PrintSize(1 << 20), "1024.0 KB");
  EXPECT_EQ(PrintSize(10 << 20), "10.0 MB");
  EXPECT_EQ(TruncationLine(10 << 20), "...LOG TRUNCATED TO LAST 10.0 MB...\n");
}

void WriteLog(const std::string& path, const std::string& content, int age_seconds = 0) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  if (age_seconds > 0) {
    struct utimbuf times;
    times.actime = times.modtime = time(nullptr) - age_seconds;
    utime(path.c_str(), &times);
  }
}

// Lines of `n` bytes each (line feed included) until `size` bytes.
std::string Lines(size_t size, size_t n, char fill) {
  std::string out;
  while (out.size() < size) {
    std::string line(std::min(n, size - out.size()) - 1, fill);
    out += line + "\n";
  }
  return out;
}

// One host with a master and a leaf whose log directories the tests fill.
class NodeLogsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new tests::support::SimWorld();
    Json spec = {{"hosts",
                  {{{"name", "h1"},
                    {"nodes", {{{"key", "m"}, {"port", 3306}, {"join", "Master"}, {"version", "8.1.30"}},
                               {{"key", "l"}, {"port", 3307}, {"join", "Leaf"}, {"version", "8.1.30"}}}}}}}};
    ASSERT_EQ(world_->Start(spec), "");
    fs_ = base::fs::NewOsFs().release();
  }
  static void TearDownTestSuite() {
    delete world_;
    delete fs_;
  }
  void SetUp() override {
    for (const char* key : {"m", "l"}) {
      auto props = Ctl()->DescribeNode(base::core::Context::Background(), {.DravikID = world_->ID(key)});
      ASSERT_TRUE(props.ok()) << props.error().Message();
      trace_[key] = props->Tracelogsdir;
      audit_[key] = props->Auditlogsdir;
      std::filesystem::remove_all(props->Tracelogsdir);
      std::filesystem::remove_all(props->Auditlogsdir);
      std::filesystem::create_directories(props->Tracelogsdir);
    }
  }
  static db::dravikctl::client::Client* Ctl() { return world_->Connector("m").Ctl.get(); }
  static schema::CollectorEnv Env() {
    schema::CollectorEnv env;
    env.Ctl = Ctl();
    env.Fs = fs_;
    return env;
  }
  static std::string Name(const std::string& role, int port, const std::string& key, const char* suffix) {
    return role + "-" + std::to_string(port) + "-" + world_->ID(key).substr(0, 10) + suffix;
  }

  static tests::support::SimWorld* world_;
  static base::fs::Fs* fs_;
  std::map<std::string, std::string> trace_, audit_;
};
tests::support::SimWorld* NodeLogsTest::world_ = nullptr;
base::fs::Fs* NodeLogsTest::fs_ = nullptr;

TEST_F(NodeLogsTest, TraceLogsAreMarkedExactlyWhenCut) {
  const uint64_t kBudget = 8192;
  struct Case {
    std::string name;
    std::string content;
    uint64_t budget;
    bool marked;
    std::string want_tail;  // the stored log after the mark
  } cases[] = {
      {"equal to the budget", Lines(kBudget, 100, 'a'), kBudget, false, Lines(kBudget, 100, 'a')},
      {"1 KiB under the budget", Lines(kBudget - 1024, 100, 'b'), kBudget, false, Lines(kBudget - 1024, 100, 'b')},
      {"one byte over", "x\n" + Lines(kBudget - 1, 100, 'c'), kBudget, true, Lines(kBudget - 1, 100, 'c')},
      {"a long line at the cut", std::string(kBudget + 1000, 'd') + "\ntail\n", kBudget, true, "tail\n"},
      {"budget 512, log over it", Lines(600, 50, 'e'), 512, true, Lines(600, 50, 'e').substr(600 - 500)},
      {"budget 512, log under it", Lines(400, 50, 'f'), 512, false, Lines(400, 50, 'f')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteLog(trace_["m"] + "/dravik.log", c.content);
    WriteLog(trace_["l"] + "/dravik.log", "leaf\n");
    schema::CollectResult r =
        CollectTraceLogs(base::core::Context::Background(), Env(),
                         {{"tracelogSize", std::to_string(c.budget)}, {"compressTracelog", "false"}});
    ASSERT_FALSE(r.Err) << r.Err.Message();
    ASSERT_EQ(r.Output->Files.size(), 2u);
    const schema::FileInfo& master = r.Output->Files[0];
    EXPECT_EQ(master.Path, Name("Master", 3306, "m", "_dravik.log"));
    EXPECT_THAT(master.SourcePaths, ElementsAre(trace_["m"] + "/dravik.log"));
    const std::string mark = TruncationLine(c.budget);
    EXPECT_EQ(helpers::Body(master), (c.marked ? mark : "") + c.want_tail);
    EXPECT_EQ(helpers::Body(r.Output->Files[1]), "leaf\n");
  }
}

TEST_F(NodeLogsTest, AuditLogsNewestFirstCutInTheThirdNewest) {
  // Four files of 1000 bytes, the newest last; a budget of 2500 is used up
  // inside the third newest.
  const std::string dir = audit_["m"];
  for (int i = 0; i < 4; ++i) WriteLog(dir + "/audit." + std::to_string(i), Lines(1000, 100, static_cast<char>('0' + i)), (4 - i) * 100);
  std::filesystem::create_directories(dir + "/rotated.d");
  // The leaf has audit logging off: no directory at all.
  schema::CollectResult r = CollectAuditLogs(base::core::Context::Background(), Env(), {{"auditLogSize", "2500"}});
  ASSERT_FALSE(r.Err) << r.Err.Message();
  ASSERT_EQ(r.Output->Files.size(), 2u);
  const schema::FileInfo& master = r.Output->Files[0];
  EXPECT_EQ(master.Path, Name("Master", 3306, "m", "_audit.log"));
  EXPECT_THAT(master.SourcePaths, ElementsAre(dir + "/audit.3", dir + "/audit.2", dir + "/audit.1"));
  EXPECT_EQ(helpers::Body(master),
            TruncationLine(2500) + Lines(1000, 100, '1').substr(500) + Lines(1000, 100, '2') + Lines(1000, 100, '3'));
  const schema::FileInfo& leaf = r.Output->Files[1];
  EXPECT_THAT(leaf.Err, HasSubstr("no such file or directory"));
  EXPECT_EQ((*r.Output->Data)[leaf.Path], world_->ID("l"));

  // Together under the budget: whole, oldest first, unmarked.
  schema::CollectResult whole = CollectAuditLogs(base::core::Context::Background(), Env(), {{"auditLogSize", "4000"}});
  EXPECT_EQ(helpers::Body(whole.Output->Files[0]),
            Lines(1000, 100, '0') + Lines(1000, 100, '1') + Lines(1000, 100, '2') + Lines(1000, 100, '3'));
  // Bad options fail before any node is asked.
  EXPECT_TRUE(CollectAuditLogs(base::core::Context::Background(), Env(), {{"compressAuditLog", "yes"}}).Err);
  EXPECT_TRUE(CollectAuditLogs(base::core::Context::Background(), Env(), {{"auditLogSize", "10Mb"}}).Err);
}

TEST_F(NodeLogsTest, CompressedLogsReadBackByNode) {
  WriteLog(trace_["m"] + "/command.log", "select 1;\n");
  // The leaf's command log is missing.
  schema::CollectResult r =
      CollectCommandLogs(base::core::Context::Background(), Env(), {{"compressCommandLog", "True"}});
  ASSERT_FALSE(r.Err) << r.Err.Message();
  ASSERT_EQ(r.Output->Files.size(), 2u);
  EXPECT_EQ(r.Output->Files[0].Path, Name("Master", 3306, "m", "_command.log") + ".tar.gz");
  EXPECT_EQ(r.Output->Files[1].Path, Name("Leaf", 3307, "l", "_command.log"));
  EXPECT_THAT(r.Output->Files[1].Err, HasSubstr("no such file or directory"));

  helpers::TestReport report;
  report.Add(DravikCommandLog.ID, std::move(r));
  auto logs = DravikLogsReader(report.Reader(), DravikCommandLog, helpers::kHost);
  ASSERT_TRUE(logs.ok()) << logs.error().Message();
  ASSERT_EQ(logs->size(), 2u);
  const schema::FileInfo& master = logs->at(world_->ID("m"));
  EXPECT_EQ(master.Path, Name("Master", 3306, "m", "_command.log"));
  EXPECT_EQ(helpers::Body(master), "select 1;\n");
  EXPECT_THAT(logs->at(world_->ID("l")).Err, HasSubstr("no such file or directory"));

  // The same entry unpacked by tar.
  auto files = UncompressFileInfos({{"x.tar.gz", {}, "", schema::NewBytesBody(*schema::CompressDataWithTarGz("m.log", "abc"))}});
  ASSERT_TRUE(files.ok());
  EXPECT_EQ((*files)[0].Path, "m.log");
  EXPECT_EQ(helpers::Body((*files)[0]), "abc");
  EXPECT_FALSE(UncompressFileInfos({{"x.tar.gz", {}, "", schema::NewBytesBody("not gzip")}}).ok());
}

// A directory listing that tells each file's size as it was a moment ago:
// the files have grown since.
class ListedSmaller final : public tests::support::ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  base::core::Result<std::vector<base::fs::FileInfo>> ReadDir(const std::string& path) override {
    auto entries = ForwardingFs::ReadDir(path);
    if (entries.ok()) {
      for (base::fs::FileInfo& e : *entries) e.size = 10;
    }
    return entries;
  }
};

// A log that grew past the budget between the listing and its read gives
// its end within the budget, behind the mark, as one that never fitted.
TEST(CombineRecentLogsTest, ALogThatGrewSinceItWasListedGivesItsEnd) {
  tests::support::TempDir dir;
  auto os = base::fs::NewOsFs();
  std::string lines;
  while (lines.size() < (size_t{3} << 20)) lines += "a line of the audit log\n";
  ASSERT_FALSE(base::fs::WriteFile(*os, dir / "audit.log", lines, 0644));
  ListedSmaller fs(*os);
  auto logs = CombineRecentLogs(fs, dir.path(), 1 << 20);
  ASSERT_TRUE(logs.ok()) << logs.error().Message();
  EXPECT_LE(logs->Bytes.size(), (size_t{1} << 20) + TruncationLine(1 << 20).size());
  const std::string head = TruncationLine(1 << 20) + "a line of the audit log\n";
  EXPECT_EQ(logs->Bytes.substr(0, head.size()), head);
}

// A report comes from elsewhere: a compressed log is unpacked to a file of
// its own within the report's unpack limits, never in memory. A member that
// declares more than an entry may hold is refused before a byte is written,
// and one whose bytes come from holes (3 KB of archive declaring 2 GiB, the
// one byte of data at its end) at the ratio deflate cannot pass. Zeros pack
// about 1028 times: 64 MiB of them unpack whole.
TEST(UncompressFileInfosTest, AMemberIsUnpackedWithinTheReportsLimits) {
  tests::support::TempDir dir;
  ASSERT_EQ(driver::testing::Shell("cd " + dir.path() +
                                   " && truncate -s 2G sparse.log && printf x | dd of=sparse.log bs=1 seek=2147483000 "
                                   "conv=notrunc 2>/dev/null && tar -S --format=pax -czf sparse.tar.gz sparse.log"
                                   " && head -c 67108864 /dev/zero > zeros.log && tar -czf zeros.tar.gz zeros.log")
                .status,
            0);
  auto packed = [&](const std::string& name) {
    auto file = base::fs::NewOsFs()->Open(dir / name);
    EXPECT_TRUE(file.ok());
    return schema::NewFileBody(std::move(*file));
  };
  struct Case {
    std::string name;
    schema::Body body;
    schema::UnpackLimits limits;
    std::string refused;  // empty: unpacked whole
    size_t size = 0;
  } cases[] = {
      {"declared",
       schema::NewBytesBody(*schema::CompressDataWithTarGz("m.log", std::string(2 << 20, 'x'))),
       {.EntryBytes = 1 << 20},
       R"(its member "m.log" declares 2097152 bytes, more than the 1048576 an entry)"},
      {"holes", packed("sparse.tar.gz"), {}, R"(its member "sparse.log" unpacks to more than )"},
      {"zeros", packed("zeros.tar.gz"), {}, "", size_t{64} << 20},
  };
  // The unpacked files go to the temporary directory, and are gone from it
  // at once.
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string saved = tmpdir ? tmpdir : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  struct Restore {
    bool had;
    std::string value;
    ~Restore() { had ? ::setenv("TMPDIR", value.c_str(), 1) : ::unsetenv("TMPDIR"); }
  } restore{tmpdir != nullptr, saved};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = UncompressFileInfos({{c.name + ".tar.gz", {}, "", c.body}}, c.limits);
    if (!c.refused.empty()) {
      EXPECT_FALSE(files.ok()) << "unpacked whole";
      if (!files.ok()) EXPECT_THAT(files.error().Message(), HasSubstr("entry " + c.name + ".tar.gz: " + c.refused));
      continue;
    }
    EXPECT_TRUE(files.ok()) << files.error().Message();
    if (!files.ok()) continue;
    auto size = (*files)[0].Body->Seek(0, SEEK_END);
    EXPECT_EQ(size.ok() ? static_cast<size_t>(*size) : 0, c.size);
  }
  EXPECT_EQ(driver::testing::Shell("ls " + dir.path() + " | grep -c plenk-report-log").out, "0\n");

  // Unpacked in a child that may take 64 MiB more memory than it holds,
  // 256 MiB of zeros come whole: none of it is held in memory.
  ASSERT_EQ(driver::testing::Shell("cd " + dir.path() +
                                   " && head -c 268435456 /dev/zero > big.log && tar -czf big.tar.gz big.log"
                                   " && rm big.log")
                .status,
            0);
  schema::Body big = packed("big.tar.gz");
  pid_t child = fork();
  if (child == 0) {
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const rlim_t held = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    struct rlimit rl = {held + (rlim_t{64} << 20), held + (rlim_t{64} << 20)};
    setrlimit(RLIMIT_AS, &rl);
    try {
      auto files = UncompressFileInfos({{"big.tar.gz", {}, "", big}});
      auto size = files.ok() ? (*files)[0].Body->Seek(0, SEEK_END) : base::core::Result<int64_t>(int64_t{0});
      _exit(size.ok() && *size == (int64_t{256} << 20) ? 0 : 1);
    } catch (...) {
      _exit(2);
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child ended with status " << status << " (exit status 2: out of memory)";
}

}  // namespace
}  // namespace traskel::ops::report::collectors::database
