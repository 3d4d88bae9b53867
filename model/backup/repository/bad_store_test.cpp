// The repository against an S3 store on loopback that misbehaves: answers
// nested without end, answers larger than any listing, a continuation
// marker given twice, every key said to exist. Each command ends, with an
// error that says why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/io/noop.h"
#include "base/net/xml.h"
#include "base/proc/cmd.h"
#include "base/proc/exec.h"
#include "model/backup/repository/backend.h"
#include "model/backup/repository/repository.h"
#include "tests/support/https_double.h"

namespace traskel::model::backup::repository {
namespace {

using ::testing::HasSubstr;
using Reply = tests::support::HttpsDouble::Reply;
using Request = tests::support::HttpsDouble::Request;

const base::core::ContextPtr& BadStoreCtx() {
  static const base::core::ContextPtr ctx = base::core::Context::Background();
  return ctx;
}

std::string Listing(const std::string& inside) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult>" + inside + "</ListBucketResult>";
}

std::string Keys(const std::string& prefix, int n) {
  std::string keys;
  for (int i = 0; i < n; ++i) keys += "<Contents><Key>" + prefix + std::to_string(i) + "</Key></Contents>";
  return keys;
}

bool IsListing(const Request& r) { return r.method == "GET" && r.target.find("list-type=2") != std::string::npos; }

class BadStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(server_.Start(), ""); }

  BackendPtr Backend(http::Limits limits = {}) {
    BackendDeps deps;
    deps.storeLimits = limits;
    deps.getAWSCreds = [] { return base::core::Result<AWSCreds>(AWSCreds{"KEY", "SECRET", "", "env"}); };
    auto b = NewBackend(BadStoreCtx(), "s3://bkt/pfx?region=us-east-1&endpoint_url=" + server_.URL(""), deps);
    EXPECT_TRUE(b.ok()) << b.error().Message();
    return *b;
  }

  size_t Count(const std::string& method, const std::string& holding = "") {
    size_t n = 0;
    for (const Request& r : server_.Requests()) {
      if (r.method == method && r.path.find(holding) != std::string::npos) ++n;
    }
    return n;
  }

  static Backup Record(int64_t partitions) {
    Backup b;
    b.BackupPath = "bkt/pfx/b1/";
    b.DatabaseName = "db1";
    b.ClusterID = "c1";
    b.NumPartitions = partitions;
    b.Checksum = "0";
    return b;
  }

  tests::support::HttpsDouble server_{tests::support::CertFiles{}};
};

TEST_F(BadStore, ListingsThatWouldNeverEndOrCostMemoryWithoutBoundFail) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  std::string nested;
  for (int i = 0; i < 5000; ++i) nested += "<a>";
  for (int i = 0; i < 5000; ++i) nested += "</a>";
  const Case cases[] = {
      {"elements nested without end", Listing(nested), "elements nested deeper than 32"},
      {"a web page in place of a listing",
       "<!DOCTYPE html>\n<html><head><title>Welcome</title></head><body><p>It works.</p></body></html>",
       "its root element is <html>, not <ListBucketResult>"},
      {"another document", "<?xml version=\"1.0\"?><Error><Code>Nope</Code></Error>",
       "its root element is <Error>, not <ListBucketResult>"},
      {"an answer larger than any listing",
       Listing(Keys("pfx/k", 10) + "<Owner>" + std::string(9 << 20, 'o') + "</Owner>"),
       "the store's answer is larger than 8 MiB"},
      {"a continuation marker given twice",
       Listing(Keys("pfx/k", 2) + "<IsTruncated>true</IsTruncated><NextContinuationToken>same</NextContinuationToken>"),
       "the store gave the continuation marker \"same\" a second time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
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
    EXPECT_LE(listings.load(), 2);
  }
}

// A store that hands out a fresh continuation marker on every page, with
// pages empty or full: the listing ends at a bound of pages or of entries.
TEST_F(BadStore, FreshMarkersWithoutEndStopAtABound) {
  struct Case {
    std::string name;
    int keys_per_page;
    std::string want;
    int most_requests;
  };
  const Case cases[] = {
      {"empty pages", 0, "the store is still listing after 10000 pages", 10000},
      {"full pages", 1000, "the store lists more than 1000000 entries", 1001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> listings = 0;
    server_.Answer([&](const Request& r) -> std::optional<Reply> {
      if (!IsListing(r)) return std::nullopt;
      const int n = ++listings;
      // A listing that goes on is cut short here, so that a client without
      // a bound stops too.
      if (n > 30000) return Reply{.body = Listing("")};
      std::string keys;
      for (int i = 0; i < c.keys_per_page; ++i) {
        keys += "<Contents><Key>pfx/k" + std::to_string(10'000'000 + n * 1000 + i) + "</Key></Contents>";
      }
      return Reply{.body = Listing(keys + "<IsTruncated>true</IsTruncated><NextContinuationToken>t" +
                                   std::to_string(n) + "</NextContinuationToken>"),
                   .content_type = "application/xml"};
    });
    auto bucket = Backend()->PrefixedBucket(BadStoreCtx());
    ASSERT_TRUE(bucket.ok()) << bucket.error().Message();
    auto listed = (*bucket)->List(BadStoreCtx(), "");
    (*bucket)->Close().Ignore();
    ASSERT_FALSE(listed.ok()) << "listed " << listed->size() << " entries in " << listings << " requests";
    EXPECT_THAT(listed.error().Message(), HasSubstr(c.want));
    EXPECT_LE(listings.load(), c.most_requests);
    std::cout << c.name << ": " << listings << " requests\n";
  }
}

// A store that hands out fresh markers slowly, each page in time for its
// request's bound: the listing ends at its own time bound, whether the bound
// passes between two pages or while one is on its way.
TEST_F(BadStore, FreshMarkersHandedOutSlowlyStopAtTheListingsTime) {
  using namespace std::chrono_literals;
  std::atomic<int> listings = 0;
  server_.Answer([&](const Request& r) -> std::optional<Reply> {
    if (!IsListing(r)) return std::nullopt;
    const int n = ++listings;
    if (n > 200) return Reply{.body = Listing("")};
    return Reply{.body = Listing("<IsTruncated>true</IsTruncated><NextContinuationToken>t" + std::to_string(n) +
                                 "</NextContinuationToken>"),
                 .content_type = "application/xml",
                 .delay = 300ms};
  });
  auto bucket = Backend(http::Limits{.ListTime = 2s})->PrefixedBucket(BadStoreCtx());
  ASSERT_TRUE(bucket.ok()) << bucket.error().Message();
  auto listed = (*bucket)->List(BadStoreCtx(), "");
  (*bucket)->Close().Ignore();
  ASSERT_FALSE(listed.ok()) << "listed " << listed->size() << " entries in " << listings << " requests";
  EXPECT_THAT(listed.error().Message(), ::testing::MatchesRegex("listing \"pfx/\": the store is still listing after 2s "
                                                                "\\([0-9]+ pages\\), more than any repository needs"));
  // 2s of pages of 300ms each: the listing's own time ended it, not the
  // 200 pages the store would hand out.
  EXPECT_LE(listings.load(), 8);
}

// The backup metadata is read no further than its bound: an answer of
// twice the bound that then neither ends nor goes on is refused at once,
// which only the reader's own bound can do.
TEST_F(BadStore, MetadataIsFetchedNoFurtherThanItsBound) {
  server_.Answer([&](const Request& r) -> std::optional<Reply> {
    if (r.method != "GET" || !r.path.ends_with("/BACKUP_COMPLETE")) return std::nullopt;
    return Reply{.body = std::string(1 << 20, ' '), .repeat = 2, .hold = true};
  });
  auto bucket = Backend()->PrefixedBucket(BadStoreCtx());
  ASSERT_TRUE(bucket.ok()) << bucket.error().Message();
  base::core::Result<Backup> read = readBackup(BadStoreCtx(), **bucket, "b1/db1.backup/BACKUP_COMPLETE");
  (*bucket)->Close().Ignore();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Message(), "Backup metadata file at \"b1/db1.backup/BACKUP_COMPLETE\" is way too large");
}

// A store that trickles every answer with a body (2 bytes a second): list,
// metadata read (as restore does), full validation and deletion each give
// up once the request outlasts its bound. The context's deadline is only
// the test's own bound.
TEST_F(BadStore, TricklingAnswersAreGivenUp) {
  using std::chrono_literals::operator""ms;
  server_.Answer([&](const Request& r) -> std::optional<Reply> {
    if (r.method == "HEAD") return Reply{};
    if (r.method == "DELETE") return Reply{.status = 204};
    std::string body = IsListing(r) ? Listing(Keys("pfx/b1/db1.backup/db1_0_columns", 3)) : std::string(4096, 'x');
    return Reply{.body = body, .content_type = "application/xml", .pause = 1000ms, .piece = 2};
  });
  BackendPtr backend = Backend({.Base = 500ms, .MinRate = 64 << 10});
  Repository repo(backend, std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
  base::io::NoOp io;
  auto [ctx, cancel] = base::core::WithTimeout(BadStoreCtx(), std::chrono::seconds(30));
  auto bucket = backend->PrefixedBucket(ctx);
  ASSERT_TRUE(bucket.ok()) << bucket.error().Message();
  struct Case {
    std::string name;
    base::core::Error err;
  };
  const Case cases[] = {
      {"list", (*bucket)->List(ctx, "").error()},
      {"metadata", readBackup(ctx, **bucket, "b1/db1.backup/BACKUP_COMPLETE").error()},
      {"full validation", repo.Validate(ctx, {Record(2), true})},
      {"deletion", repo.Delete(ctx, io, Record(2))},
  };
  (*bucket)->Close().Ignore();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.err);
    EXPECT_THAT(c.err.Message(), HasSubstr("the answer came slower than 65536 bytes a second ("));
  }
  EXPECT_FALSE(ctx->Done());
  cancel();
}

// A store that stops answering in the middle of a deletion of a backup of
// eight partitions (it holds every request from the eighth on, one of the
// first partition's, without a word): the deletion ends at the first
// request that times out, naming what stays, and asks nothing more, however
// many keys were still to go.
TEST_F(BadStore, ADeletionEndsAtTheFirstRequestThatTimesOut) {
  using std::chrono_literals::operator""ms;
  std::atomic<int> asked = 0;
  server_.Answer([&](const Request& r) -> std::optional<Reply> {
    if (++asked > 7) return Reply{.delay = 60000ms};
    if (IsListing(r)) return Reply{.body = Listing(""), .content_type = "application/xml"};
    if (r.method == "DELETE") return Reply{.status = 204};
    return Reply{};
  });
  // The first seven answers have time to spare on a loaded machine; the
  // eighth never comes before the test ends.
  BackendPtr backend = Backend({.Base = 2000ms, .MinRate = 64 << 10});
  Repository repo(backend, std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
  base::io::NoOp io;
  server_.ClearRequests();
  base::core::Error err = repo.Delete(BadStoreCtx(), io, Record(8));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("the store stopped answering (HEAD "));
  EXPECT_EQ(server_.Requests().size(), 8u) << err.Message();
}

// An object's answer goes no further than the store's listing says the
// object is: one that announces more, or has more to send, is refused by
// name (2 MiB and then neither an end nor more: only the reader's own bound
// refuses it at once); one that goes on past its own announced length is
// refused, and its connection closed, so that the next request gets an
// answer of its own.
TEST_F(BadStore, ObjectsAreReadNoFurtherThanTheirListing) {
  const std::string object = "pfx/b1/db1.backup/db1";
  const std::string zeros(1 << 20, '\0');
  struct Case {
    std::string name;
    Reply reply;
    std::string error;
    // Or, where the bytes past the length came within the body's last read
    // and none waits on the connection after it: the answer read is the 16
    // bytes announced, and the object's checksum judges them.
    std::string or_error = "";
  };
  const std::string past_listing =
      "the object \"" + object + "\" goes on past the 16 bytes that the store lists for it";
  const Case cases[] = {
      {"announces 100 GiB", Reply{.body = zeros, .repeat = 2, .announced = uint64_t{100} << 30, .hold = true},
       past_listing},
      {"sends without a length", Reply{.body = zeros, .repeat = 2, .hold = true}, past_listing},
      {"goes on past its own length", Reply{.body = std::string(16, 'r') + zeros, .announced = 16},
       "GET " + server_.URL("/bkt/" + object) + ": the answer goes on past the length it announced",
       "checksums don't match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Answer([&](const Request& r) -> std::optional<Reply> {
      if (IsListing(r)) {
        return Reply{.body = Listing("<Contents><Key>" + object + "</Key><Size>16</Size></Contents>"),
                     .content_type = "application/xml"};
      }
      if (r.method == "HEAD") return Reply{};
      if (r.path == "/bkt/" + object) return c.reply;
      return std::nullopt;
    });
    BackendPtr backend = Backend();
    Repository repo(backend, std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
    base::core::Error validated = repo.Validate(BadStoreCtx(), {Record(0), true});
    ASSERT_TRUE(validated);
    if (c.or_error.empty() || validated.Message() != c.or_error) EXPECT_EQ(validated.Message(), c.error);
    // The next request on the backend's connections: the store's own answer.
    auto bucket = backend->PrefixedBucket(BadStoreCtx());
    ASSERT_TRUE(bucket.ok());
    auto listed = (*bucket)->List(BadStoreCtx(), "b1/db1.backup/");
    EXPECT_TRUE(listed.ok()) << listed.error().Message();
  }
}

// The same bound on an Azure container, by the length its listing gives.
TEST_F(BadStore, AzureObjectsAreReadNoFurtherThanTheirListing) {
  const std::string blob = "pfx/b1/db1.backup/db1";
  server_.Answer([&](const Request& r) -> std::optional<Reply> {
    if (r.method == "GET" && r.target.find("comp=list") != std::string::npos) {
      return Reply{.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults><Blobs><Blob><Name>" + blob +
                           "</Name><Properties><Content-Length>16</Content-Length></Properties></Blob></Blobs>"
                           "<NextMarker/></EnumerationResults>",
                   .content_type = "application/xml"};
    }
    if (r.method == "HEAD") return Reply{};
    if (r.path == "/acct1/cont/" + blob) return Reply{.body = std::string(1 << 20, '\0'), .repeat = 2, .hold = true};
    return std::nullopt;
  });
  BackendDeps deps;
  deps.environ = {{"AZURE_STORAGE_ACCOUNT", "acct1"},
                  {"AZURE_STORAGE_KEY", "c2VjcmV0LWtleS1vZi10aGlzLXJ1bi0xMjM0NTY3OA=="},
                  {"TRASKEL_AZURE_BLOB_ENDPOINT", server_.URL("/acct1")}};
  auto backend = NewBackend(BadStoreCtx(), "azure://cont/pfx", deps);
  ASSERT_TRUE(backend.ok()) << backend.error().Message();
  Repository repo(*backend, std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
  base::core::Error validated = repo.Validate(BadStoreCtx(), {Record(0), true});
  ASSERT_TRUE(validated);
  EXPECT_EQ(validated.Message(), "the object \"" + blob + "\" goes on past the 16 bytes that the store lists for it");
}

// An interrupt ends a read of an object that the store lists as huge and
// sends without end.
TEST_F(BadStore, AnInterruptEndsTheReadOfAHugeObject) {
  const std::string object = "pfx/b1/db1.backup/db1";
  server_.Answer([&](const Request& r) -> std::optional<Reply> {
    if (IsListing(r)) {
      return Reply{.body = Listing("<Contents><Key>" + object + "</Key><Size>1099511627776</Size></Contents>"),
                   .content_type = "application/xml"};
    }
    if (r.method == "HEAD") return Reply{};
    if (r.path == "/bkt/" + object) return Reply{.body = std::string(1 << 20, '\0'), .repeat = 1 << 20};
    return std::nullopt;
  });
  Repository repo(Backend(), std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
  auto [ctx, cancel] = base::core::WithCancel(BadStoreCtx());
  std::thread interrupt([&cancel = cancel, this] {
    // Once the object is on its way.
    for (int i = 0; i < 3000 && server_.RepeatedBytesSent() < (size_t{8} << 20); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  base::core::Error validated = repo.Validate(ctx, {Record(0), true});
  interrupt.join();
  ASSERT_TRUE(validated);
  EXPECT_TRUE(validated.Is(base::core::ErrCanceled)) << validated.Message();
}

// A blob list is read no further than its bound, however long the store
// says it is: 17 MiB and then neither an end nor more is refused at once,
// which only the reader's own bound can do.
TEST_F(BadStore, ABlobListIsReadNoFurtherThanItsBound) {
  server_.Answer([&](const Request& r) -> std::optional<Reply> {
    if (IsListing(r)) return Reply{.body = Listing(""), .content_type = "application/xml"};
    if (r.method == "HEAD") return Reply{};
    if (r.path.ends_with("/list1")) return Reply{.body = std::string(1 << 20, '\0'), .repeat = 17, .hold = true};
    return std::nullopt;
  });
  Repository repo(Backend(), std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
  Backup v = Record(0);
  v.IncrBackupID = "1";
  v.DatabaseID = "d1";
  base::core::Error validated = repo.ValidateIncremental(BadStoreCtx(), v);
  ASSERT_TRUE(validated);
  // The store's doing, not the backup's: the backup could not be checked.
  EXPECT_EQ(validated.Message(),
            "the blob list \"b1/db1.incr_backup/db1/list1\" goes on past 16 MiB (1048576 blobs), more than any "
            "backup lists");
  EXPECT_EQ(validated.As<BackupFaultError>(), nullptr);
}

// A store that says every key exists, and lists three objects in the
// backup's level: deletion and the full validation ask about no more
// objects than the level lists.
TEST_F(BadStore, EveryKeySaidToExistBoundsDeletionAndValidationByTheListing) {
  std::atomic<int> asked = 0;
  server_.Answer([&](const Request& r) -> std::optional<Reply> {
    if (IsListing(r)) {
      return Reply{.body = Listing(Keys("pfx/b1/db1.backup/db1_0_columns", 3)), .content_type = "application/xml"};
    }
    // An unbounded loop is cut short here.
    if (r.path.find("_columns") != std::string::npos && ++asked > 1000) return Reply{.status = 404};
    if (r.method == "DELETE") return Reply{.status = 204};
    return Reply{.body = "x"};
  });
  Repository repo(Backend(), std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
  base::io::NoOp io;

  server_.ClearRequests();
  EXPECT_FALSE(repo.Delete(BadStoreCtx(), io, Record(2)));
  EXPECT_LE(Count("DELETE", "_columns"), 6u);

  asked = 0;
  server_.ClearRequests();
  base::core::Error validated = repo.Validate(BadStoreCtx(), {Record(2), true});
  ASSERT_TRUE(validated);
  EXPECT_EQ(validated.Message(), "checksums don't match");
  EXPECT_LE(Count("GET", "_columns"), 6u);
}

// A store that refuses to delete one object of a full backup: the others
// go, the backup's metadata and its catalogue entry stay (it is still
// listed), and once the store deletes again the next deletion finishes it,
// the metadata last.
TEST_F(BadStore, AnObjectThatWillNotGoKeepsTheBackupForTheNextDeletion) {
  const std::string stuck = "/pfx/b1/db1.backup/db1_1";
  std::atomic<bool> refusing = true;
  server_.Answer([&](const Request& r) -> std::optional<Reply> {
    if (IsListing(r)) return Reply{.body = Listing(""), .content_type = "application/xml"};
    if (r.method == "DELETE" && refusing && r.path.ends_with(stuck)) {
      return Reply{.status = 403, .body = "AccessDenied"};
    }
    if (r.method == "DELETE") return Reply{.status = 204};
    return Reply{.body = "x"};
  });
  auto cache = std::make_shared<BackupCache>();
  Repository repo(Backend(), cache, std::make_shared<IncrementalBackupCache>());
  cache->Add(repo.ID(), {Record(2)});
  base::io::NoOp io;
  auto deleted = [&] {
    std::vector<std::string> paths;
    for (const Request& r : server_.Requests()) {
      if (r.method == "DELETE") paths.push_back(r.path.substr(r.path.find("/pfx/")));
    }
    return paths;
  };

  base::core::Error failed = repo.Delete(BadStoreCtx(), io, Record(2));
  ASSERT_TRUE(failed);
  EXPECT_THAT(failed.Message(),
              ::testing::StartsWith("Failed to delete the following blobs:\n  · b1/db1.backup/db1_1 (error: "));
  EXPECT_THAT(deleted(), ::testing::AllOf(::testing::Contains("/pfx/b1/db1.backup/db1_0"),
                                          ::testing::Not(::testing::Contains("/pfx/b1/db1.backup/BACKUP_COMPLETE"))));
  EXPECT_TRUE(cache->Removed.empty());
  EXPECT_TRUE(cache->Get(repo.ID(), "b1").ok());

  refusing = false;
  server_.ClearRequests();
  EXPECT_FALSE(repo.Delete(BadStoreCtx(), io, Record(2)));
  ASSERT_FALSE(deleted().empty());
  EXPECT_EQ(deleted().back(), "/pfx/b1/db1.backup/BACKUP_COMPLETE");
  EXPECT_THAT(deleted(), ::testing::Contains(stuck));
  EXPECT_EQ(cache->Removed.size(), 1u);
}

// A store that fails the existence test of an object that is there, once
// (S3 and Azure alike): that object is a failure of the deletion, never
// "absent", so the backup's metadata and its catalogue entry stay; the
// next deletion removes the object and finishes, the metadata last.
TEST_F(BadStore, AFailedExistenceTestOfAnObjectThatIsThereFailsTheDeletion) {
  const std::string stuck = "/b1/db1.backup/db1_1";
  struct Kind {
    std::string name;
    std::function<BackendPtr()> backend;
    std::string listing;  // an empty listing as the store words it
    int deleted;          // the status of a deletion
  };
  const std::string key = "a2V5LW9mLWEtc3RvcmUtdGhhdC1mYWlscy0wMTIzNDU=";
  const std::vector<Kind> kinds = {
      {"s3", [&] { return Backend(); }, Listing(""), 204},
      {"azure",
       [&] {
         BackendDeps deps;
         deps.environ = {{"AZURE_STORAGE_ACCOUNT", "acct1"},
                         {"AZURE_STORAGE_KEY", key},
                         {"TRASKEL_AZURE_BLOB_ENDPOINT", server_.URL("/acct1")}};
         auto b = NewBackend(BadStoreCtx(), "azure://cont/pfx", deps);
         EXPECT_TRUE(b.ok()) << b.error().Message();
         return *b;
       },
       "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults><Blobs></Blobs><NextMarker/>"
       "</EnumerationResults>",
       202},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::atomic<int> failing = 1;
    server_.Answer([&](const Request& r) -> std::optional<Reply> {
      if (r.method == "GET") return Reply{.body = kind.listing, .content_type = "application/xml"};
      if (r.method == "DELETE") return Reply{.status = kind.deleted};
      // Every object but the columnstore ones is there.
      if (r.path.find("_columns") != std::string::npos) return Reply{.status = 404};
      if (r.path.ends_with(stuck) && failing-- > 0) return Reply{.status = 500, .body = "InternalError"};
      return Reply{};
    });
    server_.ClearRequests();
    auto cache = std::make_shared<BackupCache>();
    Repository repo(kind.backend(), cache, std::make_shared<IncrementalBackupCache>());
    cache->Add(repo.ID(), {Record(2)});
    base::io::NoOp io;
    auto deleted = [&] {
      std::vector<std::string> paths;
      for (const Request& r : server_.Requests()) {
        if (r.method == "DELETE") paths.push_back(r.path.substr(r.path.find("/b1/")));
      }
      return paths;
    };

    base::core::Error failed = repo.Delete(BadStoreCtx(), io, Record(2));
    EXPECT_TRUE(failed);
    if (!failed) continue;
    EXPECT_THAT(failed.Message(), ::testing::AllOf(::testing::StartsWith("Failed to delete the following blobs:\n  · "
                                                                         "b1/db1.backup/db1_1 (error: "),
                                                   HasSubstr("HEAD"), HasSubstr("500")));
    EXPECT_THAT(deleted(), ::testing::AllOf(::testing::Contains("/b1/db1.backup/db1_0"),
                                            ::testing::Not(::testing::Contains(stuck)),
                                            ::testing::Not(::testing::Contains("/b1/db1.backup/BACKUP_COMPLETE"))));
    EXPECT_TRUE(cache->Removed.empty());

    server_.ClearRequests();
    EXPECT_FALSE(repo.Delete(BadStoreCtx(), io, Record(2)));
    ASSERT_FALSE(deleted().empty());
    EXPECT_THAT(deleted(), ::testing::Contains(stuck));
    EXPECT_EQ(deleted().back(), "/b1/db1.backup/BACKUP_COMPLETE");
    EXPECT_EQ(cache->Removed.size(), 1u);
  }
}

// Only an endpoint written "http:" is reached in the clear, on both stores:
// without a scheme, or with "HTTP:", the request goes out over TLS, which
// the plain listener cannot read, and neither the session token nor the
// account's signature reaches it.
TEST_F(BadStore, OnlyALowerCaseHttpEndpointTurnsTlsOff) {
  server_.Answer([&](const Request& r) -> std::optional<Reply> {
    if (IsListing(r)) return Reply{.body = Listing(""), .content_type = "application/xml"};
    if (r.method == "GET" && r.target.find("comp=list") != std::string::npos) {
      return Reply{
          .body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults><Blobs/></EnumerationResults>",
          .content_type = "application/xml"};
    }
    return std::nullopt;
  });
  const std::string hostport = server_.address() + ":" + std::to_string(server_.port());
  struct Case {
    std::string endpoint;
    bool clear;
  };
  const Case cases[] = {{"http://" + hostport, true},
                        {hostport, false},
                        {"HTTP://" + hostport, false},
                        {"Http://" + hostport, false},
                        {"https://" + hostport, false}};
  for (const bool azure : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE((azure ? "azure " : "s3 ") + c.endpoint);
      server_.ClearRequests();
      BackendDeps deps;
      deps.getAWSCreds = [] { return base::core::Result<AWSCreds>(AWSCreds{"KEY", "SECRET", "SESSION-TOKEN", "env"}); };
      deps.environ = {{"AZURE_STORAGE_ACCOUNT", "acct1"},
                      {"AZURE_STORAGE_KEY", "c2VjcmV0LWtleS1vZi10aGlzLXJ1bi0xMjM0NTY3OA=="},
                      {"TRASKEL_AZURE_BLOB_ENDPOINT", c.endpoint + "/acct1"}};
      auto backend = NewBackend(
          BadStoreCtx(), azure ? "azure://cont/pfx" : "s3://bkt/pfx?region=us-east-1&endpoint_url=" + c.endpoint, deps);
      ASSERT_TRUE(backend.ok()) << backend.error().Message();
      auto bucket = (*backend)->PrefixedBucket(BadStoreCtx());
      ASSERT_TRUE(bucket.ok()) << bucket.error().Message();
      auto listed = (*bucket)->List(BadStoreCtx(), "");
      (*bucket)->Close().Ignore();
      EXPECT_EQ(listed.ok(), c.clear) << (listed.ok() ? "" : listed.error().Message());
      size_t signed_requests = 0;
      for (const Request& r : server_.Requests()) {
        signed_requests += r.headers.count(azure ? "Authorization" : "x-amz-security-token");
      }
      EXPECT_EQ(signed_requests, c.clear ? 1u : 0u);
    }
  }
}

// A credential chain that fails sends the requests unsigned, and what the
// store refuses then says why they went so.
TEST_F(BadStore, ARefusalOfAnUnsignedRequestNamesWhyTheCredentialsWereMissing) {
  server_.Answer([&](const Request& r) -> std::optional<Reply> {
    if (!IsListing(r)) return std::nullopt;
    if (r.headers.count("Authorization")) return Reply{.body = Listing(""), .content_type = "application/xml"};
    return Reply{.status = 403, .body = "<Error><Code>AccessDenied</Code></Error>", .content_type = "application/xml"};
  });
  BackendDeps deps;
  deps.getClientCreds = [] {
    return base::core::Result<AWSCreds>(
        base::core::MakeError("cannot read the web identity token file /run/tok: /run/tok is larger than 1 MiB"));
  };
  auto backend = NewBackend(BadStoreCtx(), "s3://bkt/pfx?region=us-east-1&endpoint_url=" + server_.URL(""), deps);
  ASSERT_TRUE(backend.ok()) << backend.error().Message();
  auto bucket = (*backend)->PrefixedBucket(BadStoreCtx());
  ASSERT_TRUE(bucket.ok()) << bucket.error().Message();
  auto listed = (*bucket)->List(BadStoreCtx(), "");
  (*bucket)->Close().Ignore();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().Message(),
            "S3 LIST pfx/: 403 AccessDenied (the request went unsigned: no S3 credentials could be had: cannot read "
            "the web identity token file /run/tok: /run/tok is larger than 1 MiB)");
}

// The programs' own requests find their credentials in the client's chain;
// the statements for the server carry those of the environment and the
// shared file.
TEST_F(BadStore, OwnRequestsUseTheClientsChain) {
  server_.Answer([&](const Request& r) -> std::optional<Reply> {
    if (!IsListing(r)) return std::nullopt;
    return Reply{.body = Listing(""), .content_type = "application/xml"};
  });
  BackendDeps deps;
  deps.getAWSCreds = [] { return base::core::Result<AWSCreds>(AWSCreds{"SERVERKEY", "SECRET", "", "env"}); };
  deps.getClientCreds = [] { return base::core::Result<AWSCreds>(AWSCreds{"CLIENTKEY", "SECRET2", "", "instance"}); };
  auto backend = NewBackend(BadStoreCtx(), "s3://bkt/pfx?region=us-east-1&endpoint_url=" + server_.URL(""), deps);
  ASSERT_TRUE(backend.ok()) << backend.error().Message();
  EXPECT_EQ((*backend)->BackupCredentials()->value("aws_access_key_id", ""), "SERVERKEY");
  auto bucket = (*backend)->PrefixedBucket(BadStoreCtx());
  ASSERT_TRUE(bucket.ok()) << bucket.error().Message();
  EXPECT_TRUE((*bucket)->List(BadStoreCtx(), "").ok());
  (*bucket)->Close().Ignore();
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_THAT(server_.Requests()[0].headers["Authorization"], HasSubstr("Credential=CLIENTKEY/"));
}

// With a role to assume, the programs' own requests ask the security token
// service for it with the chain's credentials, unless the chain got its
// credentials for that very role (a profile's role_arn).
TEST_F(BadStore, ARoleTheChainAssumedIsNotAssumedAgain) {
  const std::string arn = "arn:aws:iam::1:role/backups";
  server_.Answer([&](const Request& r) -> std::optional<Reply> {
    if (r.method == "POST" && r.path == "/sts/") {
      return Reply{.body =
                       "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ROLEKEY</AccessKeyId>"
                       "<SecretAccessKey>s</SecretAccessKey><SessionToken>t</SessionToken></Credentials>"
                       "</AssumeRoleResult></AssumeRoleResponse>",
                   .content_type = "text/xml"};
    }
    if (!IsListing(r)) return std::nullopt;
    return Reply{.body = Listing(""), .content_type = "application/xml"};
  });
  struct Case {
    std::string provider;  // of the chain's credentials
    size_t sts_requests;
    std::string signer;
  };
  for (const Case& c : {Case{"environment", 1, "ROLEKEY"}, Case{"role " + arn, 0, "CHAINKEY"}}) {
    SCOPED_TRACE(c.provider);
    server_.ClearRequests();
    BackendDeps deps;
    deps.getAWSCreds = [] { return base::core::Result<AWSCreds>(AWSCreds{"SERVERKEY", "SECRET", "", "env"}); };
    deps.getClientCreds = [&c] {
      return base::core::Result<AWSCreds>(AWSCreds{"CHAINKEY", "SECRET2", "", c.provider});
    };
    deps.exec = [arn](const base::core::ContextPtr& ctx, const std::string&, const std::vector<std::string>& args) {
      return base::proc::NewCommander({base::proc::Execer})(ctx, "/bin/echo",
                                                            {args.at(0) == "AWS_ROLE_ARN" ? arn : ""});
    };
    deps.environ = {{"AWS_ENDPOINT_URL_STS", server_.URL("/sts/")}};
    auto backend = NewBackend(BadStoreCtx(), "s3://bkt/pfx?region=us-east-1&endpoint_url=" + server_.URL(""), deps);
    ASSERT_TRUE(backend.ok()) << backend.error().Message();
    auto bucket = (*backend)->PrefixedBucket(BadStoreCtx());
    ASSERT_TRUE(bucket.ok()) << bucket.error().Message();
    EXPECT_TRUE((*bucket)->List(BadStoreCtx(), "").ok());
    (*bucket)->Close().Ignore();
    size_t sts = 0;
    std::string signer;
    for (const Request& r : server_.Requests()) {
      if (r.path == "/sts/") ++sts;
      if (IsListing(r) && r.headers.count("Authorization")) signer = r.headers.at("Authorization");
    }
    EXPECT_EQ(sts, c.sts_requests);
    EXPECT_THAT(signer, HasSubstr("Credential=" + c.signer + "/"));
  }
}

// An answer of long element names at a legal depth (20 names of 100 KB,
// then a million empty elements: 8 MiB) costs what its text costs. It is
// parsed in a child whose address space may grow by 1 GiB only: keeping
// each element's whole path would take terabytes.
TEST(StoreXml, LongNamesAtALegalDepthCostNoMoreThanTheText) {
  const std::vector<std::string_view> wanted = {"ListBucketResult/Contents/Key"};
  ASSERT_TRUE(
      base::net::XmlTexts("<ListBucketResult/>", "ListBucketResult", wanted).ok());  // expat loaded before the fork
  const std::string name(100'000, 'n');
  std::string doc = "<ListBucketResult>";
  for (int i = 0; i < 20; ++i) doc += "<" + name + ">";
  while (doc.size() < (size_t{8} << 20) - 2'100'000) doc += "<b/>";
  for (int i = 0; i < 20; ++i) doc += "</" + name + ">";
  doc += "</ListBucketResult>";
  size_t vm_kb = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) vm_kb = std::stoul(line.substr(7));
  }
  ASSERT_GT(vm_kb, 0u);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlim_t bound = (vm_kb << 10) + (rlim_t{1} << 30);
    const rlimit limit{bound, bound};
    setrlimit(RLIMIT_AS, &limit);
    try {
      auto texts = base::net::XmlTexts(doc, "ListBucketResult", wanted);
      _exit(texts.ok() && texts->empty() ? 0 : 1);
    } catch (const std::bad_alloc&) {
      _exit(2);
    }
  }
  int wait_status = 0;
  ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0)
      << (WIFSIGNALED(wait_status) ? "killed by signal " + std::to_string(WTERMSIG(wait_status))
          : WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 2 ? "out of memory"
                                                                    : "not parsed");
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  std::cout << "parse of " << doc.size() << " bytes: children's peak RSS " << usage.ru_maxrss << " kB\n";
}

TEST_F(BadStore, AbsurdPartitionCountsAreRefusedByName) {
  Repository repo(Backend(), std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
  base::io::NoOp io;
  for (int64_t partitions : {int64_t{-1}, kMaxPartitions + 1}) {
    SCOPED_TRACE(partitions);
    server_.ClearRequests();
    for (base::core::Error err : {repo.Validate(BadStoreCtx(), {Record(partitions), false}),
                                  repo.Validate(BadStoreCtx(), {Record(partitions), true}),
                                  repo.Delete(BadStoreCtx(), io, Record(partitions))}) {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), HasSubstr("invalid partition count " + std::to_string(partitions) +
                                           " (\"Num_Partitions\")"));
    }
    EXPECT_EQ(server_.Requests().size(), 0u);
  }
}

}  // namespace
}  // namespace traskel::model::backup::repository
