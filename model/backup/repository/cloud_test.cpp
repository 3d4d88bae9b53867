// The object-store clients against the emulators (s3rver, azurite), and the
// S3 signature against botocore's signer.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/io/noop.h"
#include "base/proc/exec.h"
#include "model/backup/repository/backend.h"
#include "model/backup/repository/blob_store.h"
#include "model/backup/repository/http.h"
#include "model/backup/repository/repository.h"
#include "tests/support/fake_sleep.h"
#include "tests/support/object_stores.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace traskel::model::backup::repository {
namespace {

// Exercises object-store buckets end to end, mostly against emulator processes, with a scripted
// store and a request-checking helper process where an emulator cannot show the behaviour. The S3
// and Azure fixtures each start one server for their whole suite and build backends that point at
// it, so tests share its objects and stay apart by using different paths. One contract check runs
// over both kinds of backend. The signature tests start the checker, send the number of requests
// they announced to it, and then read its verdicts, which arrive after it has answered them.
const base::core::ContextPtr& Ctx() {
  static const base::core::ContextPtr ctx = base::core::Context::Background();
  return ctx;
}

// A file that cannot be opened reads as an empty string, not as an error. StartChecker relies on
// this while it polls for output that may not have been written yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class StringSinkReader {
 public:
  // Reads in 4096-byte pieces until a read returns zero bytes. A failing read ends the loop the
  // same way, so the caller gets what had arrived by then and no sign of the error. The reader is
  // closed here and cannot be read again.
  static std::string ReadAll(ReadCloser& r) {
    std::string out;
    char buf[4096];
    while (true) {
      base::core::Result<size_t> n = r.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      out.append(buf, *n);
    }
    r.Close().Ignore();
    return out;
  }
};

// Runs the bucket contract over a backend's root bucket.
void CheckBucketContract(const Backend& backend) {
  BucketPtr b = *backend.PrefixedBucket(Ctx());
  ASSERT_FALSE(b->Touch(Ctx(), "bk1/db.backup/BACKUP_COMPLETE"));
  ASSERT_FALSE(b->Touch(Ctx(), "bk1/notes"));
  // The three objects are chosen for the listings below: two share the level bk1/, one of them a
  // level deeper, and bk2/ holds a single object that the deletion at the end can take.
  ASSERT_FALSE(b->Touch(Ctx(), "bk2/x"));
  auto root = b->List(Ctx(), "");
  ASSERT_TRUE(root.ok()) << root.error().Message();
  // Keys come back relative to the backend's path, without its prefix. The two objects under bk1/
  // collapse into one directory entry, so three objects give two entries.
  EXPECT_EQ(*root, (std::vector<ListEntry>{{"bk1/", true}, {"bk2/", true}}));
  auto bk1 = b->List(Ctx(), "bk1/");
  ASSERT_TRUE(bk1.ok());
  EXPECT_EQ(*bk1, (std::vector<ListEntry>{{"bk1/db.backup/", true}, {"bk1/notes", false}}));
  auto missing = b->List(Ctx(), "nothing/");
  // A prefix that holds nothing is an empty listing and a success; object stores have no
  // directories that could be missing.
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
  EXPECT_TRUE(*b->Exists(Ctx(), "bk1/notes"));
  EXPECT_FALSE(*b->Exists(Ctx(), "bk1/none"));
  auto opened = b->Open(Ctx(), "bk1/notes");
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(StringSinkReader::ReadAll(**opened), "");
  // The read reports not found and Exists then denies the object, so Open ends at its first
  // attempt with the sentinel and does not go through the retry waits.
  EXPECT_TRUE(b->Open(Ctx(), "bk1/none").error().Is(kErrBlobNotFound));
  EXPECT_FALSE(b->Delete(Ctx(), "bk2/x"));
  base::core::Error again = b->Delete(Ctx(), "bk2/x");
  // Deleting an absent object is an error of its own type, not a silent success. It is the store's
  // NotFoundError, found with As, and not the sentinel that Open returns.
  EXPECT_NE(again.As<NotFoundError>(), nullptr) << again.Message();
  EXPECT_FALSE(b->Close());
}

class S3 : public ::testing::Test {
 protected:
  // The server is started once for the suite and its objects outlive each test. A new test needs a
  // path of its own, or it will see what the others left.
  static void SetUpTestSuite() { server_ = new tests::support::S3rver("127.0.0.1", {"bkt"}); }
  static void TearDownTestSuite() { delete server_; }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a server that did not start is
    // reported with its own error instead of as a series of failed requests.
    ASSERT_EQ(server_->error(), "");
  }
  static std::string Endpoint() { return server_->Endpoint(); }
  // `path` has to begin with a slash and `options` with an ampersand, because both are pasted
  // straight into the URL, the options after the endpoint parameter.
  static BackendPtr Backend(const std::string& path, const std::string& options = "") {
    BackendDeps deps;
    // Replaces the credentials lookup with a fixed key, so the result does not depend on what the
    // machine running the test has configured.
    deps.getAWSCreds = [] { return base::core::Result<AWSCreds>(AWSCreds{"S3RVER", "S3RVER", "", "env"}); };
    auto b = NewBackend(Ctx(), "s3://bkt" + path + "?region=us-east-1&endpoint_url=" + Endpoint() + options, deps);
    EXPECT_TRUE(b.ok()) << b.error().Message();
    return *b;
  }

  static tests::support::S3rver* server_;
};
tests::support::S3rver* S3::server_ = nullptr;

TEST_F(S3, BucketContract) { CheckBucketContract(*Backend("/contract")); }

TEST_F(S3, LegacyListingAndPrefixFromTheCleanedPath) {
  BucketPtr plain = *Backend("/cd")->PrefixedBucket(Ctx());
  ASSERT_FALSE(plain->Touch(Ctx(), "bk/BACKUP_COMPLETE"));
  // Every spelling of the same path reaches the same objects.
  for (const std::string path : {"/cd", "//cd/", "/x/../cd", "/../cd/."}) {
    // Four spellings times two listing modes make eight backends, and each has to find the one
    // object that was written through the plain path.
    for (const std::string options : {"", "&compatibility_mode=1"}) {
      BackendPtr b = Backend(path, options);
      EXPECT_EQ(RepositoryIDOf(*b), "s3://bkt/cd");
      auto listed = (*b->PrefixedBucket(Ctx()))->List(Ctx(), "bk/");
      ASSERT_TRUE(listed.ok()) << path << options << ": " << listed.error().Message();
      EXPECT_EQ(*listed, (std::vector<ListEntry>{{"bk/BACKUP_COMPLETE", false}})) << path << options;
    }
  }
  // The root of the bucket: no prefix at all.
  auto root = (*Backend("/")->PrefixedBucket(Ctx()))->List(Ctx(), "cd/");
  ASSERT_TRUE(root.ok()) << root.error().Message();
  // The object was written as bk/BACKUP_COMPLETE under /cd, so from the root it lies at
  // cd/bk/BACKUP_COMPLETE, and listing cd/ collapses it to cd/bk/.
  EXPECT_EQ(*root, (std::vector<ListEntry>{{"cd/bk/", true}}));
}

// Listings longer than one answer (the store sends at most 1,000 keys at a
// time) come back whole, in key order, in both listing versions: objects and
// levels, with a level between the pages.
TEST_F(S3, ListingsOfMoreThanAThousandKeysFollowTheMarkers) {
  BucketPtr b = *Backend("/many")->PrefixedBucket(Ctx());
  std::vector<ListEntry> want;
  for (int i = 0; i < 1205; ++i) {
    const std::string key = fmt::format("bk/o{:04}", i);
    base::core::Error touched = b->Touch(Ctx(), key);
    ASSERT_FALSE(touched) << key << ": " << touched.Message();
    want.push_back({key, false});
    // The level bk/o0999x/ sorts after bk/o0999 and before bk/o1000, which makes it entry 1,001,
    // just past the first 1,000. The second level, after o1204, closes the listing. With the 1,205
    // objects that makes 1,207 entries, and `want` is built in key order because the comparison
    // below is ordered.
    if (i == 999 || i == 1204) {
      const std::string level = fmt::format("bk/o{:04}x/", i);
      touched = b->Touch(Ctx(), level + "BACKUP_COMPLETE");
      ASSERT_FALSE(touched) << level << ": " << touched.Message();
      want.push_back({level, true});
    }
  }
  for (const std::string options : {"", "&compatibility_mode=1"}) {
    auto listed = (*Backend("/many", options)->PrefixedBucket(Ctx()))->List(Ctx(), "bk/");
    ASSERT_TRUE(listed.ok()) << options << ": " << listed.error().Message();
    for (size_t i = 1; i < listed->size(); ++i) {
      // Repeats are reported by key before the size check, since a level sent again on the next
      // page would otherwise show up only as a wrong count.
      if ((*listed)[i].Key == (*listed)[i - 1].Key) ADD_FAILURE() << options << " repeats " << (*listed)[i].Key << " at " << i;
    }
    ASSERT_EQ(listed->size(), want.size()) << options;
    EXPECT_EQ(*listed, want) << options;
  }
}

// A store whose object is listed but never readable.
class UnreadableStore final : public BlobStore {
 public:
  // The counter belongs to the test, because the bucket takes ownership of the store and the test
  // keeps no handle on it.
  explicit UnreadableStore(int* reads) : reads_(reads) {}
  base::core::Error Read(const base::core::ContextPtr&, const std::string& key, base::core::Writer&) override {
    ++*reads_;
    // Nothing is written to the sink before the error, as with a real missing key.
    return base::core::Make<NotFoundError>("NoSuchKey " + key);
  }
  base::core::Result<bool> Exists(const base::core::ContextPtr&, const std::string& key) override {
    // The store sees full keys, with the bucket's prefix "p/" in front. The bucket's key "gone" is
    // therefore absent, and any other key exists though it cannot be read.
    return key != "p/gone";
  }
  base::core::Error Delete(const base::core::ContextPtr&, const std::string&) override { return {}; }
  base::core::Error Write(const base::core::ContextPtr&, const std::string&, std::string_view) override { return {}; }
  base::core::Result<Page> ListPage(const base::core::ContextPtr&, const std::string&, const std::string&) override {
    // An empty page without a next marker ends the listing at once. Open lists the key's level
    // first to learn the object's length, and with none listed it falls back to the general limit
    // for unlisted objects.
    return Page{};
  }

 private:
  int* reads_;
};

TEST(CloudBucket, ListedButUnreadableObjectsAreRetriedWithGrowingWaits) {
  int reads = 0;
  tests::support::FakeSleep sleep;
  BucketPtr b = NewCloudBucket(std::make_unique<UnreadableStore>(&reads), "p/", sleep.Func());
  base::core::Result<ReadCloserPtr> r = b->Open(Ctx(), "k");
  ASSERT_FALSE(r.ok());
  // When the attempts run out, the last read's error comes back as it is, not the not-found
  // sentinel, because Exists still says that the object is there.
  EXPECT_EQ(r.error().Message(), "NoSuchKey p/k");
  EXPECT_EQ(reads, 15);
  std::vector<long> waits;
  for (auto d : sleep.Pauses()) waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  // Fifteen attempts have fourteen waits between them. The wait doubles from one second, and after
  // 32 the next would be 64, which the one-minute cap cuts to 60. Changing the attempts, the first
  // wait or the cap in the bucket changes this list.
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60, 60, 60, 60, 60, 60}));
  // An object that is not listed either: one attempt, the one not-found error.
  reads = 0;
  EXPECT_TRUE(b->Open(Ctx(), "gone").error().Is(kErrBlobNotFound));
  EXPECT_EQ(reads, 1);
  // An interrupt ends the waiting.
  auto [ctx, cancel] = base::core::WithCancel(base::core::Context::Background());
  reads = 0;
  // The context is cancelled from inside the first pause, that is after one failed read, so a
  // second read would mean that the retry loop ignored the cancellation.
  tests::support::FakeSleep interrupted([&cancel](int) { cancel(); });
  BucketPtr c = NewCloudBucket(std::make_unique<UnreadableStore>(&reads), "p/", interrupted.Func());
  r = c->Open(ctx, "k");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(ctx->Done());
}

// Every request is signed afresh, also those that reuse the connection of
// the one before (the server keeps connections open).
// The signature checker (testdata/sigv4_check.py) with `args`, started in
// `dir`; its port, once it listens, or empty.
std::string StartChecker(const tests::support::TempDir& dir, std::vector<std::string> args,
                         std::optional<tests::support::StartedProgram>& checker) {
  // The interpreter takes the script as its first argument, so the path goes in front of the
  // checker's own arguments.
  args.insert(args.begin(), tests::support::SourceDir() + "/model/backup/repository/testdata/sigv4_check.py");
  // The process is built in the caller's optional so that it outlives this function and the caller
  // can wait for it later.
  checker.emplace("/usr/bin/python3", args, std::vector<std::string>{}, dir.path());
  // Polls up to 200 times at 50 ms, so about ten seconds pass before the checker counts as not
  // started.
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string out = ReadFile(dir / "started.out");
    // The port is taken only once its line is complete; without the newline a half-written number
    // could be read as the port.
    if (out.find('\n') != std::string::npos) return out.substr(0, out.find('\n'));
  }
  return "";
}

// What the checker found of each request, once it answered all.
nlohmann::json CheckerResults(const tests::support::TempDir& dir, tests::support::StartedProgram& checker) {
  // Waits for the checker to finish before parsing. A test that sends fewer requests than it
  // announced in the first argument would leave the checker waiting for the rest.
  tests::support::Finished done = checker.Wait();
  std::string out = done.out.empty() ? ReadFile(dir / "started.out") : done.out;
  // The first line of the output is the port that StartChecker read; the JSON begins after it.
  return nlohmann::json::parse(out.substr(out.find('\n') + 1));
}

TEST(S3Signature, MatchesBotocoreOnOneKeptAliveConnection) {
  tests::support::TempDir dir;
  std::optional<tests::support::StartedProgram> checker;
  const std::string port =
      StartChecker(dir, {"6", "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCY", "eu-central-1"}, checker);
  ASSERT_FALSE(port.empty()) << ReadFile(dir / "started.err");
  S3Client c{"http://127.0.0.1:" + port, "eu-central-1", "my-bkt", false, "AKIDEXAMPLE",
             "wJalrXUtnFEMI/K7MDENG+bPxRfiCY", "session/token==", nullptr};
  BlobStorePtr store = NewS3Store(c);
  // The prefix and the marker hold a space, a slash, a plus, an equals sign and a non-ASCII
  // letter, characters for which the encoding in the signature and in the sent URL can easily
  // differ. The key in the next call does the same for a path.
  EXPECT_TRUE(store->ListPage(Ctx(), "a b/é+x/", "tok=1/2").ok());
  EXPECT_TRUE(*store->Exists(Ctx(), "dir/a b+c~d*e"));
  base::core::StringWriter sink;
  EXPECT_FALSE(store->Read(Ctx(), "k", sink));
  EXPECT_FALSE(store->Write(Ctx(), "w/x", ""));
  EXPECT_FALSE(store->Delete(Ctx(), "w/x"));  // HEAD, then DELETE
  auto results = CheckerResults(dir, *checker);
  // Five calls make six requests, since the deletion asks for the object first. The count has to
  // match the "6" given to the checker.
  ASSERT_EQ(results.size(), 6u) << results.dump();
  std::set<int> ports;
  for (const auto& r : results) {
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_NE(r["signed"].dump().find("x-amz-content-sha256"), std::string::npos) << r.dump();
    EXPECT_NE(r["signed"].dump().find("x-amz-security-token"), std::string::npos) << r.dump();
    ports.insert(r["port"].get<int>());
  }
  // The checker notes the port each request came from, so a single distinct value means that the
  // connection was kept and reused.
  EXPECT_EQ(ports.size(), 1u) << "the requests came on " << ports.size() << " connections: " << results.dump();
}

// With a role ARN, the chain's credentials only ask the security token
// service for the role's, once per backend, and the role's sign the bucket's
// requests (both signatures checked by botocore). A refusal is the bucket's
// error.
TEST(S3Signature, ARoleIsAssumedOnceAndItsCredentialsSignTheRequests) {
  tests::support::TempDir dir;
  std::optional<tests::support::StartedProgram> checker;
  const std::string port = StartChecker(
      dir, {"3", "AKIDCHAIN", "chain/secret", "eu-central-1", "ASIAROLE", "role/secret", "role+token=="}, checker);
  ASSERT_FALSE(port.empty()) << ReadFile(dir / "started.err");
  const std::string endpoint = "http://127.0.0.1:" + port;
  const std::string arn = "arn:aws:iam::123456789012:role/backup ops";
  BackendDeps deps;
  deps.getAWSCreds = [] { return base::core::Result<AWSCreds>(AWSCreds{"AKIDCHAIN", "chain/secret", "", "env"}); };
  // Stands in for the command that reads a variable on the host: it answers with the ARN when
  // asked for AWS_ROLE_ARN and with an empty line for any other name. Running a real echo gives
  // the result the form of a genuine command's.
  deps.exec = [arn](const base::core::ContextPtr& ctx, const std::string&, const std::vector<std::string>& args) {
    return base::proc::NewCommander({base::proc::Execer})(ctx, "/bin/echo", {args.at(0) == "AWS_ROLE_ARN" ? arn : ""});
  };
  // The token service is directed to the same checker as the bucket, so one ordered list of
  // results shows both kinds of request.
  deps.environ = {{"AWS_ENDPOINT_URL_STS", endpoint}};
  auto backend = NewBackend(Ctx(), "s3://bkt/p?region=eu-central-1&endpoint_url=" + endpoint, deps);
  ASSERT_TRUE(backend.ok()) << backend.error().Message();
  // Two buckets from one backend, each asking one question. With the role assumed once that makes
  // three requests; assuming it per bucket would make four.
  for (int i = 0; i < 2; ++i) {
    auto bucket = (*backend)->PrefixedBucket(Ctx());
    ASSERT_TRUE(bucket.ok()) << bucket.error().Message();
    EXPECT_TRUE(*(*bucket)->Exists(Ctx(), "k"));
  }
  auto results = CheckerResults(dir, *checker);
  ASSERT_EQ(results.size(), 3u) << results.dump();
  EXPECT_EQ(results[0]["method"], "POST") << results.dump();
  EXPECT_EQ(results[0]["form"]["Action"], "AssumeRole");
  EXPECT_EQ(results[0]["form"]["RoleArn"], arn);
  EXPECT_EQ(results[0]["key"], "AKIDCHAIN");
  for (const auto& r : results) EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
  // The requests after the first must carry the role's key and session token, not the chain's.
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(results[i]["method"], "HEAD");
    EXPECT_EQ(results[i]["key"], "ASIAROLE");
    EXPECT_EQ(results[i]["token"], "role+token==");
  }

  // A service that refuses: the bucket is not made.
  deps.environ = {{"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:1"}};
  auto refused = NewBackend(Ctx(), "s3://bkt/p?region=eu-central-1&endpoint_url=" + endpoint, deps);
  // Making the backend succeeds even here, because the role is not assumed until a bucket is asked
  // for; the refusal therefore appears in PrefixedBucket.
  ASSERT_TRUE(refused.ok());
  auto none = (*refused)->PrefixedBucket(Ctx());
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().Message().find("cannot assume the role " + arn), std::string::npos)
      << none.error().Message();
}

// Threads share one backend's connections: buckets of it in several
// threads at once each get their answers.
TEST_F(S3, BucketsOfOneBackendWorkSideBySide) {
  BackendPtr backend = Backend("/threads");
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread makes its own bucket. A bucket remembers the levels it has listed and their
      // object sizes without a lock, so the backend may be shared between threads but a bucket may
      // not.
      BucketPtr b = *backend->PrefixedBucket(Ctx());
      for (int i = 0; i < 20; ++i) {
        const std::string key = fmt::format("t{}/o{:02}", t, i);
        // The first Open lists the thread's level and the bucket keeps that result, so objects
        // touched later are missing from it. They still open, under the general limit for unlisted
        // objects.
        if (b->Touch(Ctx(), key) || !*b->Exists(Ctx(), key) || !b->Open(Ctx(), key).ok()) ++failures;
      }
      auto listed = b->List(Ctx(), fmt::format("t{}/", t));
      // Each thread writes under its own level, so exactly its 20 objects are expected, whatever
      // the other threads have written by then.
      if (!listed.ok() || listed->size() != 20) ++failures;
    });
  }
  // The threads use the backend and the counter by reference, so they must be joined before the
  // count is read and before either goes out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

class Azure : public ::testing::Test {
 protected:
  // A key of this run, never the emulator's published one.
  static constexpr const char* kKey = "c2VjcmV0LWtleS1vZi10aGlzLXJ1bi0xMjM0NTY3OA==";
  static void SetUpTestSuite() { server_ = new tests::support::Azurite("127.0.0.1", "acct1", kKey, {"cont"}); }
  static void TearDownTestSuite() { delete server_; }
  void SetUp() override {
    ASSERT_EQ(server_->error(), "");
  }
  // The key is a parameter so that a test can pass a malformed one. Account, key and endpoint go
  // in through the backend's own environment map, not the process environment.
  static BackendPtr Backend(const std::string& path, const std::string& key) {
    BackendDeps deps;
    deps.environ = {{"AZURE_STORAGE_ACCOUNT", "acct1"}, {"AZURE_STORAGE_KEY", key},
                    {"TRASKEL_AZURE_BLOB_ENDPOINT", server_->Endpoint()}};
    auto b = NewBackend(Ctx(), "azure://cont" + path, deps);
    EXPECT_TRUE(b.ok()) << b.error().Message();
    return *b;
  }

  static tests::support::Azurite* server_;
};
tests::support::Azurite* Azure::server_ = nullptr;

TEST_F(Azure, BucketContract) { CheckBucketContract(*Backend("/contract/", kKey)); }

// The emulator checks Shared Key signatures: a wrong key is refused, and
// the refusal names what to check; a container that is not there is no
// empty repository.
TEST_F(Azure, AWrongKeyOrAMissingContainerIsNamed) {
  struct Case {
    std::string name, url, key, error;
  };
  // Each case gets one thing wrong and keeps the rest valid, so the message can be tied to that
  // cause. The texts are compared whole, so rewording an error means changing it here too.
  const Case cases[] = {
      {"a wrong key", "azure://cont/p", "d3Jvbmcta2V5LW9mLXRoaXMtcnVuLTEyMzQ1Njc4OQ==",
       "Azure LIST p/: 403 AuthorizationFailure: the store refuses the account or its key; check "
       "AZURE_STORAGE_ACCOUNT and AZURE_STORAGE_KEY"},
      {"a missing container", "azure://nocont/p", kKey,
       "Azure LIST p/: 404 ContainerNotFound: the container \"nocont\" is not there; check the container of the "
       "repository URL and the account's endpoint (TRASKEL_AZURE_BLOB_ENDPOINT, if set)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackendDeps deps;
    deps.environ = {{"AZURE_STORAGE_ACCOUNT", "acct1"},
                    {"AZURE_STORAGE_KEY", c.key},
                    {"TRASKEL_AZURE_BLOB_ENDPOINT", server_->Endpoint()}};
    auto backend = NewBackend(Ctx(), c.url, deps);
    // Neither mistake shows while the backend and the bucket are made; the first request, the
    // listing below, is what brings the refusal.
    ASSERT_TRUE(backend.ok()) << backend.error().Message();
    BucketPtr b = *(*backend)->PrefixedBucket(Ctx());
    auto listed = b->List(Ctx(), "");
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().Message(), c.error);
  }
  auto bad = Backend("/p", "not base64!")->PrefixedBucket(Ctx());
  // A key that cannot be decoded fails earlier than a wrong one: no bucket is made, so there is
  // nothing to list with.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "failed to create a prefixed bucked: failed to create credentials object: the account key is not base64");
}

}  // namespace
}  // namespace traskel::model::backup::repository
