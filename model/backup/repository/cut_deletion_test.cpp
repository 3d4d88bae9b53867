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
#include <set>

#include "base/io/io_testing.h"
#include "base/io/noop.h"
#include "host/connection/connection.h"
#include "model/backup/repository/backend.h"
#include "model/backup/repository/blob_store.h"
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

// A backend whose buckets run `step` before each of their requests, with
// the request's number (from 0, over all its buckets): another process's
// work put between two requests of a deletion.
class SteppingBackend final : public testing::ForwardingBackend {
 public:
  SteppingBackend(BackendPtr inner, std::function<void(int)> step)
      : testing::ForwardingBackend(std::move(inner)), state_(std::make_shared<State>()) {
    state_->step = std::move(step);
  }
  int Requests() const { return state_->requests; }

 private:
  struct State {
    std::function<void(int)> step;
    int requests = 0;
    void Next() { step(requests++); }
  };
  class Stepping final : public testing::ForwardingBucket {
   public:
    Stepping(BucketPtr inner, std::shared_ptr<State> s) : testing::ForwardingBucket(std::move(inner)), s_(std::move(s)) {}
    base::core::Error Delete(const base::core::ContextPtr& c, const std::string& k) override {
      s_->Next();
      return inner_->Delete(c, k);
    }
    base::core::Result<bool> Exists(const base::core::ContextPtr& c, const std::string& k) override {
      s_->Next();
      return inner_->Exists(c, k);
    }
    base::core::Result<std::vector<ListEntry>> List(const base::core::ContextPtr& c, const std::string& p) override {
      s_->Next();
      return inner_->List(c, p);
    }
    base::core::Result<ReadCloserPtr> Open(const base::core::ContextPtr& c, const std::string& k) override {
      s_->Next();
      return inner_->Open(c, k);
    }
    base::core::Error Touch(const base::core::ContextPtr& c, const std::string& k) override {
      s_->Next();
      return inner_->Touch(c, k);
    }

   private:
    std::shared_ptr<State> s_;
  };
  BucketPtr Wrap(BucketPtr bucket) const override { return std::make_unique<Stepping>(std::move(bucket), state_); }
  std::shared_ptr<State> state_;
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
// test writes objects there as the server would: through the store's own
// client (`put`), or in this process (`write`, for many small writes).
struct Store {
  std::string kind;
  std::function<BackendPtr()> backend;
  std::function<void(const Objects&)> put;
  std::function<void(const Objects&)> write;
};

// Writes `objects` under `folder` of a store through this program's client.
void WriteInStore(BlobStore& store, const std::string& folder, const Objects& objects) {
  for (const auto& [key, data] : objects) {
    base::core::Error err = store.Write(CutCtx(), folder + "/" + key, data);
    ASSERT_FALSE(err) << err.Message();
  }
}

// Writes `objects` into the directory `root`.
void WriteFiles(const std::string& root, const Objects& objects) {
  for (const auto& [key, data] : objects) {
    fsys::create_directories(fsys::path(root + "/" + key).parent_path());
    std::ofstream(root + "/" + key, std::ios::binary) << data;
  }
}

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
               [root](const Objects& objects) { WriteFiles(root, objects); },
               [root](const Objects& objects) { WriteFiles(root, objects); }};
    const std::string endpoint = s3_->Endpoint();
    Store s3{"s3",
             [endpoint, folder] {
               BackendDeps deps;
               deps.getAWSCreds = [] { return base::core::Result<AWSCreds>(AWSCreds{"S3RVER", "S3RVER", "", "env"}); };
               return *NewBackend(CutCtx(), "s3://bkt/" + folder + "?region=us-east-1&endpoint_url=" + endpoint, deps);
             },
             [endpoint, folder](const Objects& objects) {
               PutInStore({"s3", endpoint, "bkt"}, folder, objects);
             },
             [endpoint, folder](const Objects& objects) {
               BlobStorePtr store = NewS3Store({.Endpoint = endpoint,
                                                .Region = "us-east-1",
                                                .Bucket = "bkt",
                                                .AccessKeyID = "S3RVER",
                                                .SecretAccessKey = "S3RVER"});
               WriteInStore(*store, folder, objects);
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
                },
                [blob_endpoint, folder](const Objects& objects) {
                  base::core::Result<BlobStorePtr> store = NewAzureStore(
                      {.Endpoint = blob_endpoint, .Account = "acct1", .Key = kAzureKey, .Container = "cont"});
                  ASSERT_TRUE(store.ok()) << store.error().Message();
                  WriteInStore(**store, folder, objects);
                }};
    return {file, s3, azure};
  }

  // An incremental backup `name` of two versions of one partition (written
  // through this program's client with `fast`).
  static void Chain(const Store& store, const std::string& name, bool fast = false) {
    Chains(store, {name}, fast);
  }
  // Such backups of each of `names`, written at once.
  static void Chains(const Store& store, const std::vector<std::string>& names, bool fast = false) {
    Objects objects;
    for (const std::string& name : names) {
      const std::string folder = name + "/db.incr_backup/";
      objects[folder + "9f.dbId"] = "";
      objects[folder + "c1.clusterId"] = "";
      for (const std::string v : {"1", "2"}) {
        objects[folder + v + ".fin"] = VersionMetadata(name);
        for (const std::string part : {"db", "db_0"}) {
          objects[folder + part + "/snapshot" + v] = "s";
          objects[folder + part + "/list" + v] = BlobRecord(1, 40 + v[0]);
          objects[folder + part + "/blobs/1_" + std::to_string(40 + v[0])] = "b";
        }
      }
    }
    (fast ? store.write : store.put)(objects);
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

// A differential backup whose statement writes its version (as the
// simulated server does: the ID files again, a snapshot, a blob list and a
// blob in each partition folder, then the version's metadata) while a
// deletion of its chain runs, at each step of the deletion, and the run
// that made it reads it back at each step from there on (and removes what
// is left when it finds the chain gone): the two never both succeed while
// anything of the chain stays, the repository lists whole, and whatever
// stays the next deletion of the name removes. The statement begins when
// it writes, or before the deletion (its writes then come whatever the
// deletion removed, the end of the deletion too); a server that writes the
// ID files once only (`ids_again` false) is tried too.
TEST_F(CutDeletions, ADifferentialMadeWhileItsChainIsDeletedLeavesNoDamage) {
  struct Kind {
    size_t store;    // of Stores()
    bool ids_again;  // the differential writes the ID files again
    // The statement's writes at every `step`-th request of the deletion,
    // its read-back at every `read_step`-th from there on (none: right
    // after the writes alone), and after the deletion. On an object store
    // the writes go through the store's own client, a process each.
    int step;
    int read_step;
    // The statement found the chain before the deletion began (else when
    // it writes): its writes come whatever the deletion removed meanwhile.
    bool began_first;
  };
  const std::vector<Kind> kinds = {{0, true, 1, 4, false}, {0, true, 1, 0, true}, {0, false, 1, 0, true},
                                   {1, true, 24, 0, true}, {2, true, 24, 0, true}};
  int round = 0;
  for (const Kind& kind : kinds) {
    const Store store = Stores("race" + std::to_string(++round))[kind.store];
    const std::string db_folder = "/db.incr_backup/";
    auto next = [&](int k, int requests) { return k < requests ? std::min(k + kind.step, requests) : k + 1; };
    auto reads_at = [&](int k, int requests) {
      std::vector<int> reads = {k, -1};  // -1: after the deletion
      for (int k3 = k + kind.read_step; kind.read_step > 0 && k3 < requests; k3 += kind.read_step) reads.push_back(k3);
      return reads;
    };
    auto name_of = [](int k, int k3) { return k3 < 0 ? fmt::format("sales_{}", k) : fmt::format("sales_{}_{}", k, k3); };
    std::set<std::string> written;
    for (int k = 0, requests = 1; k <= requests; k = next(k, requests)) {
      // On an object store, where a write is a process, the chains of the
      // rounds still to come, once their count is known (after the first),
      // in one write; in a directory each round's own (a listing of the
      // repository then has only it to read).
      if (!written.contains(name_of(k, k))) {
        std::vector<std::string> names;
        for (int j = k; j <= requests; j = next(j, requests)) {
          for (const int k3 : reads_at(j, requests)) names.push_back(name_of(j, k3));
          if (j == 0 || store.kind == "file") break;
        }
        Chains(store, names, store.kind == "file");
        written.insert(names.begin(), names.end());
      }
      for (const int k3 : reads_at(k, requests)) {
        const std::string name = name_of(k, k3);
        SCOPED_TRACE(fmt::format("{}{}{}: the statement's writes at request {}, its read-back at {} (of {})",
                                 store.kind, kind.ids_again ? "" : ", the ID files once",
                                 kind.began_first ? ", begun before the deletion" : "", k, k3, requests));
        BackendPtr plain = store.backend();
        // The run that makes the version knows the chain from its catalogue.
        Repository making(plain, std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
        base::core::Result<Backups> found = making.GetBackupFromBackend(CutCtx(), io_, name);
        ASSERT_TRUE(found.ok()) << found.error().Message();
        ASSERT_EQ(found->Incremental.size(), 1u);
        making.incrementalCache().Add(making.ID(), found->Incremental);
        bool wrote = false, read = false, made = false;
        auto statement = [&] {
          // A differential needs a version of the chain to be there when it
          // begins.
          BucketPtr bucket = *plain->PrefixedBucket(CutCtx());
          base::core::Result<std::vector<ListEntry>> listed = bucket->List(CutCtx(), name + db_folder);
          bool any = false;
          for (const ListEntry& e : listed.ok() ? *listed : std::vector<ListEntry>()) {
            any = any || IsVersionMetadataKey(e.Key);
          }
          if (!any && !kind.began_first) return;
          const std::string folder = name + db_folder;
          Objects v3;
          if (kind.ids_again) v3 = {{folder + "9f.dbId", ""}, {folder + "c1.clusterId", ""}};
          for (const std::string part : {"db", "db_0"}) {
            v3[folder + part + "/snapshot3"] = "s";
            v3[folder + part + "/list3"] = BlobRecord(1, 51);
            v3[folder + part + "/blobs/1_51"] = "b";
          }
          v3[folder + "3.fin"] = VersionMetadata(name);
          (store.kind == "file" ? store.write : store.put)(v3);
          wrote = true;
        };
        auto read_back = [&] {
          read = true;
          if (!wrote) return;  // the statement failed: nothing to read
          Repository::VersionLookup back = making.ReadBackVersion(CutCtx(), io_, name, "db", "3", true);
          made = back.version.ok();
          if (back.version.error().As<ChainGoneError>() != nullptr) {
            EXPECT_FALSE(making.RemoveChainDeletedMeanwhile(CutCtx(), name, "db").err);
          }
        };
        auto stepping = std::make_shared<SteppingBackend>(plain, [&](int i) {
          if (i == k) statement();
          if (i == k3 && !read) read_back();
        });
        Repository deleting(stepping, std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
        const bool deleted = !deleting.DeleteIncremental(CutCtx(), io_, *found->Incremental[0]);
        requests = std::max(requests, stepping->Requests());
        if (k >= stepping->Requests()) statement();
        if (!read) read_back();
        if (deleted && made) EXPECT_FALSE(Holds(*plain, name)) << "both succeeded, and the chain stays";
        // A version told made that is still there is whole.
        if (made && Holds(*plain, name)) {
          Repository checking(plain, std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
          base::core::Result<Backups> chain = checking.GetBackupFromBackend(CutCtx(), io_, name);
          EXPECT_TRUE(chain.ok() && chain->Incremental.size() == 1 &&
                      !checking.ValidateIncremental(CutCtx(), chain->Incremental[0]->ListVersions().back()))
              << "a version told made is not whole";
        }
        Repository listing(plain, std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
        base::core::Result<Backups> all = listing.ListFromBackend(CutCtx(), io_);
        EXPECT_TRUE(all.ok()) << all.error().Message();
        // The next deletion of the name removes what stays.
        Found again = listing.getBackupsFromBackend(CutCtx(), io_, {name}, /*remains=*/true);
        for (const IncrementalBackupPtr& b : again.Incremental) EXPECT_FALSE(listing.DeleteIncremental(CutCtx(), io_, *b));
        for (const Remains& r : again.Remnants) EXPECT_FALSE(listing.DeleteRemains(CutCtx(), r));
        EXPECT_FALSE(Holds(*plain, name));
      }
    }
  }
}

// A differential made into a chain whose deletion was cut short right after
// its mark (the chain whole): the version is not taken, nothing of the
// chain is removed by the backup, and the next deletion of the name removes
// it all, the new version too (in a directory and in both object stores).
TEST_F(CutDeletions, AVersionBesideTheMarkOfACutDeletionIsNotTakenAndNothingIsRemoved) {
  for (const Store& store : Stores("stale")) {
    SCOPED_TRACE(store.kind);
    const std::string name = "sales_st";
    const std::string folder = name + "/db.incr_backup/";
    Chain(store, name);
    store.put({{folder + kDeletionMark, ""},
               {folder + "db_0/snapshot3", "s"},
               {folder + "db_0/list3", BlobRecord(1, 51)},
               {folder + "db_0/blobs/1_51", "b"},
               {folder + "3.fin", VersionMetadata(name)}});
    BackendPtr plain = store.backend();
    Repository repo(plain, std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
    Repository::VersionLookup back = repo.ReadBackVersion(CutCtx(), io_, name, "db", "3", true);
    ASSERT_FALSE(back.version.ok());
    EXPECT_EQ(back.version.error().As<ChainGoneError>(), nullptr) << back.version.error().Message();
    EXPECT_THAT(back.version.error().Message(),
                ::testing::HasSubstr("is being deleted, or a deletion of it was cut short"));
    base::core::Result<Backups> found = repo.GetBackupFromBackend(CutCtx(), io_, name);
    ASSERT_TRUE(found.ok()) << found.error().Message();
    ASSERT_EQ(found->Incremental.size(), 1u);
    EXPECT_EQ(found->Incremental[0]->ListVersions().size(), 3u);
    EXPECT_FALSE(repo.DeleteIncremental(CutCtx(), io_, *found->Incremental[0]));
    EXPECT_FALSE(Holds(*plain, name));
  }
}

// A backend whose buckets refuse one kind of request (`op`) for the keys
// ending in `suffix` while `refusing` holds: an object that will not go,
// that cannot be read, whose existence cannot be asked, or a key that may
// not be written.
class RefusingBackend final : public testing::ForwardingBackend {
 public:
  enum class Op { Delete, Open, Exists, Touch };
  RefusingBackend(BackendPtr inner, std::string suffix, std::shared_ptr<std::atomic<bool>> refusing,
                  Op op = Op::Delete)
      : testing::ForwardingBackend(std::move(inner)),
        suffix_(std::move(suffix)),
        refusing_(std::move(refusing)),
        op_(op) {}

 private:
  class Refusing final : public testing::ForwardingBucket {
   public:
    Refusing(BucketPtr inner, const RefusingBackend& b) : testing::ForwardingBucket(std::move(inner)), b_(b) {}
    base::core::Error Delete(const base::core::ContextPtr& c, const std::string& k) override {
      if (b_.Refuses(Op::Delete, k)) return base::core::MakeError("refused");
      return inner_->Delete(c, k);
    }
    base::core::Result<ReadCloserPtr> Open(const base::core::ContextPtr& c, const std::string& k) override {
      if (b_.Refuses(Op::Open, k)) return base::core::MakeError("refused");
      return inner_->Open(c, k);
    }
    base::core::Result<bool> Exists(const base::core::ContextPtr& c, const std::string& k) override {
      if (b_.Refuses(Op::Exists, k)) return base::core::MakeError("refused");
      return inner_->Exists(c, k);
    }
    base::core::Error Touch(const base::core::ContextPtr& c, const std::string& k) override {
      if (b_.Refuses(Op::Touch, k)) return base::core::MakeError("refused");
      return inner_->Touch(c, k);
    }

   private:
    const RefusingBackend& b_;
  };
  bool Refuses(Op op, const std::string& key) const { return op == op_ && *refusing_ && key.ends_with(suffix_); }
  BucketPtr Wrap(BucketPtr bucket) const override { return std::make_unique<Refusing>(std::move(bucket), *this); }
  std::string suffix_;
  std::shared_ptr<std::atomic<bool>> refusing_;
  Op op_;
};

// A chain's blob, or in a directory a partition's blob folder, that will
// not go: the deletion fails naming it, and what names or holds it stays
// (a blob's list, with the version's metadata), so that the next deletion,
// once it may go, finds and removes it and frees the name (in a directory
// and in both object stores).
TEST_F(CutDeletions, WhatWillNotGoIsNamedAndTheNextDeletionFinishesIt) {
  struct Case {
    std::string stuck;               // under the partition's folder
    std::vector<std::string> kept;   // there after the failed deletion
    bool file_only;
  };
  const std::vector<Case> cases = {{"blobs/1_90", {"blobs/1_90", "list2"}, false}, {"blobs", {"blobs"}, true}};
  int round = 0;
  for (const Case& c : cases) {
    for (const Store& store : Stores("stuck" + std::to_string(++round))) {
      if (c.file_only && store.kind != "file") continue;
      SCOPED_TRACE(c.stuck + ", " + store.kind);
      const std::string name = "sales_wk";
      const std::string folder = name + "/db.incr_backup/db_0/";
      Chain(store, name);
      BackendPtr plain = store.backend();
      auto refusing = std::make_shared<std::atomic<bool>>(true);
      Repository repo(std::make_shared<RefusingBackend>(plain, "/db_0/" + c.stuck, refusing),
                      std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
      base::core::Result<Backups> found = repo.GetBackupFromBackend(CutCtx(), io_, name);
      ASSERT_TRUE(found.ok()) << found.error().Message();
      ASSERT_EQ(found->Incremental.size(), 1u);
      base::core::Error failed = repo.DeleteIncremental(CutCtx(), io_, *found->Incremental[0]);
      EXPECT_THAT(failed.Message(), ::testing::HasSubstr(folder + c.stuck + " (error: refused)"));
      BucketPtr bucket = *plain->PrefixedBucket(CutCtx());
      for (const std::string& kept : c.kept) {
        EXPECT_TRUE(*bucket->Exists(CutCtx(), folder + kept)) << kept;
      }
      EXPECT_TRUE(repo.GetBackupFromBackend(CutCtx(), io_, name).ok()) << "the chain no longer lists";

      // The next deletion of the name, the host healthy again.
      *refusing = false;
      Found again = repo.getBackupsFromBackend(CutCtx(), io_, {name}, /*remains=*/true);
      EXPECT_EQ(again.Incremental.size() + again.Remnants.size(), 1u) << "the next deletion finds nothing";
      for (const IncrementalBackupPtr& b : again.Incremental) EXPECT_FALSE(repo.DeleteIncremental(CutCtx(), io_, *b));
      for (const Remains& r : again.Remnants) EXPECT_FALSE(repo.DeleteRemains(CutCtx(), r));
      EXPECT_FALSE(Holds(*plain, name));
    }
  }
}

// An object in a chain's folder that no version names (a file an operator
// put there) is not taken away with the versions: the deletion removes
// them, leaves that object, and says that the chain's folder still holds
// it, which the next deletion of the name removes.
TEST_F(CutDeletions, AnObjectOfNoVersionStaysAndIsNamed) {
  for (const Store& store : Stores("foreign")) {
    SCOPED_TRACE(store.kind);
    const std::string name = "sales_fo";
    const std::string foreign = name + "/db.incr_backup/db_0/notes";
    Chain(store, name);
    store.put({{foreign, "kept by hand"}});
    BackendPtr plain = store.backend();
    Repository repo(plain, std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
    base::core::Result<Backups> found = repo.GetBackupFromBackend(CutCtx(), io_, name);
    ASSERT_TRUE(found.ok()) << found.error().Message();
    ASSERT_EQ(found->Incremental.size(), 1u);
    base::core::Error failed = repo.DeleteIncremental(CutCtx(), io_, *found->Incremental[0]);
    ASSERT_TRUE(failed);
    EXPECT_THAT(failed.Message(),
                ::testing::HasSubstr("the deletion of \"sales_fo\" is not done: its folder still holds"));
    EXPECT_THAT(failed.Message(), ::testing::HasSubstr(foreign));
    BucketPtr bucket = *plain->PrefixedBucket(CutCtx());
    EXPECT_TRUE(*bucket->Exists(CutCtx(), foreign));
    // As it says: the next deletion of the name, which its mark lets find
    // what stays, removes it.
    Found again = repo.getBackupsFromBackend(CutCtx(), io_, {name}, /*remains=*/true);
    ASSERT_EQ(again.Remnants.size(), 1u);
    EXPECT_FALSE(repo.DeleteRemains(CutCtx(), again.Remnants[0]));
    EXPECT_FALSE(Holds(*plain, name));
  }
}

// What a failed differential backup left after the chain's latest version
// (its snapshot, its blob list and the list's blobs, no metadata): a list
// the deletion cannot read stays with whatever it names, for the next
// deletion, which removes them all (in a directory and in both object
// stores).
TEST_F(CutDeletions, AnUnreadListOfAFailedVersionStaysWithItsBlobs) {
  for (const Store& store : Stores("unread")) {
    SCOPED_TRACE(store.kind);
    const std::string name = "sales_fd";
    const std::string folder = name + "/db.incr_backup/db_0/";
    Chain(store, name);
    store.put({{folder + "snapshot3", "s"}, {folder + "list3", BlobRecord(1, 51)}, {folder + "blobs/1_51", "b"}});
    BackendPtr plain = store.backend();
    auto refusing = std::make_shared<std::atomic<bool>>(true);
    Repository repo(std::make_shared<RefusingBackend>(plain, "/db_0/list3", refusing,
                                                      RefusingBackend::Op::Open),
                    std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
    base::core::Result<Backups> found = repo.GetBackupFromBackend(CutCtx(), io_, name);
    ASSERT_TRUE(found.ok()) << found.error().Message();
    ASSERT_EQ(found->Incremental.size(), 1u);
    EXPECT_THAT(repo.DeleteIncremental(CutCtx(), io_, *found->Incremental[0]).Message(),
                ::testing::HasSubstr("refused"));
    BucketPtr bucket = *plain->PrefixedBucket(CutCtx());
    for (const std::string kept : {"list3", "blobs/1_51"}) {
      EXPECT_TRUE(*bucket->Exists(CutCtx(), folder + kept)) << kept;
    }

    *refusing = false;
    found = repo.GetBackupFromBackend(CutCtx(), io_, name);
    ASSERT_TRUE(found.ok()) << found.error().Message();
    ASSERT_EQ(found->Incremental.size(), 1u);
    EXPECT_FALSE(repo.DeleteIncremental(CutCtx(), io_, *found->Incremental[0]));
    EXPECT_FALSE(Holds(*plain, name));
  }
}

// A key that may list, read and delete but not write: a chain's deletion
// goes on without its mark, removes the chain whole and says so at -v (in a
// directory and in both object stores).
TEST_F(CutDeletions, AMarkThatCannotBeWrittenDoesNotStopTheDeletion) {
  for (const Store& store : Stores("unmarked")) {
    SCOPED_TRACE(store.kind);
    const std::string name = "sales_ro";
    Chain(store, name);
    BackendPtr plain = store.backend();
    Repository repo(std::make_shared<RefusingBackend>(plain, kDeletionMark, std::make_shared<std::atomic<bool>>(true),
                                                      RefusingBackend::Op::Touch),
                    std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
    base::io::testing::Streams streams;
    streams.io->SetVerbosity(1);
    base::core::Result<Backups> found = repo.GetBackupFromBackend(CutCtx(), *streams.io, name);
    ASSERT_TRUE(found.ok()) << found.error().Message();
    ASSERT_EQ(found->Incremental.size(), 1u);
    base::core::Error err = repo.DeleteIncremental(CutCtx(), *streams.io, *found->Incremental[0]);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_FALSE(Holds(*plain, name));
    EXPECT_THAT(streams.log->str(),
                ::testing::HasSubstr("The deletion of \"" + name + "\" goes on without its mark " + name +
                                     "/db.incr_backup/" + kDeletionMark + ", which could not be written (refused)"));
  }
}

// A chain's deletion whose question whether an object of its latest
// version (the first to go) exists fails: the object is named once, under
// one heading, however many versions come after it (in a directory and in
// both object stores).
TEST_F(CutDeletions, AnObjectThatCouldNotBeAskedAboutIsNamedOnce) {
  for (const Store& store : Stores("unasked")) {
    SCOPED_TRACE(store.kind);
    const std::string name = "sales_ua";
    Chain(store, name);
    Repository repo(std::make_shared<RefusingBackend>(store.backend(), "/db_0/snapshot2",
                                                      std::make_shared<std::atomic<bool>>(true),
                                                      RefusingBackend::Op::Exists),
                    std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
    base::core::Result<Backups> found = repo.GetBackupFromBackend(CutCtx(), io_, name);
    ASSERT_TRUE(found.ok()) << found.error().Message();
    ASSERT_EQ(found->Incremental.size(), 1u);
    const std::string text = repo.DeleteIncremental(CutCtx(), io_, *found->Incremental[0]).Message();
    auto count = [&text](const std::string& what) {
      size_t n = 0;
      for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count(name + "/db.incr_backup/db_0/snapshot2 (error: refused)"), 1u) << text;
    EXPECT_EQ(count("Failed to delete the following blobs"), 1u) << text;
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
