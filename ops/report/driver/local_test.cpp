/*
 * Runs host collection and the helpers that build one archive each on a real file system, then
 * checks what a reader finds after unpacking. The first fixture fills its own registry and index
 * with small collectors and passes them to RunCollectLocal with a ReportWriter. The second calls
 * the Collect helpers, which take a tool environment and return the archive's path or an error. In
 * both, the data goes from collector to archive to unpacked folder to ReportReader, so an
 * assertion covers writer and reader together. Collectors for the second fixture must be
 * registered before the registry is fetched.
 */
#include "ops/report/driver/local.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/io/io_testing.h"
#include "base/proc/exec.h"
#include "ops/report/collectors/collection_errors.h"
#include "ops/report/driver/archive_testing.h"
#include "ops/report/driver/reader.h"
#include "tests/support/temp_dir.h"
#include "tests/support/within.h"

namespace traskel::ops::report::driver {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// Builds the smallest collector the tests need. The flag for Kubernetes metadata has no parameter
// here, so a test that wants it sets it on the returned value.
schema::Collector Row(std::string id, schema::CollectFn fn, bool global = false) {
  schema::Collector c;
  c.ID = std::move(id);
  c.Description = "test row";
  c.Global = global;
  c.Collect = std::move(fn);
  return c;
}

// The data and the error are captured by value, so the function can outlive this call. Both are
// put in the result together: a collector may return output and still fail, and the tests rely on
// that mix.
schema::CollectFn Returning(std::string data, base::core::Error err = {}) {
  return [data, err](const base::core::ContextPtr&, const schema::CollectorEnv&, const schema::OptValues&) {
    schema::CollectResult r;
    r.Output = std::make_unique<schema::CollectorOutput>();
    r.Output->Data = base::core::Json{{"v", data}};
    r.Err = err;
    return r;
  };
}

// A body whose size is known but whose reading fails, as a file that
// shrank or hit an I/O error.
class BrokenBody final : public schema::ReadSeekerAt {
 public:
  base::core::Result<size_t> Read(char*, size_t) override { return base::core::MakeError("input/output error"); }
  base::core::Result<size_t> ReadAt(char*, size_t, int64_t) override {
    return base::core::MakeError("input/output error");
  }
  // Seeking to the end reports 10, so a caller that measures the body this way expects 10 bytes;
  // any other seek lands at 0. The failure then shows only once reading starts.
  base::core::Result<int64_t> Seek(int64_t offset, int whence) override { return whence == SEEK_END ? 10 : 0; }
};

// Makes a collector whose single file has an unreadable body. With a non-empty `own` it has two
// errors to report, its own and the one from reading; with an empty one, only the latter.
schema::CollectFn BrokenEntry(base::core::Error own) {
  return [own](const base::core::ContextPtr&, const schema::CollectorEnv&, const schema::OptValues&) {
    schema::CollectResult r;
    r.Output = std::make_unique<schema::CollectorOutput>();
    r.Output->Files.push_back({"f", {}, "", std::make_shared<BrokenBody>()});
    r.Err = own;
    return r;
  };
}

class LocalCollectionTest : public ::testing::Test {
 protected:
  // The environment receives plain pointers to the streams' manager and to the file system. The
  // fixture owns both, and they are declared before env_ so that they are destroyed after it.
  void SetUp() override {
    fs_ = base::fs::NewOsFs();
    env_.Io = streams_.io.get();
    env_.Exec = base::proc::NewCommander({base::proc::Execer});
    env_.Fs = fs_.get();
  }
  // Each collector goes into two places under the same ID: the index holds the function to run,
  // the registry the row used for selection and for the command text. RunCollectLocal is given
  // both.
  void Register(const schema::Collector& c) {
    index_[c.ID] = std::make_shared<schema::Collector>(c);
    registry_.Register({.ID = c.ID, .Description = c.Description, .Global = c.Global});
  }
  // Runs the host collection into an archive and unpacks it.
  std::unique_ptr<ReportReader> CollectHost() {
    auto file = *fs_->OpenFile(dir_ / "h.tar.gz", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ReportWriter writer(*file, "h", "test", std::chrono::system_clock::now(), "1");
    // The error is kept in a member instead of being asserted here, so each test can judge it
    // after the archive has been read.
    run_err_ = RunCollectLocal(base::core::Context::Background(), env_, registry_, index_, writer, "host1");
    // The writer is closed before the file beneath it, and both before unpacking, so that the
    // whole archive is on disk when it is read back.
    EXPECT_FALSE(writer.Close());
    EXPECT_FALSE(file->Close());
    EXPECT_FALSE(UnpackReport(*fs_, dir_ / "h.tar.gz", dir_ / "out"));
    return std::move(NewReportReader(*fs_, dir_ / "out").Reader);
  }
  // Reads a file of the unpacked report by its path below `out`, for example "host1/okOne.json".
  // It works only after CollectHost has unpacked the archive.
  std::string Text(const std::string& rel) { return *base::fs::ReadFile(*fs_, dir_ / ("out/" + rel)); }

  tests::support::TempDir dir_;
  std::unique_ptr<base::fs::Fs> fs_;
  base::io::testing::Streams streams_;
  Env env_;
  collectors::IndexMap index_;
  schema::Registry registry_{"collector", "Collect", true, false};
  base::core::Error run_err_;
};

// A failing collector is not a failing run. The one that returns data and an error leaves both a
// .json and an .error file, and the index lists it beside the one that succeeded.
TEST_F(LocalCollectionTest, FailuresAreDataAndEveryCollectorIsWritten) {
  Register(Row("okOne", Returning("a")));
  Register(Row("failsWithData", Returning("b", base::core::MakeError("half done"))));
  auto reader = CollectHost();
  ASSERT_FALSE(run_err_) << run_err_.Message();
  EXPECT_THAT(reader->Index().Hosts.at("host1").Collectors.Elements(),
              UnorderedElementsAreArray({"okOne", "failsWithData"}));
  EXPECT_EQ(Text("host1/failsWithData.error"), "half done\n");
  EXPECT_THAT(Text("host1/failsWithData.json"), HasSubstr("\"b\""));
  // The two streams are joined because the test cares that the user is told of the failure, not
  // which stream carries the message.
  EXPECT_THAT(streams_.out->str() + streams_.log->str(), HasSubstr("Failed to collect failsWithData: half done"));
}

// One body that cannot be read must not cost the collectors after it: each
// broken collector gets its .error (its own error first) and collection goes on.
TEST_F(LocalCollectionTest, AnUnreadableBodyLosesNoOtherCollector) {
  std::vector<std::string> ids = {"brokenA", "brokenB", "brokenC", "brokenD"};
  // Only brokenB also returns an error of its own. The other three return none, so their .error
  // files can come only from the failed read.
  for (const std::string& id : ids)
    Register(Row(id, BrokenEntry(id == "brokenB" ? base::core::MakeError("own") : base::core::Error{})));
  auto reader = CollectHost();
  EXPECT_FALSE(run_err_) << run_err_.Message();
  EXPECT_THAT(reader->Index().Hosts.at("host1").Collectors.Elements(), UnorderedElementsAreArray(ids));
  for (const std::string& id : ids) EXPECT_THAT(Text("host1/" + id + ".error"), HasSubstr("input/output error")) << id;
  // A reverse search starting at position 0 can match only at the start of the text, so this
  // checks that the collector's own error is the first line, ahead of the read error.
  EXPECT_EQ(Text("host1/brokenB.error").rfind("own\n", 0), 0u);
}

// A host name that cannot be a folder of the report is refused before any
// collector runs, so that no entry leaves the report and none is lost; the
// reader refuses the same names.
TEST_F(LocalCollectionTest, AHostNameThatIsNoFolderNameIsRefused) {
  // Counts runs through a reference to this local variable, so the collector must run only while
  // this test does.
  int ran = 0;
  Register(Row("counted", [&ran](const base::core::ContextPtr&, const schema::CollectorEnv&, const schema::OptValues&) {
    ++ran;
    return schema::CollectResult{};
  }));
  // The first two names stand for existing directories, and the other three contain a slash, which
  // would place entries somewhere other than one folder below the report.
  for (const std::string host : {"..", ".", "a/b", "../up", "/abs"}) {
    auto file = *fs_->OpenFile(dir_ / "h.tar.gz", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ReportWriter writer(*file, "h", "test", std::chrono::system_clock::now(), "1");
    base::core::Error err = RunCollectLocal(base::core::Context::Background(), env_, registry_, index_, writer, host);
    // The archive is not read in this test, so the result of closing it does not matter. The next
    // round truncates the same path.
    file->Close().Ignore();
    EXPECT_EQ(err.Message(), "invalid host name \"" + host +
                                 "\": a report keeps a host's files in a folder named after it, which cannot be "
                                 "\".\" or \"..\" nor hold a \"/\"")
        << host;
    EXPECT_FALSE(IsPlainName(host)) << host;
  }
  EXPECT_EQ(ran, 0);
  // Names that must pass: the empty one, ordinary ones with dots and dashes, and "...", which is a
  // plain file name although it consists only of dots.
  for (const std::string host : {"", "h1", "db-1.example.com", "..."}) EXPECT_FALSE(CheckReportHostName(host)) << host;
}

// A host whose dravikctl holds every answer to its own bound holds the
// collection no longer than the bound of all node-control runs together:
// the run under way is stopped there, the later ones fail at once, each
// naming the bound, and the collectors after them go on.
TEST_F(LocalCollectionTest, TheNodeControlRunsOfAHostEndTogetherAtTheirBound) {
  const std::string ctl = dir_ / "dravikctl";
  // With exec the sleep takes over the shell's process, so stopping that process leaves no
  // sleeping child behind.
  ASSERT_FALSE(base::fs::WriteFile(*fs_, ctl, "#!/bin/sh\nexec sleep 30\n", 0755));
  env_.DravikctlPath = ctl;
  // The bound is far below the 30 seconds one run would take, so the first query already uses it
  // up and the other two find nothing left.
  env_.NodeControlWithin = std::chrono::milliseconds(500);
  // Turns a failed query into the collector's error and returns no output, so the text of the
  // bound ends up in that collector's .error file.
  auto reading = [](const base::core::ContextPtr& ctx, const schema::CollectorEnv& env, const schema::OptValues&) {
    schema::CollectResult r;
    auto read = env.Ctl->Query(ctx, {.DravikID = "0123456789", .SQL = "select 1", .Read = true});
    if (!read.ok()) r.Err = read.error();
    return r;
  };
  const std::vector<std::string> ids = {"readA", "readB", "readC"};
  for (const std::string& id : ids) Register(Row(id, reading));
  Register(Row("noControl", Returning("kept")));
  // The limit of 20 seconds is shorter than a single sleep of 30, so even one run that is not
  // stopped fails the test. Three such runs would take 90 seconds.
  auto reader = tests::support::Within(std::chrono::seconds(20), "the collection", [&] { return CollectHost(); });
  ASSERT_FALSE(run_err_) << run_err_.Message();
  for (const std::string& id : ids) {
    EXPECT_THAT(Text("host1/" + id + ".error"),
                HasSubstr("the dravikctl runs of this host's collection passed 500ms, the most they may take in all"))
        << id;
  }
  // This collector is registered last and makes no query, so its data shows that using up the
  // bound stops only node-control work.
  EXPECT_THAT(Text("host1/noControl.json"), HasSubstr("\"kept\""));
}

// Covers the recorded command text and the plan shown to the user. With nothing selected and no
// paths or host name, the text is the bare command word; each value that is set adds its flag in a
// fixed order.
TEST_F(LocalCollectionTest, GeneratedByAndPlan) {
  EXPECT_EQ(MakeGeneratedByLocal(registry_, "", env_, ""), "collect-local");
  // The paths are set on a copy, so env_ keeps the values of the first check.
  Env with_paths = env_;
  with_paths.DravikctlPath = "/opt/d";
  with_paths.DravikctlConfigPath = "/etc/d.hcl";
  registry_.Register({.ID = "someRow", .Description = "x"});
  registry_.Only.Add("someRow");
  EXPECT_EQ(MakeGeneratedByLocal(registry_, "/tmp/r.tar.gz", with_paths, "h1"),
            "collect-local --only someRow --hostname h1 --dravikctl-config-path /etc/d.hcl --dravikctl-path /opt/d "
            "--output-path /tmp/r.tar.gz");
  EXPECT_EQ(CollectorsUserPrompt(registry_),
            "Traskel will perform the following actions:\n  · Execute following collectors\n    - someRow");
  schema::Registry many("collector", "Collect", true, false);
  // Registers eleven rows, rowax to rowkx. The dry run gives only their number, whereas the prompt
  // above names its single row.
  for (int i = 0; i < 11; ++i) many.Register({.ID = "row" + std::string(1, char('a' + i)) + "x", .Description = "x"});
  EXPECT_EQ(CollectorsDryRun(many).Render(), "Execute 11 collectors");
}

// Fixture for the helpers that create an archive by themselves in a given directory. They return
// its path, which the tests pass to Open.
class ToolUnitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ownership of the manager moves to the tool environment, which leaves streams_.io empty.
    // Tests on this fixture must reach it through tool_.Io.
    tool_.Io = std::shared_ptr<base::io::Manager>(std::move(streams_.io));
    tool_.Fs = base::fs::NewOsFs();
    tool_.Exec = base::proc::NewCommander({base::proc::Execer});
    tool_.Version = "1.13.2";
  }
  // Each call unpacks into a new folder, u1, then u2 and so on, so archives opened in one test do
  // not mix. A test that needs the folder itself builds its name from n_.
  std::unique_ptr<ReportReader> Open(const std::string& archive) {
    std::string out = dir_ / ("u" + std::to_string(++n_));
    EXPECT_FALSE(UnpackReport(*tool_.Fs, archive, out));
    return std::move(NewReportReader(*tool_.Fs, out).Reader);
  }
  tests::support::TempDir dir_;
  base::io::testing::Streams streams_;
  model::env::Env tool_;
  int n_ = 0;
};

// When a host cannot be collected, the error is stored as a report of its own under that host's
// name, and the reader gets back exactly the message that was passed in.
TEST_F(ToolUnitsTest, FailureArchiveHoldsTheUnitsError) {
  auto path = CollectError(base::core::Context::Background(), tool_, "h2", dir_.path(),
                           base::core::MakeError("ssh failed"), false);
  ASSERT_TRUE(path.ok()) << path.error().Message();
  auto reader = Open(*path);
  EXPECT_EQ(*collectors::CollectionErrorsReader(*reader, "h2"), "ssh failed");
  EXPECT_EQ(reader->Index().Hosts.at("h2").GeneratedBy, "one-off collector: collectionErrors");
}

TEST_F(ToolUnitsTest, LocalHostUnitCollectsWithoutNodeControl) {
  auto registry = collectors::Registry();
  // The real catalogue is narrowed to one collector, so the test does not depend on what the
  // others would find on this machine.
  registry->Only.Add("osRelease");
  auto host = fleet::system::NewLocalHost("local1", "", "", "", "");
  auto path = CollectLocalHelper(base::core::Context::Background(), tool_, *registry, host, dir_.path());
  ASSERT_TRUE(path.ok()) << path.error().Message();
  // The archive's name starts with the host name and two dashes. Only this prefix is checked, not
  // the rest of the name.
  EXPECT_EQ(base::fs::Base(*path).rfind("local1--", 0), 0u);
  auto reader = Open(*path);
  EXPECT_TRUE(*reader->HasCollector("local1", "osRelease"));
  // The catalogue's options travel with every command line.
  EXPECT_THAT(reader->Index().Hosts.at("local1").GeneratedBy, HasSubstr("collect-local --only osRelease "));
  // The options between --only and --hostname come from the catalogue and can change with it, so
  // the two ends are checked separately instead of comparing the whole text.
  EXPECT_THAT(reader->Index().Hosts.at("local1").GeneratedBy, HasSubstr(" --hostname local1"));
}

// A programming error inside a collector ends the unit, not the program.
TEST_F(ToolUnitsTest, AThrowingGlobalCollectorFailsOnlyItsUnit) {
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void, which does not fit CollectFn. The row is marked global, so it belongs to the unit that
  // CollectGlobal runs.
  collectors::RegisterCollector(Row(
      "throwsAway",
      [](const base::core::ContextPtr&, const schema::CollectorEnv&,
         const schema::OptValues&) -> schema::CollectResult { throw std::logic_error("bug"); },
      true));
  auto registry = collectors::Registry();
  auto path = CollectGlobal(base::core::Context::Background(), tool_, *registry, dir_.path());
  ASSERT_FALSE(path.ok());
  // The unit answers with its own general message. The exception's text, "bug", is not part of it.
  EXPECT_EQ(path.error().Message(), "could not collect global report");

  // The same check for a host's unit, with a collector that is not global and an exception of
  // another type.
  collectors::RegisterCollector(
      Row("throwsHere",
          [](const base::core::ContextPtr&, const schema::CollectorEnv&,
             const schema::OptValues&) -> schema::CollectResult { throw std::runtime_error("bug"); }));
  auto local = collectors::Registry();
  local->Only.Add("throwsHere");
  auto host = fleet::system::NewLocalHost("local1", "", "", "", "");
  auto local_path = CollectLocalHelper(base::core::Context::Background(), tool_, *local, host, dir_.path());
  ASSERT_FALSE(local_path.ok());
  EXPECT_EQ(local_path.error().Message(), "could not collect local report");
}

// Only Kubernetes metadata collectors run for the virtual host, each with an
// empty environment.
TEST_F(ToolUnitsTest, KubernetesMetadataUnitRunsOnlyItsCollectors) {
  schema::Collector kube =
      Row("showTestPods", [](const base::core::ContextPtr&, const schema::CollectorEnv& env, const schema::OptValues&) {
        schema::CollectResult r;
        r.Output = std::make_unique<schema::CollectorOutput>();
        // The collector records what it was given as data, so the test can check its environment
        // from the archive after the run.
        r.Output->Data = base::core::Json{{"emptyEnv", env.Fs == nullptr && env.Ctl == nullptr && !env.Exec}};
        return r;
      });
  kube.KubeMetadata = true;
  collectors::RegisterCollector(kube);
  auto registry = collectors::RegistryWithKubeCollectors();
  registry->Only.Add("showTestPods");
  auto path =
      CollectKubeMetadataHelper(base::core::Context::Background(), tool_, *registry, "kube-metadata", dir_.path());
  ASSERT_TRUE(path.ok()) << path.error().Message();
  auto reader = Open(*path);
  const ReportIndexHost& host = reader->Index().Hosts.at("kube-metadata");
  // The whole list is compared, so a further collector running for the virtual host would fail the
  // test too.
  EXPECT_EQ(host.Collectors.Elements(), std::vector<std::string>{"showTestPods"});
  EXPECT_EQ(host.GeneratedBy, "Kube API calls");
  // Open has raised n_ to the number of the folder it just filled, so this path leads to the same
  // unpacked archive.
  EXPECT_THAT(*base::fs::ReadFile(*tool_.Fs, dir_ / ("u" + std::to_string(n_) + "/kube-metadata/showTestPods.json")),
              HasSubstr("\"emptyEnv\": true"));
}

// A full disk shows when the archive is closed: the unit fails instead of
// handing over a truncated archive.
TEST_F(ToolUnitsTest, AFullDiskFailsTheUnit) {
  auto registry = collectors::Registry();
  // The body returns true when the unit reports an error, and a status of 0 is taken as that
  // outcome. Returning path.ok() would turn the meaning round.
  int status = testing::WithFileSizeLimit(20, [&] {
    auto path =
        CollectError(base::core::Context::Background(), tool_, "h3", dir_.path(), base::core::MakeError("x"), false);
    return !path.ok();
  });
  EXPECT_EQ(status, 0);
  // Repeats the check for a unit that runs collectors, since CollectError only stores an error it
  // was given.
  status = testing::WithFileSizeLimit(20, [&] {
    auto path = CollectGlobal(base::core::Context::Background(), tool_, *registry, dir_.path());
    return !path.ok();
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace traskel::ops::report::driver
