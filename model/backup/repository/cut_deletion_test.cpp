// What a deletion of an incremental backup cut short after its versions'
// metadata went, or a backup the server failed, leaves in a directory and in
// both object stores (the emulators): no listing shows it, yet the next
// deletion of the name (or the failed run itself) removes it, and the name
// is free again; a folder that holds more than that is left alone.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include "base/io/noop.h"
#include "host/connection/connection.h"
#include "model/backup/repository/backend.h"
#include "model/backup/repository/forwarding_backend_testing.h"
#include "model/backup/repository/repository.h"
#include "tests/support/object_stores.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace traskel::model::backup::repository {
namespace {

namespace fsys = std::filesystem;

const base::core::ContextPtr& CutCtx() {
  static const base::core::ContextPtr ctx = base::core::Context::Background();
  return ctx;
}

// A backend whose buckets end the deletion's context once `count` keys
// ending in `suffix` have gone: a run cut there.
class CuttingBackend final : public testing::ForwardingBackend {
 public:
  CuttingBackend(BackendPtr inner, std::string suffix, int count, base::core::CancelFunc cut)
      : testing::ForwardingBackend(std::move(inner)), state_(std::make_shared<State>()) {
    state_->suffix = std::move(suffix);
    state_->count = count;
    state_->cut = std::move(cut);
  }

 private:
  struct State {
    std::string suffix;
    int count = 0;
    base::core::CancelFunc cut;
    std::atomic<int> gone = 0;
    void Went(const std::string& key) {
      if (key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0 &&
          ++gone == count) {
        cut();
      }
    }
  };
  class Cutting final : public testing::ForwardingBucket {
   public:
    Cutting(BucketPtr inner, std::shared_ptr<State> s)
        : testing::ForwardingBucket(std::move(inner)), s_(std::move(s)) {}
    base::core::Error Delete(const base::core::ContextPtr& c, const std::string& k) override {
      base::core::Error err = inner_->Delete(c, k);
      if (!err) s_->Went(k);
      return err;
    }
    std::vector<Deletion> DeleteEachExisting(const base::core::ContextPtr& c, const std::vector<std::string>& keys,
                                             bool to_first_gap) override {
      std::vector<Deletion> done = inner_->DeleteEachExisting(c, keys, to_first_gap);
      for (size_t i = 0; i < done.size(); ++i) {
        if (done[i].existed && !done[i].err) s_->Went(keys[i]);
      }
      return done;
    }
    std::optional<std::vector<base::core::Result<std::vector<ListEntry>>>> ListEachAtOnce(
        const base::core::ContextPtr& c, const std::vector<std::string>& prefixes) override {
      return inner_->ListEachAtOnce(c, prefixes);
    }

   private:
    std::shared_ptr<State> s_;
  };
  BucketPtr Wrap(BucketPtr bucket) const override { return std::make_unique<Cutting>(std::move(bucket), state_); }
  std::shared_ptr<State> state_;
};

// A backend over a folder of this machine whose buckets, asked to list
// `folder`, find it taken away just before by another removal (as the rest
// of a deletion that was killed may still run beside the next one).
class VanishingBackend final : public testing::ForwardingBackend {
 public:
  VanishingBackend(BackendPtr inner, std::string root, std::string folder)
      : testing::ForwardingBackend(std::move(inner)), root_(std::move(root)), folder_(std::move(folder)) {}

 private:
  class Vanishing final : public testing::ForwardingBucket {
   public:
    Vanishing(BucketPtr inner, std::string path, std::string folder)
        : testing::ForwardingBucket(std::move(inner)), path_(std::move(path)), folder_(std::move(folder)) {}
    base::core::Result<std::vector<ListEntry>> List(const base::core::ContextPtr& c, const std::string& p) override {
      std::string prefix = p;
      while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
      if (prefix == folder_) std::filesystem::remove_all(path_);
      return inner_->List(c, p);
    }

   private:
    std::string path_, folder_;
  };
  BucketPtr Wrap(BucketPtr bucket) const override {
    return std::make_unique<Vanishing>(std::move(bucket), root_ + "/" + folder_, folder_);
  }
  std::string root_, folder_;
};

std::string VersionMetadata(const std::string& name) {
  return "{\"Backup_Id\":\"run-" + name +
         "\",\"Cluster_Name\":\"prod\",\"Cluster_Id\":\"c1\",\"Database_Name\":\"db\","
         "\"Start_Timestamp\":\"2024-05-06 07:08:09\",\"End_Timestamp\":\"2024-05-06 07:09:09\","
         "\"Num_Partitions\":\"1\",\"Backup_Path\":\"/repo/" +
         name + "/db\",\"Checksum\":\"\",\"Status\":\"Success\",\"Size\":\"3\",\"Lockfree_Timestamp\":\"1\"}";
}

// The blob list record of (term, LSN), little-endian.
std::string BlobRecord(uint64_t term, uint64_t lsn) {
  std::string r(16, '\0');
  for (int i = 0; i < 8; ++i) {
    r[i] = static_cast<char>(term >> (8 * i));
    r[8 + i] = static_cast<char>(lsn >> (8 * i));
  }
  return r;
}

// Objects by key, as the server writes them.
using Objects = std::map<std::string, std::string>;

// One kind of repository: its backend over a folder of its own, and how a
// test writes objects there as the server would.
struct Store {
  std::string kind;
  std::function<BackendPtr()> backend;
  std::function<void(const Objects&)> put;
};

// Writes `objects` under `folder` of an emulated store (testdata/put_objects.py).
void PutInStore(const std::vector<std::string>& args, const std::string& folder, const Objects& objects) {
  nlohmann::json in = nlohmann::json::object();
  for (const auto& [key, data] : objects) {
    std::string hex;
    for (unsigned char c : data) hex += fmt::format("{:02x}", c);
    in[folder + "/" + key] = hex;
  }
  tests::support::TempDir dir;
  std::vector<std::string> argv = {tests::support::SourceDir() + "/model/backup/repository/testdata/put_objects.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  tests::support::StartedProgram put("/usr/bin/python3", argv, {}, dir.path(), in.dump());
  tests::support::Finished r = put.Wait();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

class CutDeletions : public ::testing::Test {
 protected:
  static constexpr const char* kAzureKey = "c2VjcmV0LWtleS1vZi10aGlzLXJ1bi0xMjM0NTY3OA==";
  static void SetUpTestSuite() {
    s3_ = new tests::support::S3rver("127.0.0.1", {"bkt"});
    azure_ = new tests::support::Azurite("127.0.0.1", "acct1", kAzureKey, {"cont"});
  }
  static void TearDownTestSuite() {
    delete s3_;
    delete azure_;
  }
  void SetUp() override {
    ASSERT_EQ(s3_->error(), "");
    ASSERT_EQ(azure_->error(), "");
  }

  // The three kinds, each over the folder `folder` of its own.
  std::vector<Store> Stores(const std::string& folder) {
    const std::string root = dir_ / folder;
    fsys::create_directories(root);
    Store file{"file",
               [root] {
                 return *NewBackend(CutCtx(), "file://" + root, BackendDeps{[] {
                                      return base::core::Result<std::shared_ptr<host::connection::Fs>>(
                                          std::make_shared<host::connection::LocalFs>(
                                              std::shared_ptr<base::fs::Fs>(base::fs::NewOsFs())));
                                    }});
               },
               [root](const Objects& objects) {
                 for (const auto& [key, data] : objects) {
                   fsys::create_directories(fsys::path(root + "/" + key).parent_path());
                   std::ofstream(root + "/" + key, std::ios::binary) << data;
                 }
               }};
    const std::string endpoint = s3_->Endpoint();
    Store s3{"s3",
             [endpoint, folder] {
               BackendDeps deps;
               deps.getAWSCreds = [] { return base::core::Result<AWSCreds>(AWSCreds{"S3RVER", "S3RVER", "", "env"}); };
               return *NewBackend(CutCtx(), "s3://bkt/" + folder + "?region=us-east-1&endpoint_url=" + endpoint, deps);
             },
             [endpoint, folder](const Objects& objects) {
               PutInStore({"s3", endpoint, "bkt"}, folder, objects);
             }};
    const std::string blob_endpoint = azure_->Endpoint();
    Store azure{"azure",
                [blob_endpoint, folder] {
                  BackendDeps deps;
                  deps.environ = {{"AZURE_STORAGE_ACCOUNT", "acct1"},
                                  {"AZURE_STORAGE_KEY", kAzureKey},
                                  {"TRASKEL_AZURE_BLOB_ENDPOINT", blob_endpoint}};
                  return *NewBackend(CutCtx(), "azure://cont/" + folder, deps);
                },
                [blob_endpoint, folder](const Objects& objects) {
                  PutInStore({"azure", blob_endpoint, "cont", "acct1", kAzureKey}, folder, objects);
                }};
    return {file, s3, azure};
  }

  // An incremental backup `name` of two versions of one partition.
  static void Chain(const Store& store, const std::string& name) {
    const std::string folder = name + "/db.incr_backup/";
    Objects objects = {{folder + "9f.dbId", ""}, {folder + "c1.clusterId", ""}};
    for (const std::string v : {"1", "2"}) {
      objects[folder + v + ".fin"] = VersionMetadata(name);
      for (const std::string part : {"db", "db_0"}) {
        objects[folder + part + "/snapshot" + v] = "s";
        objects[folder + part + "/list" + v] = BlobRecord(1, 40 + v[0]);
        objects[folder + part + "/blobs/1_" + std::to_string(40 + v[0])] = "b";
      }
    }
    store.put(objects);
  }

  // Whether the repository still holds anything of `name`: what keeps a new
  // chain of that name from being made.
  static bool Holds(const Backend& backend, const std::string& name) {
    BucketPtr bucket = *backend.PrefixedBucket(CutCtx());
    if (backend.Protocol() == "file") return *bucket->Exists(CutCtx(), name);
    return !bucket->List(CutCtx(), name + "/")->empty();
  }

  tests::support::TempDir dir_;
  base::io::NoOp io_;
  static tests::support::S3rver* s3_;
  static tests::support::Azurite* azure_;
};
tests::support::S3rver* CutDeletions::s3_ = nullptr;
tests::support::Azurite* CutDeletions::azure_ = nullptr;

TEST_F(CutDeletions, WhatACutLeavesIsFoundByTheNameAndRemoved) {
  struct Cut {
    std::string name;
    std::string suffix;  // the run is cut once `count` keys ending so went
    int count;
    bool fresh_catalogue;  // the next run's catalogue does not know the backup
  };
  const std::vector<Cut> cuts = {
      {"after the last version's metadata", ".fin", 2, true},
      {"after the last version's metadata, the catalogue kept", ".fin", 2, false},
      {"after the cluster ID marker", ".clusterId", 1, true},
  };
  int round = 0;
  for (const Cut& cut : cuts) {
    for (const Store& store : Stores("cut" + std::to_string(++round))) {
      SCOPED_TRACE(cut.name + ", " + store.kind);
      const std::string name = "sales_wk";
      Chain(store, name);
      BackendPtr plain = store.backend();
      Repository first(plain, std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
      base::core::Result<Backups> found = first.GetBackupFromBackend(CutCtx(), io_, name);
      ASSERT_TRUE(found.ok()) << found.error().Message();
      ASSERT_EQ(found->Incremental.size(), 1u);
      first.incrementalCache().Add(first.ID(), found->Incremental);
      auto [ctx, cancel] = base::core::WithCancel(CutCtx());
      Repository cutting(
          std::make_shared<CuttingBackend>(plain, cut.suffix, cut.count, cancel),
          std::shared_ptr<BackupCache>(&first.cache(), [](BackupCache*) {}),
          std::shared_ptr<IncrementalBackupCache>(&first.incrementalCache(), [](IncrementalBackupCache*) {}));
      EXPECT_TRUE(cutting.DeleteIncremental(ctx, io_, *found->Incremental[0]).Is(base::core::ErrCanceled));
      // No listing shows what is left, and it keeps the name.
      EXPECT_THAT(first.GetBackupFromBackend(CutCtx(), io_, name).error().Message(),
                  ::testing::HasSubstr("no backup found"));
      // A store may have let the last marker go with the one the cut came
      // after: nothing is left then.
      if (cut.suffix != ".fin" && !Holds(*plain, name)) continue;
      ASSERT_TRUE(Holds(*plain, name));

      std::shared_ptr<IncrementalBackupCache> catalogue =
          cut.fresh_catalogue
              ? std::make_shared<IncrementalBackupCache>()
              : std::shared_ptr<IncrementalBackupCache>(&first.incrementalCache(), [](IncrementalBackupCache*) {});
      Repository next(plain, std::make_shared<BackupCache>(), catalogue);
      CatalogueFile file;
      Found again = next.ListFromBackupNames(CutCtx(), io_, file, {name}, /*remains=*/true);
      EXPECT_THAT(again.NotFound, ::testing::IsEmpty());
      if (cut.fresh_catalogue) {
        ASSERT_EQ(again.Remnants.size(), 1u);
        EXPECT_FALSE(next.DeleteRemains(CutCtx(), again.Remnants[0]));
      } else {
        ASSERT_EQ(again.Incremental.size(), 1u);
        EXPECT_FALSE(next.DeleteIncremental(CutCtx(), io_, *again.Incremental[0]));
      }
      EXPECT_FALSE(Holds(*plain, name));
    }
  }
}

// A backend whose buckets refuse to delete the keys ending in `suffix` while
// `refusing` holds (an object that will not go).
class RefusingBackend final : public testing::ForwardingBackend {
 public:
  RefusingBackend(BackendPtr inner, std::string suffix, std::shared_ptr<std::atomic<bool>> refusing)
      : testing::ForwardingBackend(std::move(inner)), suffix_(std::move(suffix)), refusing_(std::move(refusing)) {}

 private:
  class Refusing final : public testing::ForwardingBucket {
   public:
    Refusing(BucketPtr inner, std::string suffix, std::shared_ptr<std::atomic<bool>> refusing)
        : testing::ForwardingBucket(std::move(inner)), suffix_(std::move(suffix)), refusing_(std::move(refusing)) {}
    base::core::Error Delete(const base::core::ContextPtr& c, const std::string& k) override {
      if (*refusing_ && k.ends_with(suffix_)) return base::core::MakeError("refused");
      return inner_->Delete(c, k);
    }

   private:
    std::string suffix_;
    std::shared_ptr<std::atomic<bool>> refusing_;
  };
  BucketPtr Wrap(BucketPtr bucket) const override {
    return std::make_unique<Refusing>(std::move(bucket), suffix_, refusing_);
  }
  std::string suffix_;
  std::shared_ptr<std::atomic<bool>> refusing_;
};

// A chain's blob that will not go: the deletion fails naming it, and the
// blob list that names it stays with the version's metadata, so that the
// next deletion, once the blob may go, finds and removes it and frees the
// name (in a directory and in both object stores).
TEST_F(CutDeletions, ABlobThatWillNotGoKeepsItsListForTheNextDeletion) {
  for (const Store& store : Stores("stuck")) {
    SCOPED_TRACE(store.kind);
    const std::string name = "sales_wk";
    const std::string folder = name + "/db.incr_backup/db_0/";
    Chain(store, name);
    BackendPtr plain = store.backend();
    auto refusing = std::make_shared<std::atomic<bool>>(true);
    Repository repo(std::make_shared<RefusingBackend>(plain, "/blobs/1_90", refusing), std::make_shared<BackupCache>(),
                    std::make_shared<IncrementalBackupCache>());
    base::core::Result<Backups> found = repo.GetBackupFromBackend(CutCtx(), io_, name);
    ASSERT_TRUE(found.ok()) << found.error().Message();
    ASSERT_EQ(found->Incremental.size(), 1u);
    base::core::Error failed = repo.DeleteIncremental(CutCtx(), io_, *found->Incremental[0]);
    EXPECT_THAT(failed.Message(), ::testing::HasSubstr(folder + "blobs/1_90 (error: refused)"));
    BucketPtr bucket = *plain->PrefixedBucket(CutCtx());
    for (const std::string kept : {"blobs/1_90", "list2"}) {
      EXPECT_TRUE(*bucket->Exists(CutCtx(), folder + kept)) << kept;
    }
    ASSERT_TRUE(repo.GetBackupFromBackend(CutCtx(), io_, name).ok());

    *refusing = false;
    found = repo.GetBackupFromBackend(CutCtx(), io_, name);
    ASSERT_TRUE(found.ok()) << found.error().Message();
    EXPECT_FALSE(repo.DeleteIncremental(CutCtx(), io_, *found->Incremental[0]));
    EXPECT_FALSE(Holds(*plain, name));
  }
}

// A delete-backup of a name beside the init backup that makes it: when it
// looks while the server has written only the chain's ID markers, they are
// no one's remains; they stay, and the chain the init goes on to write is
// whole (in a directory and in both object stores).
TEST_F(CutDeletions, TheMarkersOfAnInitUnderWayAreNoRemains) {
  for (const Store& store : Stores("init")) {
    SCOPED_TRACE(store.kind);
    const std::string name = "sales_new";
    const std::string folder = name + "/db.incr_backup/";
    // The server's first writes of an init backup.
    store.put({{folder + "9f.dbId", ""}, {folder + "c1.clusterId", ""}});
    Repository repo(store.backend(), std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
    CatalogueFile file;
    Found found = repo.ListFromBackupNames(CutCtx(), io_, file, {name}, /*remains=*/true);
    // What the deletion does with what it found.
    for (const Remains& r : found.Remnants) EXPECT_FALSE(repo.DeleteRemains(CutCtx(), r));
    EXPECT_THAT(found.Remnants, ::testing::IsEmpty());
    EXPECT_THAT(found.NotFound, ::testing::ElementsAre(name));
    // The init goes on: its version's objects, then its metadata.
    store.put({{folder + "db/snapshot1", "s"},
               {folder + "db/list1", BlobRecord(1, 41)},
               {folder + "db/blobs/1_41", "b"},
               {folder + "db_0/snapshot1", "s"},
               {folder + "db_0/list1", BlobRecord(1, 41)},
               {folder + "db_0/blobs/1_41", "b"}});
    store.put({{folder + "1.fin", VersionMetadata(name)}});
    base::core::Result<Backups> made = repo.GetBackupFromBackend(CutCtx(), io_, name);
    EXPECT_TRUE(made.ok()) << made.error().Message();
    if (!made.ok()) continue;
    ASSERT_EQ(made->Incremental.size(), 1u);
    EXPECT_FALSE(repo.ValidateIncremental(CutCtx(), made->Incremental[0]->ListVersions()[0]));
  }
}

// A chain whose listing fails (a version without its database ID marker)
// is told as such by every kind of repository, never as a name that holds
// no backup.
TEST_F(CutDeletions, AChainThatDoesNotListIsToldAsSuchNotAsMissing) {
  for (const Store& store : Stores("malformed")) {
    SCOPED_TRACE(store.kind);
    const std::string folder = "sales_bad/db.incr_backup/";
    store.put({{folder + "c1.clusterId", ""},
               {folder + "db/snapshot1", "s"},
               {folder + "1.fin", VersionMetadata("sales_bad")}});
    Repository repo(store.backend(), std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
    base::core::Result<Backups> found = repo.GetBackupFromBackend(CutCtx(), io_, "sales_bad");
    ASSERT_FALSE(found.ok());
    EXPECT_THAT(found.error().Message(),
                ::testing::AllOf(::testing::StartsWith("incremental backup at \"sales_bad/db.incr_backup"),
                                 ::testing::EndsWith("is malformed: dbId file is not found")));
  }
}

// A folder that holds more than a cut deletion leaves (an object of a
// backup that never got its metadata, a stray file) is no one's remains: it
// stays, and the name is not found.
TEST_F(CutDeletions, AFolderHoldingMoreIsNotTakenForRemains) {
  int round = 0;
  for (const std::string extra :
       {"sales_wk/db.incr_backup/db_0/snapshot1", "sales_wk/notes", "sales_wk/db.incr_backup/1.fin"}) {
    for (const Store& store : Stores("more" + std::to_string(++round))) {
      SCOPED_TRACE(extra + ", " + store.kind);
      store.put({{"sales_wk/db.incr_backup/9f.dbId", ""}, {extra, ""}});
      BackendPtr backend = store.backend();
      Repository repo(backend, std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
      base::core::Result<std::optional<Remains>> left = repo.FindRemains(CutCtx(), "sales_wk");
      ASSERT_TRUE(left.ok()) << left.error().Message();
      EXPECT_FALSE(left->has_value());
      CatalogueFile file;
      Found found = repo.ListFromBackupNames(CutCtx(), io_, file, {"sales_wk"}, /*remains=*/true);
      EXPECT_THAT(found.NotFound, ::testing::ElementsAre("sales_wk"));
      EXPECT_THAT(found.Remnants, ::testing::IsEmpty());
      EXPECT_TRUE(Holds(*backend, "sales_wk"));
    }
  }
}

// What a cut deletion left, where another removal takes a folder away
// between the listing of its parent and its own: that folder is no part of
// what is left, the rest is found and removed.
TEST_F(CutDeletions, AFolderTakenAwayMeanwhileIsNoPartOfTheRemains) {
  int round = 0;
  for (const std::string gone : {"sales_wk/db.incr_backup", "sales_wk/db.incr_backup/db_0"}) {
    SCOPED_TRACE(gone);
    const std::string root = dir_ / ("gone" + std::to_string(++round));
    for (const std::string folder : {"/sales_wk/db.incr_backup/db", "/sales_wk/db.incr_backup/db_0"}) {
      fsys::create_directories(root + folder);
    }
    std::ofstream(root + "/sales_wk/db.incr_backup/9f.dbId").close();
    std::ofstream(root + "/sales_wk/db.incr_backup/" + kDeletionMark).close();
    BackendPtr plain = Stores("gone" + std::to_string(round))[0].backend();
    ASSERT_EQ(plain->Protocol(), "file");
    Repository repo(std::make_shared<VanishingBackend>(plain, root, gone), std::make_shared<BackupCache>(),
                    std::make_shared<IncrementalBackupCache>());
    base::core::Result<std::optional<Remains>> left = repo.FindRemains(CutCtx(), "sales_wk");
    ASSERT_TRUE(left.ok()) << left.error().Message();
    ASSERT_TRUE(left->has_value());
    EXPECT_FALSE(repo.DeleteRemains(CutCtx(), **left));
    EXPECT_FALSE(fsys::exists(root + "/sales_wk"));
  }
}

// What a failed full or initial backup wrote (objects, an empty metadata
// object) goes whole; a folder that holds a backup a listing shows (another
// run's) is refused and kept.
TEST_F(CutDeletions, WhatAFailedBackupWroteIsRemovedUnlessItHoldsABackup) {
  for (const Store& store : Stores("failed")) {
    SCOPED_TRACE(store.kind);
    const bool file = store.kind == "file";
    store.put({{file ? "full/db.backup" : "full/db.backup/db", "reference"},
               {file ? "full/db_0.backup" : "full/db.backup/db_0", "snapshot"},
               {file ? "full/BACKUP_COMPLETE" : "full/db.backup/BACKUP_COMPLETE", ""},
               {"init/db.incr_backup/9f.dbId", ""},
               {"init/db.incr_backup/db_0/snapshot1", "s"}});
    Chain(store, "whole");
    BackendPtr backend = store.backend();
    Repository repo(backend, std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
    for (const std::string name : {"full", "init"}) {
      EXPECT_FALSE(repo.RemoveFailedBackup(CutCtx(), io_, name)) << name;
      EXPECT_FALSE(Holds(*backend, name)) << name;
    }
    EXPECT_EQ(repo.RemoveFailedBackup(CutCtx(), io_, "whole").Message(), "it holds a backup that another run made");
    EXPECT_TRUE(repo.GetBackupFromBackend(CutCtx(), io_, "whole").ok());
  }
}

}  // namespace
}  // namespace traskel::model::backup::repository
