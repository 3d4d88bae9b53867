/*
 * Runs the two version checks over made-up reports and compares their findings, wording included.
 * The release lookups go to a local HTTPS server that the fixture starts once and names through
 * environment variables, so they take the same way as in the real check. The server records the
 * requests it gets, which lets the tests prove how often it was asked, for which path, and that
 * malformed input never reaches it. The last test stands outside the fixture and points the
 * environment at a port without a service.
 */
#include "ops/report/checkers/versions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "ops/report/checkers/catalogue.h"
#include "ops/report/checkers/cluster_checks.h"
#include "ops/report/checkers/cluster_testing.h"
#include "tests/support/https_double.h"
#include "tests/support/temp_dir.h"

namespace traskel::ops::report::checkers {
namespace {

using namespace helpers;
using namespace testing;

TEST(DravikVersionsTest, SameDifferentAndNone) {
  FakeReport same;
  Cluster(same, "h1", {{"M1", db::dravik::Role::Master}, {"L1"}});
  // L3 could not be described, so it yields an unavailable finding and no version; the other three
  // still count as all nodes.
  Cluster(same, "h2", {{"L2"}, {"L3", db::dravik::Role::Leaf, 3306, "", "describe failed"}});
  EXPECT_EQ(Got(DravikVersionsCheck(same.Reader())),
            (Want{{Status::Unavailable, "nodes unavailable on node L3: describe failed"},
                  {Status::Note, "version 8.5.1 running on all nodes"}}));

  FakeReport two;
  // The groups come out in text order, 8.1.0 before 8.5.1, while nodes within a group keep the
  // order in which they were met, h1 before h2.
  Cluster(two, "h1", {{"M1", db::dravik::Role::Master, 3306, "8.5.1"}, {"L1", db::dravik::Role::Leaf, 3307, "8.1.0"}});
  Cluster(two, "h2", {{"L2", db::dravik::Role::Leaf, 3306, "8.5.1"}, {"L3", db::dravik::Role::Leaf, 3307, ""}});
  EXPECT_EQ(Got(DravikVersionsCheck(two.Reader())),
            (Want{{Status::Failure, "not all Quarnel DB versions are the same"},
                  {Status::Note, " on h2:3307 (L3)"},
                  {Status::Note, "8.1.0 on h1:3307 (L1)"},
                  {Status::Note, "8.5.1 on h1:3306 (M1), h2:3306 (L2)"}}));

  FakeReport none;
  // The only host is skipped by the guard, so no version is collected and the closing note follows
  // the skip finding.
  none.Data("h1", "dravikctlInfo", {{"Binary", {{"path", ""}}}});
  EXPECT_EQ(Got(DravikVersionsCheck(none.Reader())),
            (Want{{Status::SkipHost, "Skipping check on host h1 because dravikctl is not installed"},
                  {Status::Note, "No Quarnel DB nodes found"}}));
}

// The release service: a loopback HTTPS double with its own CA, named by
// the environment as the checks find it.
class ReleaseServiceTest : public ::testing::Test {
 protected:
  // Each step needs the one before it: the CA works in the directory, the server needs a
  // certificate from the CA, and the environment needs the running server's URL and the CA file.
  static void SetUpTestSuite() {
    dir_ = new tests::support::TempDir();
    ca_ = new tests::support::TestCA(dir_->path());
    server_ = new tests::support::HttpsDouble(ca_->Issue("server"));
    ASSERT_EQ(server_->Start(), "");
    setenv("TRASKEL_RELEASE_SERVICE_URL", server_->URL("").c_str(), 1);
    setenv("TRASKEL_RELEASE_SERVICE_CA_FILE", ca_->ca_file().c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("TRASKEL_RELEASE_SERVICE_URL");
    unsetenv("TRASKEL_RELEASE_SERVICE_CA_FILE");
    // Released in the reverse order of creation, so nothing outlives what it was built on.
    delete server_;
    delete ca_;
    delete dir_;
  }
  // The server is shared by the whole suite; without this, Paths() would also show the requests of
  // earlier tests.
  void SetUp() override { server_->ClearRequests(); }

  // Builds the index from the environment for every question, as VersionHashesCheck does, so the
  // CA file setting is tested along with the lookup.
  static base::core::Result<bool> Ask(const std::string& version, const std::string& hash) {
    auto index = ReleaseIndexFromEnv();
    if (!index.ok()) return index.error();
    return OfficialVersionHash(base::core::Context::Background(), *index, version, hash);
  }
  // The targets are kept as they were sent, still escaped, so an expected path can contain %2B.
  static std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : server_->Requests()) out.push_back(r.target);
    return out;
  }

  static tests::support::TempDir* dir_;
  static tests::support::TestCA* ca_;
  static tests::support::HttpsDouble* server_;
};
tests::support::TempDir* ReleaseServiceTest::dir_ = nullptr;
tests::support::TestCA* ReleaseServiceTest::ca_ = nullptr;
tests::support::HttpsDouble* ReleaseServiceTest::server_ = nullptr;

const std::string kHash = "0123456789abcdef0123456789abcdef01234567";
// Contains just the first ten of the hash's forty characters.
const std::string kPath = "/production/index/dravikserver/8.5.1-0123456789.json";

TEST_F(ReleaseServiceTest, AnswersDecideAtOnce) {
  server_->Serve(kPath, {.status = 200, .body = "{}"});
  auto official = Ask("8.5.1", kHash);
  ASSERT_TRUE(official.ok()) << official.error().Message();
  EXPECT_TRUE(*official);
  EXPECT_EQ(Paths(), std::vector<std::string>{kPath});

  server_->ClearRequests();
  // Nothing is served for 8.5.2, so the server replies with an error status. That is an answer,
  // not a failure: the result is false after a single request.
  auto unknown = Ask("8.5.2", kHash);
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(*unknown);
  EXPECT_EQ(Paths(), std::vector<std::string>{"/production/index/dravikserver/8.5.2-0123456789.json"});
}

TEST_F(ReleaseServiceTest, MalformedPairsAreNotAsked) {
  // The versions would change the path or the request if they were sent, or lack a part, as "8.5"
  // does. The hashes are too short or have a character that is not hexadecimal among the first
  // ten: "01234/6789ab" fails at its sixth.
  for (const auto& [version, hash] : std::vector<std::pair<std::string, std::string>>{
           {"../../x", kHash},
           {"8.5.1?a=", kHash},
           {"8.5.1#", kHash},
           {"8.5.1\n", kHash},
           {"8.5", kHash},
           {"8.5.1", "012345678"},
           {"8.5.1", "../1234567890"},
           {"8.5.1", "01234/6789ab"},
           {"8.5.1", ""},
       }) {
    SCOPED_TRACE(version + " " + hash);
    auto official = Ask(version, hash);
    ASSERT_TRUE(official.ok());
    EXPECT_FALSE(*official);
  }
  // Requests add up over the loop, so one look at the end covers all the pairs.
  EXPECT_EQ(Paths(), std::vector<std::string>{});
  // A pre-release and build version is asked, escaped as a path segment.
  Ask("8.5.1-rc1+b7", kHash).value();
  EXPECT_EQ(Paths(), std::vector<std::string>{"/production/index/dravikserver/8.5.1-rc1%2Bb7-0123456789.json"});
}

TEST_F(ReleaseServiceTest, AStallingServiceIsAskedThreeTimes) {
  const std::string stall = "/production/index/dravikserver/9.0.0-0123456789.json";
  // The delay is ten times the limit of one attempt, so none of the three can get an answer.
  server_->Serve(stall, {.status = 200, .delay = std::chrono::milliseconds(20000)});
  auto start = std::chrono::steady_clock::now();
  auto official = Ask("9.0.0", kHash);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(official.ok());
  EXPECT_NE(official.error().Message().find(stall), std::string::npos) << official.error().Message();
  EXPECT_EQ(Paths(), (std::vector<std::string>{stall, stall, stall}));
  // Three attempts of two seconds make about six. The bound leaves room for a slow machine but
  // stays below one full delay of twenty, so waiting for the reply would fail the test.
  EXPECT_LT(took, std::chrono::seconds(15));
}

TEST_F(ReleaseServiceTest, VersionHashesOverTheNodes) {
  // The only pair the service knows here is 8.5.1 with kHash; 8.5.7 is asked and refused, and
  // "abc" is too short to be asked at all.
  server_->Serve(kPath, {.status = 200});
  struct Case {
    std::string name;
    // From node ID to that node's variables. An empty inner map stands for a node that reports
    // neither the version nor the hash.
    std::map<std::string, std::map<std::string, std::string>> nodes;
    Want want;
  } cases[] = {
      {"one official pair", {{"L1", {{"dravik_version", "8.5.1"}, {"dravik_version_hash", kHash}}},
                             {"L2", {{"dravik_version", "8.5.1"}, {"dravik_version_hash", kHash}}}}, {}},
      {"one unknown pair", {{"L1", {{"dravik_version", "8.5.7"}, {"dravik_version_hash", kHash}}}},
       {{Status::Failure, "the commit hash " + kHash + " found on all nodes, is not an official release"}}},
      {"a missing hash is all that is said", {{"L1", {}}},
       {{Status::Failure, "dravik_version_hash for h1:3306 (L1) not found in show variables output"}}},
      {"two pairs, one unknown", {{"L1", {{"dravik_version", "8.5.1"}, {"dravik_version_hash", kHash}}},
                                  {"L2", {{"dravik_version", "8.5.1"}, {"dravik_version_hash", "abc"}}}},
       {{Status::Failure, "the commit hash abc on h1:3306 (L2) is not an official release"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReport report;
    std::vector<NodeSpec> specs;
    // Only the ID is given, so every node has the default port, which is why L1 and L2 both appear
    // as h1:3306.
    for (const auto& [id, v] : c.nodes) specs.push_back({id});
    Cluster(report, "h1", specs);
    report.Data("h1", "showVariables", ShowVariables(c.nodes));
    EXPECT_EQ(Got(VersionHashesCheck(report.Reader())), c.want);
  }
}

TEST(VersionHashesTest, NoServiceGivesTheErrorAndTheCaveat) {
  // Nothing listens on port 1 of the loopback address.
  setenv("TRASKEL_RELEASE_SERVICE_URL", "https://127.0.0.1:1", 1);
  FakeReport report;
  Cluster(report, "h1", {{"L1"}});
  report.Data("h1", "showVariables", ShowVariables({{"L1", {{"dravik_version", "8.5.1"}, {"dravik_version_hash", kHash}}}}));
  auto got = Got(VersionHashesCheck(report.Reader()));
  // Done before the assertions, because a failing ASSERT leaves the test at once and would leave
  // the variable set for later tests.
  unsetenv("TRASKEL_RELEASE_SERVICE_URL");
  // One unanswered pair gives two findings: first the error, which names the address, then the
  // warning with the version, the hash and the caveat.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, Status::Failure);
  EXPECT_NE(got[0].second.find("127.0.0.1:1"), std::string::npos) << got[0].second;
  EXPECT_EQ(got[1].first, Status::Warning);
  EXPECT_EQ(got[1].second, "Quarnel DB version 8.5.1 (commit hash " + kHash +
                               ") is present on all nodes\nWe were unable to check whether this is an official "
                               "version\nFor more details, see " + Doc("/dravik-report-redir/check-version"));
}

}  // namespace
}  // namespace traskel::ops::report::checkers
