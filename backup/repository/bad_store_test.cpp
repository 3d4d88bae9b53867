// The repository against an S3 store on loopback that misbehaves: answers
// nested without end, answers larger than any listing, a continuation
// marker given twice, every key said to exist. Each command ends, with an
// error that says why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "backup/repository/backend.h"
#include "backup/repository/repository.h"
#include "io/noop.h"
#include "tests/support/https_double.h"

namespace backup::repository {
namespace {

using ::testing::HasSubstr;
using Reply = testsupport::HttpsDouble::Reply;
using Request = testsupport::HttpsDouble::Request;

// One context serves every test, built at first use and kept for the life of the process, so the
// returned reference stays valid. No test cancels it: a command has to end by its own bounds.
const util::ContextPtr& BadStoreCtx() {
  static const util::ContextPtr ctx = util::Context::Background();
  return ctx;
}

// Wraps the given elements in a bucket listing. With nothing inside it is a complete, empty
// listing, since no truncation mark is set.
std::string Listing(const std::string& inside) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult>" + inside + "</ListBucketResult>";
}

// Keys("pfx/k", 2) names pfx/k0 and pfx/k1. Keep n at 10 or less: pfx/k10 sorts before pfx/k2, and
// the bucket's List drops keys that do not ascend.
std::string Keys(const std::string& prefix, int n) {
  std::string keys;
  for (int i = 0; i < n; ++i) keys += "<Contents><Key>" + prefix + std::to_string(i) + "</Key></Contents>";
  return keys;
}

// Object reads are GET requests as well; only the query parameter of S3's ListObjectsV2 tells a
// listing from them.
bool IsListing(const Request& r) { return r.method == "GET" && r.target.find("list-type=2") != std::string::npos; }

class BadStore : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a server that never started.
  void SetUp() override { ASSERT_EQ(server_.Start(), ""); }

  // Call this only once the server runs, as its URL becomes the endpoint. The pfx in the address
  // is why keys reach the store as pfx/..., while the repository's own messages leave it out.
  BackendPtr Backend() {
    BackendDeps deps;
    deps.getAWSCreds = [] { return util::Result<AWSCreds>(AWSCreds{"KEY", "SECRET", "", "env"}); };
    auto b = NewBackend(BadStoreCtx(), "s3://bkt/pfx?region=us-east-1&endpoint_url=" + server_.URL(""), deps);
    EXPECT_TRUE(b.ok()) << b.error().Message();
    return *b;
  }

  // Counts requests recorded since the last ClearRequests. An empty `holding` is found in every
  // path, so then the method alone decides.
  size_t Count(const std::string& method, const std::string& holding = "") {
    size_t n = 0;
    for (const Request& r : server_.Requests()) {
      if (r.method == method && r.path.find(holding) != std::string::npos) ++n;
    }
    return n;
  }

  // Only the partition count varies. The checksum "0" is one that the bodies served here do not
  // produce, so a full validation that runs to its end reports a mismatch.
  static Backup Record(int64_t partitions) {
    Backup b;
    b.BackupPath = "bkt/pfx/b1/";
    b.DatabaseName = "db1";
    b.ClusterID = "c1";
    b.NumPartitions = partitions;
    b.Checksum = "0";
    return b;
  }

  testsupport::HttpsDouble server_{testsupport::CertFiles{}};
};

TEST_F(BadStore, ListingsThatWouldNeverEndOrCostMemoryWithoutBoundFail) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  // Every element is closed again, so the document is well formed and only its depth can be
  // refused.
  std::string nested;
  for (int i = 0; i < 5000; ++i) nested += "<a>";
  for (int i = 0; i < 5000; ++i) nested += "</a>";
  // The second body holds 9 MiB of filler against a limit of 8 MiB. The third is sent for every
  // page, so its marker "same" comes back with the second one.
  const Case cases[] = {
      {"elements nested without end", Listing(nested), "elements nested deeper than 32"},
      {"an answer larger than any listing", Listing(Keys("pfx/k", 10) + "<Owner>" + std::string(9 << 20, 'o') + "</Owner>"),
       "the store's answer is larger than 8 MiB"},
      {"a continuation marker given twice",
       Listing(Keys("pfx/k", 2) + "<IsTruncated>true</IsTruncated><NextContinuationToken>same</NextContinuationToken>"),
       "the store gave the continuation marker \"same\" a second time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    // Declared inside the loop, so each case counts from zero.
    std::atomic<int> listings = 0;
    server_.Answer([&](const Request& r) -> std::optional<Reply> {
      if (!IsListing(r)) return std::nullopt;
      // A listing that goes on is cut short here, so that a client without
      // a bound stops too.
      if (++listings > 50) return Reply{.body = Listing("")};
      return Reply{.body = c.body, .content_type = "application/xml"};
    });
    auto bucket = Backend()->PrefixedBucket(BadStoreCtx());
    ASSERT_TRUE(bucket.ok()) << bucket.error().Message();
    auto listed = (*bucket)->List(BadStoreCtx(), "");
    (*bucket)->Close().Ignore();
    if (listed.ok()) {
      ADD_FAILURE() << "listed " << listed->size() << " entries";
      continue;
    }
    EXPECT_THAT(listed.error().Message(), HasSubstr(c.want));
    // The repeated marker takes two requests to notice: the first answer introduces it, the second
    // repeats it.
    EXPECT_LE(listings.load(), 2);
  }
}

// A store that says every key exists, and lists three objects in the
// backup's level: deletion and the full validation ask about no more
// objects than the level lists.
TEST_F(BadStore, EveryKeySaidToExistBoundsDeletionAndValidationByTheListing) {
  // Counts deletions, reads and existence checks of column objects alike, whatever the method.
  std::atomic<int> asked = 0;
  server_.Answer([&](const Request& r) -> std::optional<Reply> {
    if (IsListing(r)) {
      // Every listing holds the same three keys, ending in _columns0 to _columns2, so the level's
      // length is 3 whichever prefix is asked for.
      return Reply{.body = Listing(Keys("pfx/b1/db1.backup/db1_0_columns", 3)), .content_type = "application/xml"};
    }
    // An unbounded loop is cut short here.
    if (r.path.find("_columns") != std::string::npos && ++asked > 1000) return Reply{.status = 404};
    if (r.method == "DELETE") return Reply{.status = 204};
    return Reply{.body = "x"};
  });
  Repository repo(Backend(), std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
  io::NoOp io;

  server_.ClearRequests();
  // An Error is true when it holds a failure, so EXPECT_FALSE means the deletion succeeded.
  EXPECT_FALSE(repo.Delete(BadStoreCtx(), io, Record(2)));
  // Delete tries as many column keys per partition as the level has entries: 2 partitions times 3
  // entries is 6.
  EXPECT_LE(Count("DELETE", "_columns"), 6u);

  // Validation gets its own allowance of 1000 requests, apart from what deletion used.
  asked = 0;
  server_.ClearRequests();
  util::Error validated = repo.Validate(BadStoreCtx(), {Record(2), true});
  ASSERT_TRUE(validated);
  // Getting as far as comparing checksums shows that the walk over the objects came to an end.
  EXPECT_EQ(validated.Message(), "checksums don't match");
  EXPECT_LE(Count("GET", "_columns"), 6u);
}

// A store that refuses to delete one object of a full backup: the others
// go, the backup's metadata and its catalogue entry stay (it is still
// listed), and once the store deletes again the next deletion finishes it,
// the metadata last.
TEST_F(BadStore, AnObjectThatWillNotGoKeepsTheBackupForTheNextDeletion) {
  // Matched with ends_with, so longer keys that merely begin with db1_1 are still deleted.
  const std::string stuck = "/pfx/b1/db1.backup/db1_1";
  std::atomic<bool> refusing = true;
  server_.Answer([&](const Request& r) -> std::optional<Reply> {
    // An empty level makes the column series zero long, which leaves only the fixed keys of each
    // partition to delete.
    if (IsListing(r)) return Reply{.body = Listing(""), .content_type = "application/xml"};
    if (r.method == "DELETE" && refusing && r.path.ends_with(stuck)) {
      return Reply{.status = 403, .body = "AccessDenied"};
    }
    if (r.method == "DELETE") return Reply{.status = 204};
    return Reply{.body = "x"};
  });
  auto cache = std::make_shared<BackupCache>();
  Repository repo(Backend(), cache, std::make_shared<IncrementalBackupCache>());
  // Seeded so that the test can see whether Delete drops the catalogue entry or leaves it.
  cache->Add(repo.ID(), {Record(2)});
  io::NoOp io;
  // Lists attempted deletions in the order they arrived, refused ones included, each cut to start
  // at /pfx/.
  auto deleted = [&] {
    std::vector<std::string> paths;
    for (const Request& r : server_.Requests()) {
      if (r.method == "DELETE") paths.push_back(r.path.substr(r.path.find("/pfx/")));
    }
    return paths;
  };

  util::Error failed = repo.Delete(BadStoreCtx(), io, Record(2));
  ASSERT_TRUE(failed);
  EXPECT_THAT(failed.Message(),
              ::testing::StartsWith("Failed to delete the following blobs:\n  · b1/db1.backup/db1_1 (error: "));
  // Delete returns the recorded failures before it reaches BACKUP_COMPLETE, yet db1_0, which has
  // nothing to do with the refusal, is gone.
  EXPECT_THAT(deleted(), ::testing::AllOf(::testing::Contains("/pfx/b1/db1.backup/db1_0"),
                                          ::testing::Not(::testing::Contains("/pfx/b1/db1.backup/BACKUP_COMPLETE"))));
  EXPECT_TRUE(cache->Removed.empty());
  EXPECT_TRUE(cache->Get(repo.ID(), "b1").ok());

  refusing = false;
  // Without this the first run's deletions would count towards the checks below.
  server_.ClearRequests();
  EXPECT_FALSE(repo.Delete(BadStoreCtx(), io, Record(2)));
  ASSERT_FALSE(deleted().empty());
  EXPECT_EQ(deleted().back(), "/pfx/b1/db1.backup/BACKUP_COMPLETE");
  EXPECT_THAT(deleted(), ::testing::Contains(stuck));
  EXPECT_EQ(cache->Removed.size(), 1u);
}

TEST_F(BadStore, AbsurdPartitionCountsAreRefusedByName) {
  Repository repo(Backend(), std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
  io::NoOp io;
  // One value lies below zero, the other just past the largest count allowed.
  for (int64_t partitions : {int64_t{-1}, kMaxPartitions + 1}) {
    SCOPED_TRACE(partitions);
    server_.ClearRequests();
    // All three calls run while the list is built, before the loop body, so a failed ASSERT does
    // not skip any of them.
    for (util::Error err : {repo.Validate(BadStoreCtx(), {Record(partitions), false}),
                            repo.Validate(BadStoreCtx(), {Record(partitions), true}),
                            repo.Delete(BadStoreCtx(), io, Record(partitions))}) {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), HasSubstr("invalid partition count " + std::to_string(partitions) +
                                           " (\"Num_Partitions\")"));
    }
    // The refusal has to come before the store is asked anything, listings included.
    EXPECT_EQ(server_.Requests().size(), 0u);
  }
}

}  // namespace
}  // namespace backup::repository
