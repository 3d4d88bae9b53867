// plenk-report collect-kube against the Kubernetes API server double: a v1
// and a v2 cluster in two namespaces, each database pod collected by the
// uploaded program's collect-local inside the pod.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <fstream>
#include <sstream>

#include "base/core/json.h"
#include "ops/report/driver/archive_testing.h"
#include "ops/report/driver/reader.h"
#include "tests/support/kube_api_double.h"
#include "tests/support/temp_dir.h"

namespace traskel::programs::report {
namespace {

using ops::report::driver::testing::Ran;
using ops::report::driver::testing::Shell;
using ::testing::HasSubstr;
using ::testing::Not;

// Finds the program under test. TRASKEL_BINARY_DIR names the build tree if it is set; otherwise
// the path of the running test binary is cut back by three steps, so /b/programs/report/t gives /b
// and the result is /b/programs/plenk-report.
std::string Program() {
  const char* bin = std::getenv("TRASKEL_BINARY_DIR");
  std::filesystem::path build =
      bin ? std::filesystem::path(bin)
          : std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
  return (build / "programs" / "plenk-report").string();
}

// Reads a whole file into a string. A file that cannot be opened gives an empty string rather than
// an error, so an absent file shows up in a test as a failed comparison.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// podLogs and fourteen show names. The list is appended to an --only value that already ends in a
// comma, and the first test counts one JSON file for each show name, so a name added here changes
// that count too.
const char* kMeta =
    "podLogs,showCronJobs,showDeployments,showDravikClusters,showPods,showPersistentVolumeClaims,"
    "showPersistentVolumes,showReplicaSets,showServices,showStatefulSets,showJorvinAPITokenGroups,"
    "showJorvinClusters,showJorvinDatabaseReplicas,showJorvinDatabases,showJorvinSites";

// The double and its directory are static and serve the whole suite, while googletest builds a new
// fixture object, and so a new work_, for each test. The request log and the files in the pods
// therefore carry over from one test to the next, which is why tests compare counts taken before
// and after a run.
class CollectKubeTest : public ::testing::Test {
 protected:
  // The directory comes first because the double is built on its path. Start answers with an error
  // text, which is empty when the server is up.
  static void SetUpTestSuite() {
    dir_ = new tests::support::TempDir();
    api_ = new tests::support::KubeApiDouble(dir_->path());
    const char* src = std::getenv("TRASKEL_SOURCE_DIR");
    std::string scenario = ReadText(std::string(src ? src : ".") + "/programs/report/testdata/kube_two_clusters.json");
    ASSERT_EQ(api_->Start(scenario), "");
  }
  // The reverse of the setup: the double goes before the directory it was built on.
  static void TearDownTestSuite() {
    delete api_;
    delete dir_;
  }
  // A skip raised here keeps the test body from running, so a tree without the program reports
  // skipped tests instead of failures.
  void SetUp() override {
    if (!std::filesystem::exists(Program())) GTEST_SKIP() << "program not built: " << Program();
  }
  // Runs collect-kube in a subshell whose working directory and HOME are work_, so a relative -o
  // lands there. The redirect stands inside the parentheses, after the cd, so "2>stderr" writes
  // work_/stderr. The default for api is evaluated at each call and so sees the pointer set by the
  // suite's setup.
  Ran Run(const std::string& args, const std::string& redirect = "2>&1",
          const tests::support::KubeApiDouble* api = api_) {
    return ops::report::driver::testing::Shell("(cd " + work_.path() + " && HOME=" + work_.path() + " " + Program() +
                                               " collect-kube --config-file " + api->kubeconfig() + " " + args + " " +
                                               redirect + ")");
  }
  // A fresh parse of the suite's scenario, for tests that alter it and start a double of their
  // own. The shared double is not touched by such changes.
  static base::core::Json BaseScenario() {
    const char* src = std::getenv("TRASKEL_SOURCE_DIR");
    return base::core::Json::parse(
        ReadText(std::string(src ? src : ".") + "/programs/report/testdata/kube_two_clusters.json"));
  }
  // Each call unpacks into a new directory, unpacked1, then unpacked2, and records it in
  // unpacked_dir_ for the path checks and FilesHolding. The file system is a member so that it
  // outlives this call along with the reader; a further call replaces it, so finish with one
  // reader before unpacking the next archive.
  std::unique_ptr<ops::report::driver::ReportReader> Unpack(const std::string& archive) {
    fs_ = base::fs::NewOsFs();
    std::string out = work_.path() + "/unpacked" + std::to_string(++unpacked_);
    EXPECT_FALSE(ops::report::driver::UnpackReport(*fs_, archive, out));
    unpacked_dir_ = out;
    return std::move(ops::report::driver::NewReportReader(*fs_, out).Reader);
  }
  size_t ExecRequests() const {
    size_t n = 0;
    // Each comparison adds 0 or 1. The closing quote in the pattern makes "/exec" the end of a
    // quoted string, so a longer path that merely contains it is not counted.
    for (const auto& r : api_->Requests()) n += r.find("/exec\"") != std::string::npos;
    return n;
  }
  // Commands of `program` run in the pod `pod`.
  size_t ExecsOf(const std::string& pod, const std::string& program) const {
    // Both patterns must occur in the same logged request. The second one is anchored at the
    // opening bracket of the command array, so a program that appears only as a later argument
    // does not count.
    size_t n = 0;
    for (const auto& r : api_->Requests()) {
      n += r.find("/pods/" + pod + "/exec\"") != std::string::npos &&
           r.find("\"command\": [\"" + program + "\"") != std::string::npos;
    }
    return n;
  }
  // Every file below the unpacked report that holds `text`.
  std::string FilesHolding(const std::string& text) const {
    // -F takes the text literally, so the dots of an address match only dots, and -- keeps a text
    // with a leading dash from being read as an option. The text sits in single quotes and must
    // hold none itself. Unpack has to run first, as it sets the directory searched.
    return ops::report::driver::testing::Shell("grep -rlF -- '" + text + "' " + unpacked_dir_).out;
  }

  static tests::support::TempDir* dir_;
  static tests::support::KubeApiDouble* api_;
  tests::support::TempDir work_;
  std::unique_ptr<base::fs::Fs> fs_;
  std::string unpacked_dir_;
  int unpacked_ = 0;
};
tests::support::TempDir* CollectKubeTest::dir_ = nullptr;
tests::support::KubeApiDouble* CollectKubeTest::api_ = nullptr;

TEST_F(CollectKubeTest, TwoGenerationsInTwoNamespaces) {
  // osRelease and uptime run inside the pods, while the kMeta names are read through the API
  // server. Standard error goes to a file so that the checks can tell the two streams apart.
  Ran ran = Run(std::string("--namespace prod,dev --json -o out.tar.gz --only osRelease,uptime,") + kMeta, "2>stderr");
  std::string err = ReadText(work_.path() + "/stderr");
  // One pod of this scenario cannot be collected, and the run still ends with status 0: a failed
  // host does not fail the report.
  ASSERT_EQ(ran.status, 0) << ran.out << err;
  EXPECT_THAT(ran.out, HasSubstr("out.tar.gz"));
  // The pod without containers fails as a host does, also under --json.
  EXPECT_THAT(err, HasSubstr("Failed to collect report for host broken-0"));
  EXPECT_THAT(err, HasSubstr("invalid pod broken-0: no containers found"));
  EXPECT_THAT(err, Not(HasSubstr("kube-token-123")));

  auto reader = Unpack(work_.path() + "/out.tar.gz");
  ASSERT_TRUE(reader);
  std::vector<std::string> hosts;
  for (const auto& [name, h] : reader->Index().Hosts) hosts.push_back(name);
  // The failed pod keeps its place in the index, so a reader of the report can see that it was
  // tried.
  EXPECT_EQ(hosts, (std::vector<std::string>{"broken-0", "leaf-a-0", "leaf-x-0"}));
  EXPECT_EQ(reader->Index().Hosts.at("broken-0").Collectors.Elements(), std::vector<std::string>{"collectionErrors"});
  EXPECT_THAT(reader->Index().GeneratedBy, HasSubstr("collect-kube"));
  // The namespaces were given as prod,dev and are recorded sorted and separated by a space.
  EXPECT_THAT(reader->Index().GeneratedBy, HasSubstr("--namespace dev prod"));
  for (const std::string& pod : {"leaf-a-0", "leaf-x-0"}) {
    EXPECT_THAT(ran.out + err, Not(HasSubstr("Failed to collect report for host " + pod)));
    const auto& h = reader->Index().Hosts.at(pod);
    EXPECT_THAT(h.GeneratedBy, HasSubstr("collect-local")) << pod;
    EXPECT_THAT(h.GeneratedBy, HasSubstr("--hostname " + pod)) << pod;
    // The metadata collectors belong to the outer run and must not be handed on to the
    // collect-local in the pod.
    EXPECT_THAT(h.GeneratedBy, Not(HasSubstr("showPods"))) << pod;
    // A collector's data may be stored as one JSON document or as a list of files; either form
    // counts as collected.
    EXPECT_TRUE(std::filesystem::exists(unpacked_dir_ + "/" + pod + "/osRelease.json") ||
                std::filesystem::exists(unpacked_dir_ + "/" + pod + "/osRelease.files.json"))
        << pod;
  }
  std::string meta = unpacked_dir_ + "/kube-metadata";
  int shows = 0;
  for (const auto& e : std::filesystem::directory_iterator(meta)) {
    std::string f = e.path().filename();
    // rfind with position 0 is a test for the prefix. The size check comes before the subtraction
    // so that it cannot wrap: showPods.json has 13 characters, and its last five are ".json". The
    // podLogs directory fails the prefix test.
    if (f.rfind("show", 0) == 0 && f.size() > 5 && f.substr(f.size() - 5) == ".json") ++shows;
  }
  // One file for each show name in kMeta; podLogs is a directory and is checked separately below.
  EXPECT_EQ(shows, 14);
  auto pods = base::core::ParseJson(ReadText(meta + "/showPods.json"));
  ASSERT_TRUE(pods.ok());
  EXPECT_TRUE(pods->contains("pod-a0") && pods->contains("pod-x0") && pods->contains("pod-op"));
  EXPECT_FALSE(pods->contains("pod-web"));
  // An absent key reads as null through this operator, so a record without the event fails the
  // comparison.
  EXPECT_EQ((*pods)["pod-a0"]["Events"][0]["reason"], "Started");
  // A pod holds what its record defines, nothing more.
  EXPECT_EQ((*pods)["pod-a0"]["Pod"]["spec"], base::core::Json::parse(R"({"containers":[{"name":"node"}]})"));
  EXPECT_EQ((*pods)["pod-a0"]["Pod"]["status"]["podIP"], "10.244.1.7");
  EXPECT_EQ(FilesHolding("x-undefined-field"), "");
  EXPECT_EQ(ReadText(meta + "/podLogs/operator-5d-x.log"), "operator started\nreconciling a\n");
  // A log the server declines to give leaves a .log.error file with the server's reason, next to
  // the logs that were read.
  EXPECT_THAT(ReadText(meta + "/podLogs/controller-7f-y.log.error"), HasSubstr("a container name must be specified"));
  // The first character is enough to tell that the file holds a JSON object and not an empty body
  // or a bare message.
  EXPECT_EQ(ReadText(meta + "/showJorvinSites.json").substr(0, 1), "{");
}

TEST_F(CollectKubeTest, MetadataOnlyRunsNothingInAPod) {
  // The log of the shared double may already hold exec requests of earlier tests, so only the
  // difference across this run says something.
  size_t before = ExecRequests();
  Ran ran = Run("--namespace prod --only showPods,podLogs -o meta.tar.gz");
  ASSERT_EQ(ran.status, 0) << ran.out;
  EXPECT_EQ(ExecRequests(), before);
  auto reader = Unpack(work_.path() + "/meta.tar.gz");
  // With no collector selected that runs in a pod, no pod becomes a host of the report, although
  // showPods still describes them.
  EXPECT_TRUE(reader->Index().Hosts.empty());
  EXPECT_TRUE(std::filesystem::exists(unpacked_dir_ + "/kube-metadata/showPods.json"));
  EXPECT_FALSE(std::filesystem::exists(unpacked_dir_ + "/leaf-a-0"));
}

TEST_F(CollectKubeTest, MaskedReportHidesPodNamesAndAddresses) {
  // osRelease brings the pods in as hosts, and showPods puts their names and addresses into the
  // metadata, so masking has to cover both places.
  Ran ran = Run("--namespace prod,dev --mask-ip -o masked.tar.gz --only osRelease,showPods");
  ASSERT_EQ(ran.status, 0) << ran.out;
  EXPECT_THAT(ran.out, HasSubstr("The masked hostname is host_"));
  // kube-metadata is a directory of the report and not a host, so it gets no masked name.
  EXPECT_THAT(ran.out, Not(HasSubstr("The internal name of the host kube-metadata")));
  auto reader = Unpack(work_.path() + "/masked.tar.gz");
  ASSERT_TRUE(reader);
  std::vector<std::string> hosts;
  for (const auto& [name, h] : reader->Index().Hosts) {
    hosts.push_back(name);
    // The index key, the recorded directory and the directory on disk have to be renamed together,
    // or a reader would look for a host's data in the wrong place.
    EXPECT_EQ(h.Directory, name);
    EXPECT_TRUE(std::filesystem::is_directory(unpacked_dir_ + "/" + name)) << name;
  }
  // Three names for three pods: the one that failed is masked like the others.
  EXPECT_EQ(hosts, (std::vector<std::string>{"host_1", "host_2", "host_3"}));
  std::string pods = ReadText(unpacked_dir_ + "/kube-metadata/showPods.json");
  EXPECT_THAT(pods, HasSubstr("[**Masked IP**]"));
  // The whole unpacked tree is searched, since a name can also turn up in command lines, error
  // texts and metadata.
  for (const std::string& secret : {"leaf-a-0", "leaf-x-0", "broken-0", "10.244.1.7"}) {
    EXPECT_EQ(FilesHolding(secret), "") << secret;
  }
  // The list that leads from masked names back to pod names is written to the working directory,
  // outside the archive. The failed pod is in it as well.
  std::string names = ReadText(work_.path() + "/masked_names.txt");
  for (const std::string& pod : {"leaf-a-0", "leaf-x-0", "broken-0"}) EXPECT_THAT(names, HasSubstr(": " + pod + "\n"));
  EXPECT_THAT(names, Not(HasSubstr("kube-metadata")));
}

TEST_F(CollectKubeTest, MergesEarlierArchivesWithoutRunningInPods) {
  std::string dir = work_.path() + "/earlier";
  std::filesystem::create_directory(dir);
  // The earlier archives are made by collect-local on this machine, with --hostname standing in
  // for a pod, so neither name has to exist in the cluster.
  for (const std::string& host : {"pod-m1", "pod-m2"}) {
    Ran made = ops::report::driver::testing::Shell("(cd " + work_.path() + " && HOME=" + work_.path() + " " +
                                                   Program() + " collect-local --only osRelease --hostname " + host +
                                                   " -o " + dir + "/" + host + ".tar.gz)");
    ASSERT_EQ(made.status, 0) << made.out;
  }
  size_t before = ExecRequests();
  // The directory holds nothing but the two archives, so each host of the merged report must have
  // come from one of them.
  Ran ran = Run("--namespace prod --merge-path " + dir + " -o merged.tar.gz");
  ASSERT_EQ(ran.status, 0) << ran.out;
  EXPECT_EQ(ExecRequests(), before);
  auto reader = Unpack(work_.path() + "/merged.tar.gz");
  ASSERT_TRUE(reader);
  std::vector<std::string> hosts;
  for (const auto& [name, h] : reader->Index().Hosts) hosts.push_back(name);
  EXPECT_EQ(hosts, (std::vector<std::string>{"pod-m1", "pod-m2"}));
  for (const std::string& host : hosts) {
    EXPECT_THAT(ran.out, HasSubstr("Merged report for host " + host));
    EXPECT_TRUE(std::filesystem::exists(unpacked_dir_ + "/" + host + "/osRelease.json") ||
                std::filesystem::exists(unpacked_dir_ + "/" + host + "/osRelease.files.json"))
        << host;
  }
  // Merging alone writes no metadata, even though a namespace was given.
  EXPECT_FALSE(std::filesystem::exists(unpacked_dir_ + "/kube-metadata"));
}

// A file at the pod's upload path is run only when it is this very program;
// once the pod holds the program, later runs upload nothing.
TEST_F(CollectKubeTest, APlantedCopyInThePodIsReplacedAndAGoodOneReused) {
  auto version = base::core::ParseJson(Shell(Program() + " version --json").out);
  ASSERT_TRUE(version.ok());
  std::string hash = (*version)["commitHash"], number = (*version)["version"];
  // The double keeps a pod's file system in a directory of this machine, by namespace and pod
  // name, so the test can place and read files there directly.
  std::string dir = api_->root() + "/prod/leaf-a-0/tmp/plenk-report";
  // The name under which the program looks for its own copy: the version and the first ten
  // characters of the commit hash. Version 1.2.3 with hash 0123456789abcdef gives
  // plenk-report-1.2.3-0123456789.
  std::string upload = dir + "/plenk-report-" + number + "-" + hash.substr(0, 10);
  std::string marker = work_.path() + "/planted-ran";
  std::filesystem::create_directories(dir);
  // An earlier test may have left the real program here, as the double is shared; the script has
  // to start as a new file.
  std::filesystem::remove(upload);
  // The script answers with the right version and hash, so asking the file for its version cannot
  // tell it from the program. If it is run at all, it leaves the marker. The temporary stream is
  // closed at the end of the statement, so the file is complete before its mode is set.
  std::ofstream(upload) << "#!/bin/sh\ntouch " << marker << "\necho '{\"version\":\"" << number
                        << "\",\"commitHash\":\"" << hash << "\"}'\n";
  // The script must be executable; otherwise the marker could be absent just because the script
  // was unable to start.
  std::filesystem::permissions(upload, std::filesystem::perms(0755));

  const std::string args = "--namespace prod --host leaf-a-0 --only osRelease -o ";
  // An upload shows as one tar command run in the pod, so this count is the baseline for the first
  // run.
  size_t uploads = ExecsOf("leaf-a-0", "tar");
  Ran first = Run(args + "first.tar.gz");
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_THAT(first.out, HasSubstr("Collected report for host leaf-a-0"));
  // No marker means that the script was never started, not even to ask for its version.
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(ExecsOf("leaf-a-0", "tar"), uploads + 1);
  EXPECT_EQ(ReadText(upload), ReadText(Program()));

  // The baseline is taken again, after the first run's upload, so the second run must add nothing
  // to it.
  uploads = ExecsOf("leaf-a-0", "tar");
  Ran second = Run(args + "second.tar.gz");
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_THAT(second.out, HasSubstr("Collected report for host leaf-a-0"));
  EXPECT_EQ(ExecsOf("leaf-a-0", "tar"), uploads);
  auto reader = Unpack(work_.path() + "/second.tar.gz");
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->Index().Hosts.count("leaf-a-0"), 1u);
}

// A pod whose name cannot be a directory of the report fails alone, with
// the reason; the other pods are collected and the index names none of
// those names.
TEST_F(CollectKubeTest, APodNamedLikeAPathFailsAlone) {
  // A double of its own, since these pods would otherwise show up in the other tests. The
  // directory is declared first and so is destroyed after the double that uses it.
  tests::support::TempDir dir;
  tests::support::KubeApiDouble api(dir.path());
  base::core::Json scenario = BaseScenario();
  for (const char* name : {"a/b", "..", "../../x"}) {
    // The owner reference is what lets the pod be taken for a database pod and reach the check of
    // its name. Name and uid are filled in below, giving for example a/b and pod-a/b.
    scenario["objects"].push_back(base::core::Json::parse(
        R"({"kind": "Pod", "metadata": {"namespace": "prod", "ownerReferences": [{"uid": "sts-a"}]},
            "spec": {"containers": [{"name": "node"}]}})"));
    scenario["objects"].back()["metadata"]["name"] = name;
    scenario["objects"].back()["metadata"]["uid"] = std::string("pod-") + name;
  }
  ASSERT_EQ(api.Start(scenario.dump()), "");
  Ran ran = Run("--namespace prod --json -o out.tar.gz --only osRelease", "2>stderr", &api);
  std::string err = ReadText(work_.path() + "/stderr");
  ASSERT_EQ(ran.status, 0) << ran.out << err;
  for (const char* name : {"a/b", "..", "../../x"}) {
    EXPECT_THAT(err, HasSubstr(std::string("Failed to collect report for host ") + name)) << name;
    EXPECT_THAT(err, HasSubstr(std::string("Failed to collect report for host ") + name + ": the name \"" + name +
                               "\" cannot be a directory of the report: it holds \"/\" or is \".\" or \"..\""))
        << name;
  }
  auto reader = Unpack(work_.path() + "/out.tar.gz");
  ASSERT_TRUE(reader);
  std::vector<std::string> hosts;
  for (const auto& [name, h] : reader->Index().Hosts) hosts.push_back(name);
  // broken-0 is still listed although it failed too: its name can be a directory, so its errors
  // have a place in the report.
  EXPECT_EQ(hosts, (std::vector<std::string>{"broken-0", "leaf-a-0"}));
}

// A pod whose report archive is a bomb (a sparse entry of 2 GiB in a few
// hundred bytes) fails as a host: its archive is refused once past what a
// host's archive may unpack to, and the run goes on.
TEST_F(CollectKubeTest, APodsArchiveThatUnpacksFarPastItsSizeIsRefused) {
  tests::support::TempDir dir;
  // truncate makes a file of 2 GiB that is one hole, and the byte appended gives it some data at
  // the end. tar -S stores the hole as a map instead of zeros, which keeps the archive small. The
  // tree is removed afterwards, so only the archive stays.
  ASSERT_EQ(ops::report::driver::testing::Shell(
                "cd " + dir.path() +
                " && mkdir -p r/leaf-a-0 && truncate -s 2G r/leaf-a-0/bomb && printf x >> r/leaf-a-0/bomb && "
                "tar -S --format=pax -czf bomb.tar.gz r && rm -r r")
                .status,
            0);
  tests::support::KubeApiDouble api(dir.path());
  base::core::Json scenario = BaseScenario();
  // When a cat whose command mentions report-local.tar.gz runs in a pod, the double answers with
  // this file, so the bomb arrives in place of the pod's own archive.
  scenario["hostileExec"] = {
      {{"match", "report-local.tar.gz"}, {"argv0", "cat"}, {"mode", "file"}, {"path", dir.path() + "/bomb.tar.gz"}}};
  ASSERT_EQ(api.Start(scenario.dump()), "");
  Ran ran = Run("--namespace prod --json -o out.tar.gz --only osRelease", "2>stderr", &api);
  std::string err = ReadText(work_.path() + "/stderr");
  ASSERT_EQ(ran.status, 0) << ran.out << err;
  EXPECT_THAT(err, HasSubstr("Failed to collect report for host leaf-a-0"));
  EXPECT_THAT(err, HasSubstr("refused entry \"r/leaf-a-0/bomb\" of the report"));
  EXPECT_THAT(err, HasSubstr("its entries unpack to more than"));
  // Nothing of the refused archive stays in the report.
  auto reader = Unpack(work_.path() + "/out.tar.gz");
  ASSERT_TRUE(reader);
  EXPECT_FALSE(std::filesystem::exists(unpacked_dir_ + "/leaf-a-0"));
}

// A pod's archive that is refused fails that host, and the failure line
// says why, in text output too: nothing of the host is in the report to say
// it. An archive of another layout (no index of the host) is no report: the
// host is not counted as collected.
TEST_F(CollectKubeTest, APodsArchiveThatIsRefusedFailsTheHostWithItsReason) {
  tests::support::TempDir dir;
  // Builds the bomb and a second archive that is well formed but holds just a file of 4096 zero
  // bytes, and so no index.
  ASSERT_EQ(ops::report::driver::testing::Shell(
                "cd " + dir.path() +
                " && mkdir -p r/leaf-a-0 && truncate -s 2G r/leaf-a-0/bomb && printf x >> r/leaf-a-0/bomb && "
                "tar -S --format=pax -czf bomb.tar.gz r && rm -r r && head -c 4096 /dev/zero > zeros && "
                "tar -cf - zeros | gzip > other.tar.gz")
                .status,
            0);
  struct Case {
    std::string archive, reason;
  };
  for (const Case& c : std::vector<Case>{
           {"bomb.tar.gz", ": refused entry \"r/leaf-a-0/bomb\" of the report "},
           {"other.tar.gz", ": its archive holds no index.json naming the host: it is no report"},
       }) {
    SCOPED_TRACE(c.archive);
    // Each case starts a new double in a new directory, while the archives stay in dir, which
    // outlives the loop.
    tests::support::TempDir api_dir;
    tests::support::KubeApiDouble api(api_dir.path());
    base::core::Json scenario = BaseScenario();
    scenario["hostileExec"] = {
        {{"match", "report-local.tar.gz"}, {"argv0", "cat"}, {"mode", "file"}, {"path", dir.path() + "/" + c.archive}}};
    ASSERT_EQ(api.Start(scenario.dump()), "");
    // The first case leaves its report here, and an output path that already exists is refused.
    std::filesystem::remove(work_.path() + "/out.tar.gz");
    Ran ran = Run("--namespace prod -o out.tar.gz --only osRelease", "2>&1", &api);
    ASSERT_EQ(ran.status, 0) << ran.out;
    // The reason has to follow the host name directly, on the failure line itself, because the
    // report will hold nothing that explains it.
    EXPECT_THAT(ran.out, HasSubstr("✘ Failed to collect report for host leaf-a-0" + c.reason)) << ran.out;
    EXPECT_THAT(ran.out, Not(HasSubstr("Collected report for host leaf-a-0"))) << ran.out;
    auto reader = Unpack(work_.path() + "/out.tar.gz");
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->Index().Hosts.count("leaf-a-0"), 0u);
    EXPECT_FALSE(std::filesystem::exists(unpacked_dir_ + "/leaf-a-0"));
  }
}

// A pods list the client refuses leaves no pod to collect: the run fails
// and says which listing failed, and why, without -v.
TEST_F(CollectKubeTest, NothingFoundNamesTheListingsThatFailed) {
  tests::support::TempDir dir;
  tests::support::KubeApiDouble api(dir.path());
  base::core::Json scenario = BaseScenario();
  // The pods listing of prod is nested 20000 levels deep, which is past what the client's JSON
  // parser accepts.
  scenario["deepNamespaces"] = {{"prod", 20000}};
  ASSERT_EQ(api.Start(scenario.dump()), "");
  Ran ran = Run("--namespace prod -o out.tar.gz --only osRelease", "2>&1", &api);
  // Unlike a single failed host, finding no cluster at all ends the run with status 1.
  EXPECT_EQ(ran.status, 1) << ran.out;
  EXPECT_THAT(ran.out, HasSubstr("no clusters found (consider specifying the --namespace flag); listings that failed: "
                                 "Pod in the namespace prod: json: nested deeper than"))
      << ran.out;
}

TEST_F(CollectKubeTest, RefusedRuns) {
  std::ofstream(work_.path() + "/exists.tar.gz") << "x";
  struct Case {
    std::string args;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {"--namespace kube-system",
       {"The namespace kube-system will be ignored as it is a system namespace (system namespaces begin with the "
        "prefix `kube`)",
        "no valid namespaces indicated; got kube-system (which are system namespaces)"}},
      {"--namespace empty --only showPods", {"Successfully discovered resources",
                                             "no clusters found (consider specifying the --namespace flag)"}},
      {"-o " + work_.path() + "/exists.tar.gz", {"--output-path must not already exist"}},
      {"--mask-ip --merge-path /x", {"collect-kube: --mask-ip and --merge-path may not be used together"}},
      {"--version v3", {"v3 must be a valid version: both, v1, v2"}},
  };
  // Each case must fail and print each of its texts. The request count is taken anew per case
  // because the double is shared.
  for (const Case& c : cases) {
    size_t requests = api_->Requests().size();
    Ran ran = Run(c.args);
    EXPECT_NE(ran.status, 0) << c.args;
    for (const std::string& want : c.out) EXPECT_THAT(ran.out, HasSubstr(want)) << c.args;
    // These command lines are refused before the API server is asked anything. The namespace
    // "empty" is the exception: it has to be listed to learn that it holds no cluster.
    if (c.args.find("empty") == std::string::npos) EXPECT_EQ(api_->Requests().size(), requests) << c.args;
  }
}

}  // namespace
}  // namespace traskel::programs::report
