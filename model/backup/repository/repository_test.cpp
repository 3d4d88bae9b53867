// The repository over a directory of this machine: the layout, the reading
// of metadata, validation, deletion and the catalogue file.
#include "model/backup/repository/repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "base/fs/fs.h"
#include "base/io/api.h"
#include "base/io/io_testing.h"
#include "base/io/noop.h"
#include "host/connection/connection.h"
#include "model/backup/backup_cache/cache_file.h"
#include "model/backup/repository/forwarding_backend_testing.h"
#include "model/backup/repository/keys.h"
#include "tests/support/fake_sleep.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace traskel::model::backup::repository {
namespace {

namespace fsys = std::filesystem;

const base::core::ContextPtr& RepoCtx() {
  static const base::core::ContextPtr ctx = base::core::Context::Background();
  return ctx;
}

std::shared_ptr<host::connection::Fs> Local() {
  return std::make_shared<host::connection::LocalFs>(std::shared_ptr<base::fs::Fs>(base::fs::NewOsFs()));
}

void Write(const std::string& path, const std::string& data) {
  fsys::create_directories(fsys::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string Metadata(const std::string& name, const std::string& db, int partitions, const std::string& checksum = "",
                     const std::string& incr = "") {
  std::string j = "{\"Backup_Id\":\"run-" + name + "\",\"Cluster_Name\":\"prod\",\"Cluster_Id\":\"c1\",";
  j += "\"Database_Name\":\"" + db + "\",\"Start_Timestamp\":\"2024-05-06 07:08:09\",";
  j += "\"End_Timestamp\":\"2024-05-06 07:09:09\",\"Num_Partitions\":\"" + std::to_string(partitions) + "\",";
  j += "\"Backup_Path\":\"/repo/" + name + "/" + db + "\",\"Checksum\":\"" + checksum + "\",\"Status\":\"Success\",";
  j += "\"Size\":\"3\",\"Lockfree_Timestamp\":\"1\"";
  if (!incr.empty()) j += ",\"Incr_Backup_Id\":\"" + incr + "\"";
  return j + "}";
}

std::string WithDatabase(std::string metadata, const std::string& db) {
  const std::string from = "\"Database_Name\":\"db\"";
  return metadata.replace(metadata.find(from), from.size(), "\"Database_Name\":\"" + db + "\"");
}

// The 16-byte blob list record of (term, LSN).
std::string Blob(uint64_t term, uint64_t lsn) {
  std::string r(16, '\0');
  for (int i = 0; i < 8; ++i) {
    r[i] = static_cast<char>(term >> (8 * i));
    r[8 + i] = static_cast<char>(lsn >> (8 * i));
  }
  return r;
}

class FileRepository : public ::testing::Test {
 protected:
  FileRepository() : root(dir / "repo") {
    fsys::create_directories(root);
    backend =
        *NewBackend(RepoCtx(), "file://" + root,
                    BackendDeps{[] { return base::core::Result<std::shared_ptr<host::connection::Fs>>(Local()); }});
    repo = std::make_unique<Repository>(backend, std::make_shared<BackupCache>(),
                                        std::make_shared<IncrementalBackupCache>());
    catalogue = {os.get(), dir / "backup-cache.hcl"};
  }
  BucketPtr Open() { return std::move(*backend->PrefixedBucket(RepoCtx())); }
  std::string P(const std::string& key) const { return root + "/" + key; }
  // Version 2 of the chain "inc" of db "db" with `partitions` partitions
  // (and the database's own folder), each list naming two blobs.
  void WriteWideVersion(int partitions) {
    const std::string chain = "inc/db.incr_backup/";
    Write(P(chain + "9f.dbId"), "");
    Write(P(chain + "c1.clusterId"), "");
    Write(P(chain + "2.fin"), Metadata("inc", "db", partitions));
    for (int p = -1; p < partitions; ++p) {
      const std::string folder = chain + (p < 0 ? "db" : "db_" + std::to_string(p));
      Write(P(folder + "/snapshot2"), "s");
      Write(P(folder + "/list2"), Blob(1, 0) + Blob(1, 1));
      Write(P(folder + "/blobs/1_0"), "b");
      Write(P(folder + "/blobs/1_1"), "b");
    }
  }

  // A full backup `name` of db "db" with `partitions` partitions, its
  // objects holding their own keys.
  Backup AddFull(const std::string& name, int partitions, int columns_of_0 = 0) {
    std::string checksum;
    auto put = [&](const std::string& key) { Write(P(key), key); };
    std::string ref = getReferencePartitionKey("file", name, "db");
    put(ref);
    checksum = FormatCrc(Crc32c(0, ref));
    for (int p = 0; p < partitions; ++p) {
      std::string snap = getRowstoreSnapshotKey("file", name, "db", p);
      put(snap);
      checksum += FormatCrc(Crc32c(0, snap));
      uint32_t crc = 0;
      for (int j = 0; p == 0 && j < columns_of_0; ++j) {
        std::string key = getColumnstoreKey("file", name, "db", p, j);
        put(key);
        crc = Crc32c(crc, key);
      }
      if (p == 0 && columns_of_0 > 0) checksum += FormatCrc(crc);
    }
    Write(P(name + "/BACKUP_COMPLETE"), Metadata(name, "db", partitions, checksum));
    return *ParseBackupMetadata(Metadata(name, "db", partitions, checksum), name + "/BACKUP_COMPLETE");
  }

  tests::support::TempDir dir;
  std::string root;
  std::unique_ptr<base::fs::Fs> os = base::fs::NewOsFs();
  BackendPtr backend;
  std::unique_ptr<Repository> repo;
  CatalogueFile catalogue;
  base::io::NoOp io;
};

TEST_F(FileRepository, BucketListsFilesThenDirectoriesAndKeepsKeysInside) {
  Write(P("notes"), "n");
  fsys::create_directories(P("bk2"));
  fsys::create_directories(P("bk1"));
  Write(P("bk1/BACKUP_COMPLETE"), "{}");
  BucketPtr b = Open();
  auto root_list = b->List(RepoCtx(), "");
  ASSERT_TRUE(root_list.ok());
  EXPECT_EQ(*root_list, (std::vector<ListEntry>{{"notes", false}, {"bk1", true}, {"bk2", true}}));
  auto bk1 = b->List(RepoCtx(), "bk1");
  ASSERT_TRUE(bk1.ok());
  EXPECT_EQ(*bk1, (std::vector<ListEntry>{{"bk1/BACKUP_COMPLETE", false}}));
  EXPECT_FALSE(b->List(RepoCtx(), "missing").ok());
  // Keys that leave the directory, or name it, never reach the host.
  Write(dir / "canary", "alive");
  for (const std::string key : {"..", "../canary", "bk1/../..", "", "/", "."}) {
    EXPECT_TRUE(b->Delete(RepoCtx(), key)) << key;
    EXPECT_FALSE(b->Exists(RepoCtx(), key).ok()) << key;
  }
  EXPECT_TRUE(fsys::exists(dir / "canary"));
  EXPECT_TRUE(fsys::exists(root));
  EXPECT_TRUE(b->Open(RepoCtx(), "absent").error().Is(kErrBlobNotFound));
  // The first absent key of many; a key outside counts where it stands.
  EXPECT_EQ(*b->FirstAbsent(RepoCtx(), {"notes", "bk1/BACKUP_COMPLETE", "absent", "notes"}), 2u);
  EXPECT_EQ(*b->FirstAbsent(RepoCtx(), {"notes", "bk1"}), 2u);
  EXPECT_EQ(*b->FirstAbsent(RepoCtx(), {"absent", "../canary"}), 0u);
  EXPECT_FALSE(b->FirstAbsent(RepoCtx(), {"notes", "../canary", "absent"}).ok());
}

TEST_F(FileRepository, TouchCreatesTheDirectoryPrivately) {
  fsys::remove_all(root);
  ASSERT_FALSE(Open()->Touch(RepoCtx(), ".marker"));
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(P(".marker").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Keys, BothLayouts) {
  struct Case {
    std::string got, file, store;
  };
  auto both = [](auto fn) { return std::make_pair(fn("file"), fn("s3")); };
  const std::pair<std::pair<std::string, std::string>, std::pair<std::string, std::string>> cases[] = {
      {both([](auto p) { return getColumnstoreKey(p, "bk1", "db", 12, 3); }),
       {"bk1/db_12.backup_columns3.tar", "bk1/db.backup/db_12_columns3.tar"}},
      {both([](auto p) { return getBackupCompleteKey(p, "bk1", "db"); }),
       {"bk1/BACKUP_COMPLETE", "bk1/db.backup/BACKUP_COMPLETE"}},
      {both([](auto p) { return getReferencePartitionKey(p, "bk1", "db"); }), {"bk1/db.backup", "bk1/db.backup/db"}},
      {both([](auto p) { return getRowstoreSnapshotKey(p, "bk1", "db", 0); }), {"bk1/db_0.backup", "bk1/db.backup/db_0"}},
      {both([](auto p) { return getManifestKey(p, "bk1", "db", "db_2"); }),
       {"bk1/db_2.backup.manifest", "bk1/db.backup/db_2.manifest"}},
      {both([](auto) { return getIDFinKey("bk2", "db", "4"); }), {"bk2/db.incr_backup/4.fin", "bk2/db.incr_backup/4.fin"}},
      {both([](auto) { return getIncrementalPartitionPrefix("bk2/", "db", "db_1"); }),
       {"bk2/db.incr_backup/db_1", "bk2/db.incr_backup/db_1"}},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST_F(FileRepository, MetadataReads) {
  const std::string good = Metadata("b1", "db", 0);
  struct Case {
    std::string contents;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      {good + std::string(kMaxMetadataSize - 1 - good.size(), ' '), ""},
      {good + std::string(kMaxMetadataSize - good.size(), ' '), "Backup metadata file at \"b1/BACKUP_COMPLETE\" is way too large"},
      {"", "backup metadata file(BACKUP_COMPLETE or ID.fin) file is empty"},
      {"{\"Backup_Id\":", "failed to unmarshal backup metadata at b1/BACKUP_COMPLETE: "},
      // Names that would take keys out of the backup.
      {Metadata("..", "db", 0), "failed to unmarshal backup metadata at b1/BACKUP_COMPLETE: invalid backup name \"..\""},
      {WithDatabase(good, ".."), "failed to unmarshal backup metadata at b1/BACKUP_COMPLETE: invalid database name \"..\""},
      {WithDatabase(good, "a/b"), "failed to unmarshal backup metadata at b1/BACKUP_COMPLETE: invalid database name \"a/b\""},
      {Metadata("b1", "db", 0, "", "1;DROP"), "failed to unmarshal backup metadata at b1/BACKUP_COMPLETE: invalid incremental backup ID \"1;DROP\""},
  };
  BucketPtr b = Open();
  for (const Case& c : cases) {
    Write(P("b1/BACKUP_COMPLETE"), c.contents);
    base::core::Result<Backup> r = readBackup(RepoCtx(), *b, "b1/BACKUP_COMPLETE");
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message().substr(0, c.error.size()), c.error);
    }
  }
  fsys::remove(P("b1/BACKUP_COMPLETE"));
  EXPECT_NE(readBackup(RepoCtx(), *b, "b1/BACKUP_COMPLETE").error().As<ErrBackupMetadataDoesNotExist>(), nullptr);
}

TEST_F(FileRepository, ScansFullAndIncrementalBackups) {
  AddFull("full1", 2);
  Write(P("inc/db.incr_backup/9f.dbId"), "");
  Write(P("inc/db.incr_backup/c1.clusterId"), "");
  Write(P("inc/db.incr_backup/5.fin"), Metadata("inc", "db", 1, "", ""));
  Write(P("inc/db.incr_backup/7.fin"), Metadata("inc", "db", 1, "", ""));
  fsys::create_directories(P("inc/db.incr_backup/db_0"));
  Write(P("stray/readme"), "");
  auto all = repo->ListFromBackend(RepoCtx(), io);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->Full.size(), 1u);
  EXPECT_EQ(all->Full[0].GetName(), "full1");
  ASSERT_EQ(all->Incremental.size(), 1u);
  EXPECT_EQ(all->Incremental[0]->Versions.size(), 2u);
  EXPECT_EQ(all->Incremental[0]->LatestID, "7");
  EXPECT_EQ(all->Incremental[0]->Versions.at("5").DatabaseID, "9f");
  Write(P("inc/db.incr_backup/a0.dbId"), "");
  auto malformed = repo->ListFromBackend(RepoCtx(), io);
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().Message(),
            "incremental backup at \"inc/db.incr_backup\" is malformed: found more than one dbId file");
}

// A backup whose metadata file is cut short is left out of the listing with
// a warning that names it and its file; the others are listed.
TEST_F(FileRepository, ACutMetadataFileIsLeftOutWithAWarning) {
  AddFull("good", 1);
  AddFull("cut", 1);
  const std::string whole = Metadata("cut", "db", 1);
  Write(P("cut/BACKUP_COMPLETE"), whole.substr(0, whole.size() / 2));
  base::io::testing::Streams streams;
  auto all = repo->ListFromBackend(RepoCtx(), *streams.io);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->Full.size(), 1u);
  EXPECT_EQ(all->Full[0].GetName(), "good");
  EXPECT_THAT(streams.out->str(), ::testing::StartsWith("WARNING: the backup \"cut\" is left out: failed to "
                                                        "unmarshal backup metadata at cut/BACKUP_COMPLETE: "));
}

// One version of an incremental backup: from the catalogue when it holds it
// (the repository is not read), else its .fin alone when the catalogue knows
// the backup, else the backup's whole folder; whether the catalogue changed
// tells the caller to save it, also with an error; a version that is not
// there is named with those that are.
TEST_F(FileRepository, OneIncrementalVersionFromTheCatalogueOrTheRepository) {
  struct Case {
    const char* name;
    bool catalogued;          // a lookup of version 5 came first
    bool folder_gone;         // the backup's folder is removed before the lookup
    const char* added;        // a .fin written before the lookup
    const char* backup;
    const char* id;
    std::string error;        // empty: the version is found
    bool changed;
  };
  const std::string at = repo->ID();
  const Case cases[] = {
      {"from the repository", false, false, "", "inc", "5", "", true},
      {"from the catalogue alone", true, true, "", "inc", "5", "", false},
      {"a version the catalogue lacks", true, false, "7", "inc", "7", "", true},
      {"a catalogued backup without the version", true, false, "", "inc", "8",
       "backup \"inc\" with incremental id \"8\" not found at " + at + " (its catalogued versions: 5, 12)", false},
      {"a backup without the version", false, false, "", "inc", "8",
       "incremental backup version \"8\" not found (its versions: 5, 12)", true},
      {"a full backup", false, false, "", "full1", "5", "backup \"full1\" not found at " + at, false},
      {"a folder without a backup", false, false, "", "empty", "5", "no backup found for \"empty\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(root);
    AddFull("full1", 1);
    Write(P("inc/db.incr_backup/9f.dbId"), "");
    Write(P("inc/db.incr_backup/c1.clusterId"), "");
    Write(P("inc/db.incr_backup/5.fin"), Metadata("inc", "db", 1));
    Write(P("inc/db.incr_backup/12.fin"), Metadata("inc", "db", 1));
    fsys::create_directories(P("empty"));
    repo = std::make_unique<Repository>(backend, std::make_shared<BackupCache>(),
                                        std::make_shared<IncrementalBackupCache>());
    if (c.catalogued) ASSERT_TRUE(repo->GetIncrementalBackup(RepoCtx(), io, "inc", "5").version.ok());
    if (c.folder_gone) fsys::remove_all(P("inc"));
    if (*c.added) Write(P(std::string("inc/db.incr_backup/") + c.added + ".fin"), Metadata("inc", "db", 1));

    Repository::VersionLookup got = repo->GetIncrementalBackup(RepoCtx(), io, c.backup, c.id);
    EXPECT_EQ(got.cacheChanged, c.changed);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.version.ok());
      EXPECT_EQ(got.version.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.version.ok()) << got.version.error().Message();
    EXPECT_EQ(got.version->GetName(), "inc");
    EXPECT_EQ(got.version->IncrBackupID, c.id);
    EXPECT_EQ(got.version->DatabaseID, "9f");
    // The catalogue holds the version now.
    std::vector<IncrementalBackup> listed = repo->incrementalCache().List(repo->ID());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].GetVersion(c.id).ok());
  }
}

// The machine's file system, except that the directories named `refused`
// cannot be read (as lost+found at the root of a file system cannot by
// anyone but root).
class RefusingFs final : public base::fs::Fs {
 public:
  explicit RefusingFs(std::string refused) : refused_(std::move(refused)) {}
  base::core::Result<base::fs::FilePtr> OpenFile(const std::string& p, int f, base::fs::Mode m) override {
    return os_->OpenFile(p, f, m);
  }
  base::core::Result<base::fs::FileInfo> Stat(const std::string& p) override { return os_->Stat(p); }
  base::core::Result<base::fs::FileInfo> Lstat(const std::string& p) override { return os_->Lstat(p); }
  base::core::Result<std::vector<base::fs::FileInfo>> ReadDir(const std::string& p) override {
    if (fsys::path(p).filename() == refused_) return base::fs::MakePathError("open", p, EACCES);
    return os_->ReadDir(p);
  }
  base::core::Error Mkdir(const std::string& p, base::fs::Mode m) override { return os_->Mkdir(p, m); }
  base::core::Error MkdirAll(const std::string& p, base::fs::Mode m) override { return os_->MkdirAll(p, m); }
  base::core::Error Remove(const std::string& p) override { return os_->Remove(p); }
  base::core::Error RemoveAll(const std::string& p) override {
    if (fsys::path(p).filename() == refused_) return base::fs::MakePathError("remove", p, EACCES);
    return os_->RemoveAll(p);
  }
  base::core::Error Rename(const std::string& a, const std::string& b) override { return os_->Rename(a, b); }
  base::core::Error Chmod(const std::string& p, base::fs::Mode m) override { return os_->Chmod(p, m); }
  base::core::Error Chown(const std::string& p, uint32_t u, uint32_t g) override { return os_->Chown(p, u, g); }
  base::core::Error Symlink(const std::string& t, const std::string& l) override { return os_->Symlink(t, l); }
  base::core::Result<std::string> Readlink(const std::string& p) override { return os_->Readlink(p); }
  base::core::Error SyncDir(const std::string& p) override { return os_->SyncDir(p); }
  bool IsOs() const override { return true; }

 private:
  std::string refused_;
  std::unique_ptr<base::fs::Fs> os_ = base::fs::NewOsFs();
};

// A folder of the repository that cannot be read and so cannot be a backup
// (lost+found of a mounted file system) is passed over; a folder that
// cannot be read inside a backup still fails the listing.
TEST_F(FileRepository, AnUnreadableFolderIsPassedOverOnlyAtTheTop) {
  AddFull("full1", 1);
  fsys::create_directories(P("lost+found"));
  Write(P("inc/db.incr_backup/9f.dbId"), "");
  Write(P("inc/db.incr_backup/5.fin"), Metadata("inc", "db", 1, "", ""));
  struct Case {
    std::string refused;
    size_t full;         // listed, when the listing succeeds
    std::string error;   // its start, when it fails
  } cases[] = {
      {"lost+found", 1, ""},
      {"db.incr_backup", 0, "open " + P("inc/db.incr_backup") + ": permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    auto fs = std::make_shared<host::connection::LocalFs>(std::make_shared<RefusingFs>(c.refused));
    BackendPtr refusing =
        *NewBackend(RepoCtx(), "file://" + root,
                    BackendDeps{[fs] { return base::core::Result<std::shared_ptr<host::connection::Fs>>(fs); }});
    Repository r(refusing, std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
    auto all = r.ListFromBackend(RepoCtx(), io);
    if (c.error.empty()) {
      ASSERT_TRUE(all.ok()) << all.error().Message();
      ASSERT_EQ(all->Full.size(), c.full);
      EXPECT_EQ(all->Full[0].GetName(), "full1");
      EXPECT_EQ(all->Incremental.size(), 1u);
    } else {
      ASSERT_FALSE(all.ok());
      EXPECT_EQ(all.error().Message().substr(0, c.error.size()), c.error) << all.error().Message();
    }
  }
}

// A metadata file that names another backup than its folder's would lead
// deletion and validation there: it is not taken.
TEST_F(FileRepository, MetadataNamingAnotherBackupIsSkipped) {
  AddFull("victim", 0);
  Write(P("evil/BACKUP_COMPLETE"), Metadata("victim", "db", 0));
  auto found = repo->GetBackupFromBackend(RepoCtx(), io, "evil");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().Message(), "no backup found for \"evil\"");
  EXPECT_FALSE(repo->GetBackupFromBackend(RepoCtx(), io, "../repo").ok());
}

// A name that no folder of the repository holds is not found, in the words
// of the object stores.
TEST_F(FileRepository, ANameWithoutAFolderIsNotFound) {
  AddFull("full1", 1);
  auto found = repo->GetBackupFromBackend(RepoCtx(), io, "no-such-backup");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().Message(), "no backup found for \"no-such-backup\"");
}

TEST_F(FileRepository, ValidatesFullBackups) {
  Backup b = AddFull("b1", 3, 2);
  EXPECT_FALSE(repo->Validate(RepoCtx(), {b, true}));
  EXPECT_EQ(b.Checksum.size(), 8u * (1 + 3 + 1));
  Backup upper = b;
  upper.Checksum[0] = static_cast<char>(std::toupper(upper.Checksum[0]) == upper.Checksum[0] ? 'A' : std::toupper(upper.Checksum[0]));
  EXPECT_EQ(repo->Validate(RepoCtx(), {upper, true}).Message(), "checksums don't match");
  EXPECT_FALSE(repo->Validate(RepoCtx(), {upper, false}));
  // A gap ends the columnstore series: object 3 is never read.
  Write(P(getColumnstoreKey("file", "b1", "db", 0, 3)), "not counted");
  EXPECT_FALSE(repo->Validate(RepoCtx(), {b, true}));
  fsys::remove(P(getRowstoreSnapshotKey("file", "b1", "db", 1)));
  EXPECT_EQ(repo->Validate(RepoCtx(), {b, false}).Message(), "rowstore snapshot (b1/db_1.backup) doesn't exist");
  fsys::remove(P(getReferencePartitionKey("file", "b1", "db")));
  EXPECT_EQ(repo->Validate(RepoCtx(), {b, false}).Message(), "reference partition (b1/db.backup) doesn't exist");
}

// The file repository's buckets, watched: how many object streams are open
// at once, and which keys were opened (found or not). With `at_once` false
// the bucket answers existence key by key, as a cloud bucket does.
class WatchedBackend final : public testing::ForwardingBackend {
 public:
  struct State {
    std::mutex mu;
    int open = 0, most = 0;
    bool at_once = true;
    std::vector<std::string> tried;
    // The objects read ahead and not yet done with, by folder, each counted
    // as the bytes its read allowed: a blob list until its blobs are asked
    // about or deleted, any object until it is opened alone at its turn; the
    // most at once.
    std::map<std::string, size_t> held;
    size_t most_held = 0;
  };
  WatchedBackend(BackendPtr inner, std::shared_ptr<State> state)
      : testing::ForwardingBackend(std::move(inner)), state_(std::move(state)) {}

 private:
  class Stream final : public ReadCloser {
   public:
    Stream(ReadCloserPtr inner, std::shared_ptr<State> s) : inner_(std::move(inner)), s_(std::move(s)) {}
    ~Stream() override { Close().Ignore(); }
    base::core::Result<size_t> Read(char* buffer, size_t size) override { return inner_->Read(buffer, size); }
    int Fd() const override { return -1; }
    base::core::Error Close() override {
      if (!inner_) return {};
      base::core::Error err = inner_->Close();
      inner_.reset();
      std::lock_guard lock(s_->mu);
      --s_->open;
      return err;
    }

   private:
    ReadCloserPtr inner_;
    std::shared_ptr<State> s_;
  };
  class Watched final : public testing::ForwardingBucket {
   public:
    Watched(BucketPtr inner, std::shared_ptr<State> s)
        : testing::ForwardingBucket(std::move(inner)), s_(std::move(s)) {}
    base::core::Result<std::optional<std::vector<size_t>>> FirstAbsentOfEachAtOnce(
        const base::core::ContextPtr& c, const std::vector<std::vector<std::string>>& lists) override {
      if (!s_->at_once) return Bucket::FirstAbsentOfEachAtOnce(c, lists);
      {
        std::lock_guard lock(s_->mu);
        for (const std::vector<std::string>& keys : lists) {
          for (const std::string& key : keys) {
            if (size_t blobs = key.find("/blobs/"); blobs != std::string::npos) s_->held.erase(key.substr(0, blobs));
          }
        }
      }
      return inner_->FirstAbsentOfEachAtOnce(c, lists);
    }
    std::vector<Head> ReadHeadEachAtOnce(const base::core::ContextPtr& c, const std::vector<std::string>& keys,
                                         size_t bytes) override {
      if (!s_->at_once) return Bucket::ReadHeadEachAtOnce(c, keys, bytes);
      std::vector<Head> heads = inner_->ReadHeadEachAtOnce(c, keys, bytes);
      std::lock_guard lock(s_->mu);
      for (size_t i = 0; i < keys.size() && i < heads.size(); ++i) {
        if (heads[i].known && heads[i].exists) s_->held[keys[i].substr(0, keys[i].rfind('/'))] = bytes;
      }
      size_t held = 0;
      for (const auto& [folder, allowed] : s_->held) held += allowed;
      s_->most_held = std::max(s_->most_held, held);
      return heads;
    }
    std::vector<Deletion> DeleteEachExisting(const base::core::ContextPtr& c, const std::vector<std::string>& keys,
                                             bool to_first_gap) override {
      if (!s_->at_once) return Bucket::DeleteEachExisting(c, keys, to_first_gap);
      {
        std::lock_guard lock(s_->mu);
        for (const std::string& key : keys) {
          if (size_t blobs = key.find("/blobs/"); blobs != std::string::npos) s_->held.erase(key.substr(0, blobs));
        }
      }
      return inner_->DeleteEachExisting(c, keys, to_first_gap);
    }
    std::optional<std::vector<base::core::Result<std::vector<ListEntry>>>> ListEachAtOnce(
        const base::core::ContextPtr& c, const std::vector<std::string>& prefixes) override {
      if (!s_->at_once) return Bucket::ListEachAtOnce(c, prefixes);
      return inner_->ListEachAtOnce(c, prefixes);
    }
    // With `at_once`, the file bucket's one pass over all objects: one
    // stream while it lasts.
    base::core::Error ReadEach(const base::core::ContextPtr& c, const std::vector<std::string>& keys,
                               const ChunkSink& consume) override {
      if (!s_->at_once) return Bucket::ReadEach(c, keys, consume);
      {
        std::lock_guard lock(s_->mu);
        s_->tried.insert(s_->tried.end(), keys.begin(), keys.end());
        s_->most = std::max(s_->most, ++s_->open);
      }
      base::core::Error err = inner_->ReadEach(c, keys, consume);
      std::lock_guard lock(s_->mu);
      --s_->open;
      return err;
    }
    base::core::Result<ReadCloserPtr> Open(const base::core::ContextPtr& c, const std::string& key) override {
      {
        std::lock_guard lock(s_->mu);
        s_->tried.push_back(key);
        s_->held.erase(key.substr(0, key.rfind('/')));
      }
      base::core::Result<ReadCloserPtr> stream = inner_->Open(c, key);
      if (!stream.ok()) return stream.error();
      std::lock_guard lock(s_->mu);
      s_->most = std::max(s_->most, ++s_->open);
      return ReadCloserPtr(std::make_unique<Stream>(std::move(*stream), s_));
    }

   private:
    std::shared_ptr<State> s_;
  };
  BucketPtr Wrap(BucketPtr bucket) const override { return std::make_unique<Watched>(std::move(bucket), state_); }
  std::shared_ptr<State> state_;
};

// A full checksum reads one object at a time: a stream holds a remote host's
// session until its end.
TEST_F(FileRepository, ChecksumHoldsOneStreamAtATime) {
  Backup b = AddFull("b1", 8, 3);
  for (bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "one pass" : "object by object");
    auto state = std::make_shared<WatchedBackend::State>();
    state->at_once = at_once;
    Repository watched(std::make_shared<WatchedBackend>(backend, state), std::make_shared<BackupCache>(),
                       std::make_shared<IncrementalBackupCache>());
    EXPECT_FALSE(watched.Validate(RepoCtx(), {b, true}));
    EXPECT_EQ(state->most, 1);
    EXPECT_EQ(state->open, 0);
    Backup wrong = b;
    wrong.Checksum.back() = wrong.Checksum.back() == '0' ? '1' : '0';
    EXPECT_EQ(watched.Validate(RepoCtx(), {wrong, true}).Message(), "checksums don't match");
  }
}

// The columnstore series end where the bucket says, when it answers for all
// partitions at once: no absent object is opened, but past the indices asked
// about, and without such an answer, the first absent one is tried.
TEST_F(FileRepository, ChecksumOpensNoAbsentColumnstoreObjectAfterOneQuestion) {
  struct Case {
    std::string name;
    bool at_once;
    int columns_of_0;
    std::vector<std::string> absent_tried;
  };
  const std::string b = "b1/db_";
  const std::vector<Case> cases = {
      {"answered at once", true, 2, {}},
      {"longer than asked about", true, 18, {b + "0.backup_columns18.tar"}},
      {"key by key", false, 2,
       {b + "0.backup_columns2.tar", b + "1.backup_columns0.tar", b + "2.backup_columns0.tar"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(P("b1"));
    Backup backup = AddFull("b1", 3, c.columns_of_0);
    auto state = std::make_shared<WatchedBackend::State>();
    state->at_once = c.at_once;
    Repository watched(std::make_shared<WatchedBackend>(backend, state), std::make_shared<BackupCache>(),
                       std::make_shared<IncrementalBackupCache>());
    EXPECT_FALSE(watched.Validate(RepoCtx(), {backup, true}));
    std::vector<std::string> absent;
    for (const std::string& key : state->tried) {
      if (!fsys::exists(P(key))) absent.push_back(key);
    }
    EXPECT_EQ(absent, c.absent_tried);
    EXPECT_EQ(state->tried.size(), 1 + 3 + c.columns_of_0 + c.absent_tried.size());
  }
}

// The published CRC-32C values (the check value and the 32-byte vectors of
// the iSCSI standard), whole and continued from every split point.
TEST(Crc32c, PublishedValuesWholeAndInPieces) {
  std::string up, down;
  for (int i = 0; i < 32; ++i) {
    up += static_cast<char>(i);
    down += static_cast<char>(31 - i);
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "00000000"},
      {"123456789", "e3069283"},
      {std::string(32, '\0'), "8a9136aa"},
      {std::string(32, '\xff'), "62a8ab43"},
      {up, "46dd794e"},
      {down, "113fdb5c"},
      {up + down + "123456789" + up, "4c651f61"},
  };
  for (const auto& [data, want] : cases) {
    EXPECT_EQ(FormatCrc(Crc32c(0, data)), want) << data.size() << " bytes";
    for (size_t split = 0; split <= data.size(); ++split) {
      std::string_view view(data);
      EXPECT_EQ(FormatCrc(Crc32c(Crc32c(0, view.substr(0, split)), view.substr(split))), want)
          << data.size() << " bytes split at " << split;
    }
  }
}

TEST(DecodeBlob, LittleEndianTermAndLsn) {
  auto [term, lsn] = decodeBlob("\x01\0\0\0\0\0\0\0\x2a\0\0\0\0\0\0\0");
  EXPECT_EQ(term, 1u);
  EXPECT_EQ(lsn, 42u);
}

TEST_F(FileRepository, BlobListsAreReadInWholeRecords) {
  struct Case {
    size_t records;
    size_t extra_bytes;
    size_t looked_up;
    bool malformed;
  };
  const Case cases[] = {{0, 0, 0, false}, {2, 8, 0, true}, {100, 8, 100, true}, {150, 0, 150, false}};
  for (const Case& c : cases) {
    std::string list;
    for (size_t i = 0; i < c.records; ++i) list += Blob(1, i);
    list += std::string(c.extra_bytes, 'x');
    Write(P("inc/db.incr_backup/db/list3"), list);
    std::vector<std::string> keys;
    BucketPtr b = Open();
    base::core::Error err =
        repo->ProcessIncrementalBlobList(RepoCtx(), *b, "inc/db.incr_backup/db/list3", "inc/db.incr_backup/db",
                                         [&](const base::core::ContextPtr&, Bucket&, const std::string& key) {
                                           keys.push_back(key);
                                           return base::core::Error();
                                         });
    EXPECT_EQ(keys.size(), c.looked_up) << list.size();
    if (!keys.empty()) EXPECT_EQ(keys[0], "inc/db.incr_backup/db/blobs/1_0");
    EXPECT_EQ(err.Message(), c.malformed ? "malformed blob list (inc/db.incr_backup/db/list3)" : "") << list.size();
  }
}

TEST_F(FileRepository, ValidatesAndDeletesIncrementalBackups) {
  Write(P("inc/db.incr_backup/9f.dbId"), "");
  Write(P("inc/db.incr_backup/c1.clusterId"), "");
  Write(P("inc/db.incr_backup/2.fin"), Metadata("inc", "db", 1));
  for (const std::string part : {"db", "db_0"}) {
    Write(P("inc/db.incr_backup/" + part + "/snapshot2"), "s");
    Write(P("inc/db.incr_backup/" + part + "/list2"), Blob(1, 42) + Blob(2, 7));
    Write(P("inc/db.incr_backup/" + part + "/blobs/1_42"), "b");
    Write(P("inc/db.incr_backup/" + part + "/blobs/2_7"), "b");
  }
  auto found = repo->GetBackupFromBackend(RepoCtx(), io, "inc");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  ASSERT_EQ(found->Incremental.size(), 1u);
  const IncrementalBackup& inc = *found->Incremental[0];
  EXPECT_FALSE(repo->ValidateIncremental(RepoCtx(), inc.GetLatest()));
  fsys::remove(P("inc/db.incr_backup/db_0/blobs/2_7"));
  EXPECT_EQ(repo->ValidateIncremental(RepoCtx(), inc.GetLatest()).Message(),
            "blob (inc/db.incr_backup/db_0/blobs/2_7) doesn't exist");
  Write(dir / "canary", "alive");
  EXPECT_FALSE(repo->DeleteIncremental(RepoCtx(), io, inc));
  EXPECT_FALSE(fsys::exists(P("inc")));
  EXPECT_TRUE(fsys::exists(dir / "canary"));
  // Its objects all gone (a catalogue that still lists it): no complaint,
  // and nothing made.
  EXPECT_FALSE(repo->DeleteIncremental(RepoCtx(), io, inc));
  EXPECT_FALSE(fsys::exists(P("inc")));
}

// After a differential backup failed, what its statement wrote after the
// chain's latest listed version goes (its snapshots, blob lists, the blobs
// they name, a version metadata that cannot be read); the listed versions
// keep every object, the latest one too.
TEST_F(FileRepository, AFailedVersionGoesAndTheListedOnesStay) {
  const std::string chain = "inc/db.incr_backup/";
  Write(P(chain + "9f.dbId"), "");
  Write(P(chain + "c1.clusterId"), "");
  std::vector<std::string> kept = {chain + "9f.dbId", chain + "c1.clusterId"}, gone;
  for (int v : {1, 2}) {
    Write(P(chain + std::to_string(v) + ".fin"), Metadata("inc", "db", 1, "", std::to_string(v)));
    kept.push_back(chain + std::to_string(v) + ".fin");
  }
  Write(P(chain + "3.fin"), "{\"cut");  // the failed statement's, half written
  gone.push_back(chain + "3.fin");
  for (const std::string part : {"db", "db_0"}) {
    for (int v : {1, 2, 3}) {
      const std::string n = std::to_string(v);
      const std::string blob = chain + part + "/blobs/" + n + "_" + n;
      Write(P(chain + part + "/snapshot" + n), "s");
      Write(P(chain + part + "/list" + n), Blob(uint64_t(v), uint64_t(v)));
      Write(P(blob), "b");
      for (const std::string& key : {chain + part + "/snapshot" + n, chain + part + "/list" + n, blob}) {
        (v == 3 ? gone : kept).push_back(key);
      }
    }
  }
  std::string latest;
  base::core::Error err = repo->RemoveFailedVersion(RepoCtx(), io, "inc", &latest);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(latest, "2");
  for (const std::string& key : kept) EXPECT_TRUE(fsys::exists(P(key))) << key << " of a listed version went";
  for (const std::string& key : gone) EXPECT_FALSE(fsys::exists(P(key))) << key << " of the failed version stayed";
  auto found = repo->GetBackupFromBackend(RepoCtx(), io, "inc");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  ASSERT_EQ(found->Incremental.size(), 1u);
  EXPECT_FALSE(repo->ValidateIncremental(RepoCtx(), found->Incremental[0]->GetLatest()));
}

// The host's file operations, counted: the questions about single paths,
// and the batches of removals (each a single command on a remote host);
// one path refuses to go.
class CountingFs final : public host::connection::Fs {
 public:
  using Mode = base::fs::Mode;
  explicit CountingFs(std::string refused) : refused_(std::move(refused)) {}
  base::core::Result<bool> Exists(const base::core::ContextPtr& c, const std::string& p) override {
    ++singles;
    return inner_->Exists(c, p);
  }
  base::core::Result<size_t> FirstMissing(const base::core::ContextPtr& c,
                                          const std::vector<std::string>& paths) override {
    ++batches;
    return inner_->FirstMissing(c, paths);
  }
  base::core::Result<std::vector<size_t>> FirstMissingOfEach(
      const base::core::ContextPtr& c, const std::vector<std::vector<std::string>>& lists) override {
    ++batches;
    return inner_->FirstMissingOfEach(c, lists);
  }
  base::core::Result<host::connection::DirListing> ListDir(const base::core::ContextPtr& c,
                                                           const std::string& d) override {
    ++listings;
    return inner_->ListDir(c, d);
  }
  std::vector<base::core::Result<host::connection::DirListing>> ListDirEach(
      const base::core::ContextPtr& c, const std::vector<std::string>& dirs) override {
    ++listing_batches;
    return inner_->ListDirEach(c, dirs);
  }
  base::core::Error MkdirAll(const base::core::ContextPtr& c, const std::string& p, Mode m) override {
    return inner_->MkdirAll(c, p, m);
  }
  base::core::Result<std::string> ReadFile(const base::core::ContextPtr& c, const std::string& p) override {
    return inner_->ReadFile(c, p);
  }
  base::core::Result<host::connection::ReadCloserPtr> ReadFileStream(const base::core::ContextPtr& c,
                                                                     const std::string& p) override {
    return inner_->ReadFileStream(c, p);
  }
  base::core::Error Remove(const base::core::ContextPtr& c, const std::string& p) override {
    return inner_->Remove(c, p);
  }
  base::core::Error RemoveAll(const base::core::ContextPtr& c, const std::string& p) override {
    ++singles;
    return RemoveOrRefuse(c, p);
  }
  std::vector<Removal> RemoveEachExisting(const base::core::ContextPtr& c, const std::vector<std::string>& paths,
                                          bool to_first_gap) override {
    ++batches;
    std::vector<Removal> done;
    for (const std::string& path : paths) {
      Removal r{*inner_->Exists(c, path), {}};
      if (r.existed) r.err = RemoveOrRefuse(c, path);
      done.push_back(r);
      if (to_first_gap && (!r.existed || r.err)) break;
    }
    return done;
  }
  base::core::Error SendFile(const base::core::ContextPtr& c, const std::string& s, const std::string& d) override {
    return inner_->SendFile(c, s, d);
  }
  base::core::Result<std::string> TempFile(const base::core::ContextPtr& c, const std::string& d, const std::string& p,
                                           Mode m) override {
    return inner_->TempFile(c, d, p, m);
  }
  base::core::Error Touch(const base::core::ContextPtr& c, const std::string& p, Mode m) override {
    return inner_->Touch(c, p, m);
  }
  base::core::Error WriteFile(const base::core::ContextPtr& c, const std::string& p, std::string_view d,
                              Mode m) override {
    return inner_->WriteFile(c, p, d, m);
  }
  base::core::Result<host::connection::ReadCloserPtr> ReadFileStreamIfExists(const base::core::ContextPtr& c,
                                                                             const std::string& p) override {
    ++singles;
    ++opens;
    return inner_->ReadFileStreamIfExists(c, p);
  }
  // As a host answers (with `heads_at_once`): absent or the first bytes of a
  // regular file; a path ending with the refused text is left unknown.
  std::vector<Head> ReadHeadEach(const base::core::ContextPtr& c, const std::vector<std::string>& paths,
                                 size_t bytes) override {
    if (!heads_at_once) return host::connection::Fs::ReadHeadEach(c, paths, bytes);
    ++head_batches;
    std::vector<Head> heads(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      if (Refused(paths[i])) continue;
      if (!fsys::exists(paths[i])) {
        heads[i].known = true;
      } else if (fsys::is_regular_file(paths[i])) {
        std::ifstream in(paths[i], std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        heads[i] = {true, true, data.substr(0, bytes)};
      }
    }
    return heads;
  }

  bool heads_at_once = true;
  int opens = 0;         // objects opened one by one
  int head_batches = 0;  // lists of objects read, each one command on a remote host
  int singles = 0;
  int batches = 0;
  int listings = 0;         // directories listed one by one
  int listing_batches = 0;  // lists of directories, each one command on a remote host

 private:
  // Whether `p` ends with one of the "|"-separated texts of `refused_`.
  bool Refused(const std::string& p) const {
    for (size_t at = 0; at <= refused_.size();) {
      size_t bar = std::min(refused_.find('|', at), refused_.size());
      if (bar > at && p.ends_with(refused_.substr(at, bar - at))) return true;
      at = bar + 1;
    }
    return false;
  }
  base::core::Error RemoveOrRefuse(const base::core::ContextPtr& c, const std::string& p) {
    if (Refused(p)) return base::core::MakeError("rm: cannot remove '" + p + "': Permission denied");
    return inner_->RemoveAll(c, p);
  }
  std::string refused_;
  std::shared_ptr<host::connection::Fs> inner_ = Local();
};

// A repository in the folder `root` whose host file operations go through
// `counting` and whose reads of objects `state` watches.
Repository WatchedRepository(const std::string& root, const std::shared_ptr<CountingFs>& counting,
                             const std::shared_ptr<WatchedBackend::State>& state) {
  BackendPtr inner = *NewBackend(RepoCtx(), "file://" + root, BackendDeps{[counting] {
                                   return base::core::Result<std::shared_ptr<host::connection::Fs>>(counting);
                                 }});
  return Repository(std::make_shared<WatchedBackend>(inner, state), std::make_shared<BackupCache>(),
                    std::make_shared<IncrementalBackupCache>());
}

// Deleting and validating an incremental backup on a host's directory ask
// the host about its blobs in batches, not blob by blob; a blob that will
// not go is still named with the host's own error, and its backup stays.
TEST_F(FileRepository, IncrementalBlobsAreAskedAboutInBatches) {
  constexpr int kBlobs = 50;
  Write(P("inc/db.incr_backup/9f.dbId"), "");
  Write(P("inc/db.incr_backup/c1.clusterId"), "");
  Write(P("inc/db.incr_backup/2.fin"), Metadata("inc", "db", 1));
  for (const std::string part : {"db", "db_0"}) {
    Write(P("inc/db.incr_backup/" + part + "/snapshot2"), "s");
    std::string list;
    for (int i = 0; i < kBlobs; ++i) {
      list += Blob(1, static_cast<uint64_t>(i));
      Write(P("inc/db.incr_backup/" + part + "/blobs/1_" + std::to_string(i)), "b");
    }
    Write(P("inc/db.incr_backup/" + part + "/list2"), list);
  }
  auto counting = std::make_shared<CountingFs>("db_0/blobs/1_7");
  BackendPtr b = *NewBackend(RepoCtx(), "file://" + root, BackendDeps{[counting] {
                               return base::core::Result<std::shared_ptr<host::connection::Fs>>(counting);
                             }});
  Repository r(b, std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
  auto found = r.GetBackupFromBackend(RepoCtx(), io, "inc");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  ASSERT_EQ(found->Incremental.size(), 1u);
  const IncrementalBackup& inc = *found->Incremental[0];

  counting->singles = counting->batches = 0;
  EXPECT_FALSE(r.ValidateIncremental(RepoCtx(), inc.GetLatest()));
  // The ID files and the snapshots in one question, the parts' lists in
  // another, their blobs in a third.
  EXPECT_EQ(counting->singles, 0);
  EXPECT_EQ(counting->batches, 2);
  EXPECT_EQ(counting->head_batches, 1);

  counting->singles = counting->batches = counting->head_batches = counting->listing_batches = 0;
  base::core::Error failed = r.DeleteIncremental(RepoCtx(), io, inc);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.Message(),
            "Failed to delete the following blobs:\n  · inc/db.incr_backup/db_0/blobs/1_7 (error: rm: "
            "cannot remove '" +
                P("inc/db.incr_backup/db_0/blobs/1_7") + "': Permission denied)");
  EXPECT_LT(counting->singles + counting->batches, 20) << "for " << 2 * kBlobs << " blobs";
  // The partition folders' listing (for a version that a failed backup
  // left after the latest), the version's snapshots, its parts' lists (read
  // ahead), their blobs, the blob folders' listing, then the emptied
  // folders with the lists.
  EXPECT_EQ(counting->singles, 0);
  EXPECT_EQ(counting->batches, 3);
  EXPECT_EQ(counting->head_batches, 1);
  EXPECT_EQ(counting->listing_batches, 2);
  EXPECT_TRUE(fsys::exists(P("inc/db.incr_backup/2.fin")));
  EXPECT_TRUE(fsys::exists(P("inc/db.incr_backup/db_0/blobs/1_7")));
  EXPECT_FALSE(fsys::exists(P("inc/db.incr_backup/db_0/blobs/1_8")));
}

// However many partitions a version has, its validation holds the blob
// lists of a window of them at once (at most 8 MiB of lists): it asks
// about a window's blobs before it reads the next window's lists, one
// command each. A blob missing in the last window is found and named.
TEST_F(FileRepository, ValidationHoldsTheBlobListsOfAWindowOfPartitionsAtOnce) {
  constexpr int kPartitions = 300;
  const std::string chain = "inc/db.incr_backup/";
  WriteWideVersion(kPartitions);
  auto counting = std::make_shared<CountingFs>("");
  auto state = std::make_shared<WatchedBackend::State>();
  Repository r = WatchedRepository(root, counting, state);
  auto found = r.GetBackupFromBackend(RepoCtx(), io, "inc");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  ASSERT_EQ(found->Incremental.size(), 1u);
  const Backup v = found->Incremental[0]->GetLatest();
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"whole", [] {}, ""},
      {"a blob of the last partition missing", [&] { fsys::remove(P(chain + "db_299/blobs/1_1")); },
       "blob (inc/db.incr_backup/db_299/blobs/1_1) doesn't exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    state->most_held = 0;
    state->held.clear();
    counting->head_batches = 0;
    EXPECT_EQ(r.ValidateIncremental(RepoCtx(), v).Message(), c.said);
    EXPECT_LE(state->most_held, size_t{8} << 20);
    // The 301 lists in windows of 128.
    EXPECT_EQ(counting->head_batches, 3);
  }
}

// However many partitions a version has, its deletion holds the blob lists
// of a window of them at once (at most 8 MiB of lists), as its validation
// does: a window's blobs go before the next window's lists are read, one
// command each. What will not go is named in the order of the partitions, a
// list read alone among those read ahead, and the lists that name it stay.
TEST_F(FileRepository, DeletionHoldsTheBlobListsOfAWindowOfPartitionsAtOnce) {
  constexpr int kPartitions = 300;
  const std::string chain = "inc/db.incr_backup/";
  auto refused = [&](const std::string& key) {
    return "\n  · " + key + " (error: rm: cannot remove '" + P(key) + "': Permission denied)";
  };
  struct Case {
    std::string name;
    std::string refused;  // removals that fail, and lists that are not read ahead
    std::string said;
    std::vector<std::string> stay;
  };
  const std::vector<Case> cases = {
      {"whole", "", "", {}},
      {"a list read alone and blobs in the first and last windows that will not go",
       "db_3/list2|db_100/blobs/1_0|db_299/blobs/1_1",
       "Failed to delete the following blobs:" + refused(chain + "db_3/list2") + refused(chain + "db_100/blobs/1_0") +
           refused(chain + "db_299/blobs/1_1"),
       {chain + "2.fin", chain + "db_3/list2", chain + "db_100/list2", chain + "db_299/list2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(root);
    WriteWideVersion(kPartitions);
    auto counting = std::make_shared<CountingFs>(c.refused);
    auto state = std::make_shared<WatchedBackend::State>();
    Repository r = WatchedRepository(root, counting, state);
    auto found = r.GetBackupFromBackend(RepoCtx(), io, "inc");
    ASSERT_TRUE(found.ok()) << found.error().Message();
    ASSERT_EQ(found->Incremental.size(), 1u);
    counting->head_batches = 0;
    EXPECT_EQ(r.DeleteIncremental(RepoCtx(), io, *found->Incremental[0]).Message(), c.said);
    EXPECT_LE(state->most_held, size_t{8} << 20);
    // The 301 lists in windows of 128.
    EXPECT_EQ(counting->head_batches, 3);
    for (const std::string& key : c.stay) EXPECT_TRUE(fsys::exists(P(key))) << key;
    if (c.stay.empty()) {
      EXPECT_FALSE(fsys::exists(P("inc")));
    } else {
      // The other partitions' objects went, in every window.
      for (const std::string part : {"db", "db_0", "db_101", "db_200", "db_298"}) {
        EXPECT_FALSE(fsys::exists(P(chain + part + "/list2"))) << part;
        EXPECT_FALSE(fsys::exists(P(chain + part + "/blobs/1_0"))) << part;
        EXPECT_FALSE(fsys::exists(P(chain + part + "/snapshot2"))) << part;
      }
    }
  }
}

// Saving the catalogue asks the host once whether the metadata of what this
// process added is still there; a backup deleted meanwhile is left out.
TEST_F(FileRepository, SavingTheCatalogueAsksAboutEveryAddedBackupAtOnce) {
  auto counting = std::make_shared<CountingFs>("");
  BackendPtr b = *NewBackend(RepoCtx(), "file://" + root, BackendDeps{[counting] {
                               return base::core::Result<std::shared_ptr<host::connection::Fs>>(counting);
                             }});
  Repository r(b, std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
  std::vector<Backup> added;
  for (const char* name : {"s1", "s2", "s3", "s4"}) added.push_back(AddFull(name, 1));
  r.cache().Add(r.ID(), added);
  fsys::remove(P("s3/BACKUP_COMPLETE"));
  ASSERT_FALSE(r.SaveCache(RepoCtx(), catalogue, io));
  EXPECT_EQ(counting->singles, 0);
  EXPECT_EQ(counting->batches, 1);
  auto maps = backup_cache::LoadBackupsFromDisk(*os, catalogue.path, io);
  EXPECT_EQ(maps.Full.size(), 3u);
  EXPECT_FALSE(maps.Full.contains({r.ID(), "s3"}));
}

// The catalogue's sync lists the backups' folders of a host's directory at
// once, and then the incremental backups' folders in them, not folder by
// folder; what it finds is the same.
TEST_F(FileRepository, TheSyncListsEveryBackupFolderAtOnce) {
  for (const char* name : {"s1", "s2", "s3", "s4"}) AddFull(name, 1);
  for (const char* name : {"inc", "inc2"}) {
    Write(P(std::string(name) + "/db.incr_backup/9f.dbId"), "");
    Write(P(std::string(name) + "/db.incr_backup/5.fin"), Metadata(name, "db", 1, "", ""));
  }
  auto counting = std::make_shared<CountingFs>("");
  BackendPtr b = *NewBackend(RepoCtx(), "file://" + root, BackendDeps{[counting] {
                               return base::core::Result<std::shared_ptr<host::connection::Fs>>(counting);
                             }});
  Repository r(b, std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
  auto all = r.ListFromBackend(RepoCtx(), io);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  std::vector<std::string> full;
  for (const Backup& backup : all->Full) full.push_back(backup.GetName());
  EXPECT_THAT(full, ::testing::UnorderedElementsAre("s1", "s2", "s3", "s4"));
  std::vector<std::string> incremental;
  for (const auto& backup : all->Incremental) incremental.push_back(backup->BackupName);
  EXPECT_THAT(incremental, ::testing::UnorderedElementsAre("inc", "inc2"));
  // The repository's top alone; the six backups' folders in one list, the
  // incremental backups' folders in them in another.
  EXPECT_EQ(counting->listings, 1);
  EXPECT_EQ(counting->listing_batches, 2);
}

// An I/O that keeps its log lines.
class LoggedIo final : public base::io::API {
 public:
  base::core::Error CommitChanges(std::string_view) override { return {}; }
  base::core::Result<bool> Confirm(std::string_view, bool) override { return false; }
  base::core::Error Fail(std::string_view) override { return {}; }
  base::core::Error MustCommitChanges(std::string_view) override { return {}; }
  base::core::Error MustConfirm(std::string_view) override { return {}; }
  base::core::Error Output(const base::io::output::Formatter&) override { return {}; }
  base::core::Error Println(std::string_view) override { return {}; }
  base::core::Result<std::string> Prompt(std::string_view, std::string_view) override { return std::string(); }
  base::core::Result<std::string> PromptLoop(std::string_view) override { return std::string(); }
  base::core::Result<std::string> PromptPassword(std::string_view) override { return std::string(); }
  base::core::Error Spin(std::string_view) override { return {}; }
  void StopSpin() override {}
  base::core::Error Succeed(std::string_view) override { return {}; }
  base::core::Error Warn(std::string_view) override { return {}; }
  void WithInteractive(const std::function<void(bool interactive)>&) override {}
  bool LogEnabled(int) const override { return true; }
  void LogLine(int, const std::source_location&, std::string_view message) override { lines.emplace_back(message); }
  std::vector<std::string> lines;
};

// The catalogue's sync reads the metadata objects that the listings point
// to with one question, not object by object; what it finds, logs and
// fails on is what the reads one by one give, in the same order: an object
// that would not read in the batch is read again alone at its turn.
TEST_F(FileRepository, TheSyncReadsEveryMetadataObjectAtOnce) {
  struct Case {
    std::string name;
    std::string refused;  // the key whose batched read fails
    std::function<void()> setup;
    int opens;  // objects opened alone with the batch
    bool fails = false;
  };
  const std::vector<Case> cases = {
      {"all well", "", [] {}, 0},
      {"empty, unparsable and foreign metadata", "",
       [&] {
         Write(P("s2/BACKUP_COMPLETE"), "");
         Write(P("s3/BACKUP_COMPLETE"), "{");
         Write(P("inc/db.incr_backup/6.fin"), Metadata("other", "db", 1, "", "6"));
       },
       0},
      {"a read that fails in the batch", "s3/BACKUP_COMPLETE", [] {}, 1},
      {"a read that fails alone too", "s1/BACKUP_COMPLETE",
       [&] {
         fsys::remove(P("s1/BACKUP_COMPLETE"));
         fsys::create_directories(P("s1/BACKUP_COMPLETE"));
       },
       1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(root);
    fsys::create_directories(root);
    for (const char* name : {"s1", "s2", "s3", "s4"}) AddFull(name, 1);
    for (const char* name : {"inc", "inc2"}) {
      Write(P(std::string(name) + "/db.incr_backup/9f.dbId"), "");
      Write(P(std::string(name) + "/db.incr_backup/5.fin"), Metadata(name, "db", 1, "", "5"));
    }
    c.setup();
    struct Sync {
      std::vector<std::string> lines;
      std::string result;
      int opens = 0, head_batches = 0;
    };
    auto sync = [&](bool at_once) {
      auto counting = std::make_shared<CountingFs>(c.refused);
      counting->heads_at_once = at_once;
      BackendPtr b = *NewBackend(RepoCtx(), "file://" + root, BackendDeps{[counting] {
                                   return base::core::Result<std::shared_ptr<host::connection::Fs>>(counting);
                                 }});
      Repository r(b, std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
      LoggedIo logged;
      auto all = r.ListFromBackend(RepoCtx(), logged);
      Sync out{logged.lines, "", counting->opens, counting->head_batches};
      if (!all.ok()) {
        out.result = "error: " + all.error().Message();
        return out;
      }
      for (const Backup& backup : all->Full) out.result += "full " + backup.GetName() + "; ";
      for (const auto& backup : all->Incremental) {
        out.result +=
            "incremental " + backup->BackupName + " of " + std::to_string(backup->ListVersions().size()) + "; ";
      }
      return out;
    };
    const Sync alone = sync(false);
    const Sync batched = sync(true);
    EXPECT_EQ(batched.result, alone.result);
    EXPECT_EQ(batched.lines, alone.lines);
    // One by one: each backup's metadata up to the first that fails.
    EXPECT_GT(alone.opens, batched.opens);
    EXPECT_EQ(batched.result.starts_with("error: "), c.fails) << batched.result;
    EXPECT_EQ(batched.head_batches, 1);
    EXPECT_EQ(batched.opens, c.opens);
  }
}

// However many backups a host's directory holds, the catalogue's sync holds
// the metadata objects of a window of them at once (at most 8 MiB): it reads
// the next window once the folders have read those before it, one command a
// window. An object longer than what is read ahead is read alone at its turn.
TEST_F(FileRepository, TheSyncHoldsTheMetadataOfAWindowOfBackupsAtOnce) {
  constexpr int kBackups = 300;
  struct Case {
    std::string name;
    size_t padding;  // of each metadata object, after its record
    int opens;       // objects read alone
  };
  const std::vector<Case> cases = {
      {"objects as a backup writes them", 0, 0},
      {"objects longer than their read ahead", kHeadAhead, kBackups},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(root);
    for (int i = 0; i < kBackups; ++i) {
      const std::string name = "b" + std::to_string(i);
      Write(P(name + "/BACKUP_COMPLETE"), Metadata(name, "db", 1) + std::string(c.padding, ' '));
    }
    auto counting = std::make_shared<CountingFs>("");
    auto state = std::make_shared<WatchedBackend::State>();
    Repository r = WatchedRepository(root, counting, state);
    auto all = r.ListFromBackend(RepoCtx(), io);
    ASSERT_TRUE(all.ok()) << all.error().Message();
    EXPECT_EQ(all->Full.size(), size_t{kBackups});
    // The 300 objects in windows of 128.
    EXPECT_EQ(counting->head_batches, 3);
    EXPECT_EQ(counting->opens, c.opens);
    // Objects read alone show when the sync is done with what it read ahead
    // (the others are taken from their read, unseen).
    if (c.opens > 0) EXPECT_LE(state->most_held, size_t{8} << 20);
  }
}

// Validating and deleting the versions of an incremental backup on a host's
// directory, with its questions asked at once and one by one (as a cloud
// bucket asks): the same failure, with the same text, and the same objects
// left; the objects that will not go named in the order of the partitions.
TEST_F(FileRepository, IncrementalVersionsAskedAtOnceFailAsAskedOneByOne) {
  auto layout = [&] {
    fsys::remove_all(root);
    Write(P("inc/db.incr_backup/9f.dbId"), "");
    Write(P("inc/db.incr_backup/c1.clusterId"), "");
    for (const std::string v : {"1", "2"}) {
      Write(P("inc/db.incr_backup/" + v + ".fin"), Metadata("inc", "db", 2, "", v));
      for (const std::string part : {"db", "db_0", "db_1"}) {
        const std::string folder = "inc/db.incr_backup/" + part;
        Write(P(folder + "/snapshot" + v), "s");
        std::string list;
        for (uint64_t k = 0; k < 3; ++k) {
          const uint64_t lsn = std::stoul(v) * 10 + k;
          list += Blob(1, lsn);
          Write(P(folder + "/blobs/1_" + std::to_string(lsn)), "b");
        }
        Write(P(folder + "/list" + v), list);
      }
    }
  };
  auto left = [&] {
    std::vector<std::string> paths;
    if (!fsys::exists(root)) return paths;
    for (const auto& entry : fsys::recursive_directory_iterator(root)) paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  const std::string part = "inc/db.incr_backup/";
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string refused;  // removals that fail, and reads that do not come in a batch
    std::string invalid;  // what validation says of the first version found invalid
  };
  const std::vector<Case> cases = {
      {"whole", [] {}, "", ""},
      {"a snapshot missing", [&] { fsys::remove(P(part + "db_1/snapshot2")); }, "",
       "rowstore snapshot (inc/db.incr_backup/db_1/snapshot2) doesn't exist"},
      {"a blob missing", [&] { fsys::remove(P(part + "db_0/blobs/1_21")); }, "",
       "blob (inc/db.incr_backup/db_0/blobs/1_21) doesn't exist"},
      {"a malformed list", [&] { Write(P(part + "db/list1"), std::string(17, 'x')); }, "",
       "malformed blob list (inc/db.incr_backup/db/list1)"},
      {"a list that does not read",
       [&] {
         fsys::remove(P(part + "db_0/list2"));
         fsys::create_directories(P(part + "db_0/list2/x"));
       },
       "", "?"},
      {"no cluster ID file", [&] { fsys::remove(P(part + "c1.clusterId")); }, "",
       "cluster id file (inc/db.incr_backup/c1.clusterId) doesn't exist"},
      {"a list and a blob that will not go", [] {}, "db/list1|db_0/blobs/1_11", ""},
      {"a blob list read alone", [] {}, "db_1/list2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Run {
      std::vector<std::string> validated;
      std::string deleted;
      std::vector<std::string> left;
    };
    auto run = [&](bool at_once) {
      layout();
      c.spoil();
      auto counting = std::make_shared<CountingFs>(c.refused);
      auto state = std::make_shared<WatchedBackend::State>();
      state->at_once = at_once;
      Repository r = WatchedRepository(root, counting, state);
      Run out;
      auto found = r.GetBackupFromBackend(RepoCtx(), io, "inc");
      EXPECT_TRUE(found.ok()) << found.error().Message();
      if (!found.ok() || found->Incremental.size() != 1) return out;
      for (const Backup& v : found->Incremental[0]->ListVersions()) {
        out.validated.push_back(r.ValidateIncremental(RepoCtx(), v).Message());
      }
      out.deleted = r.DeleteIncremental(RepoCtx(), io, *found->Incremental[0]).Message();
      out.left = left();
      return out;
    };
    const Run alone = run(false);
    const Run at_once = run(true);
    EXPECT_EQ(at_once.validated, alone.validated);
    EXPECT_EQ(at_once.deleted, alone.deleted);
    EXPECT_EQ(at_once.left, alone.left);
    std::string invalid;
    for (const std::string& said : at_once.validated) {
      if (!said.empty() && invalid.empty()) invalid = said;
    }
    if (c.invalid == "?") {
      EXPECT_NE(invalid, "");
    } else {
      EXPECT_EQ(invalid, c.invalid);
    }
    if (c.refused == "db/list1|db_0/blobs/1_11") {
      const std::string refused =
          "Failed to delete the following blobs:\n  · inc/db.incr_backup/db/list1 (error: rm: "
          "cannot remove '" +
          P(part + "db/list1") +
          "': Permission denied)\n  · inc/db.incr_backup/db_0/blobs/1_11 (error: rm: cannot "
          "remove '" +
          P(part + "db_0/blobs/1_11") + "': Permission denied)";
      EXPECT_THAT(at_once.deleted, ::testing::StartsWith(refused));
    }
  }
}

TEST_F(FileRepository, DeletesFullBackupsAndLeavesStrays) {
  Backup b = AddFull("b1", 2, 2);
  Write(P("b1/db.backup.manifest"), "m");
  repo->cache().Add(repo->ID(), {b});
  EXPECT_FALSE(repo->Delete(RepoCtx(), io, b));
  EXPECT_FALSE(fsys::exists(P("b1")));
  EXPECT_EQ(repo->cache().Removed.size(), 1u);
  // Nothing left: still no error.
  EXPECT_FALSE(repo->Delete(RepoCtx(), io, b));
  Backup c = AddFull("c1", 0);
  Write(P("c1/stray"), "s");
  EXPECT_FALSE(repo->Delete(RepoCtx(), io, c));
  EXPECT_TRUE(fsys::exists(P("c1/stray")));
  EXPECT_FALSE(fsys::exists(P("c1/BACKUP_COMPLETE")));
}

// An object that will not go is named with its cause, and stops its
// partition's series of columnstore objects; the others go, the backup's
// completion object stays for the next deletion, which finishes it.
TEST_F(FileRepository, AnObjectThatWillNotGoIsNamedAndTheBackupStaysListed) {
  Backup b = AddFull("b1", 2, 3);
  std::string stuck = getColumnstoreKey("file", "b1", "db", 0, 0);
  auto fs = std::make_shared<host::connection::LocalFs>(std::make_shared<RefusingFs>(fsys::path(stuck).filename()));
  BackendPtr refusing =
      *NewBackend(RepoCtx(), "file://" + root,
                  BackendDeps{[fs] { return base::core::Result<std::shared_ptr<host::connection::Fs>>(fs); }});
  Repository r(refusing, std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
  r.cache().Add(r.ID(), {b});
  base::core::Error failed = r.Delete(RepoCtx(), io, b);
  EXPECT_EQ(failed.Message(), "Failed to delete the following blobs:\n  · " + stuck + " (error: remove " + P(stuck) +
                                  ": permission denied)");
  EXPECT_TRUE(fsys::exists(P(stuck)));
  EXPECT_TRUE(fsys::exists(P(getColumnstoreKey("file", "b1", "db", 0, 1))));
  EXPECT_FALSE(fsys::exists(P(getRowstoreSnapshotKey("file", "b1", "db", 1))));
  EXPECT_TRUE(fsys::exists(P("b1/BACKUP_COMPLETE")));
  EXPECT_TRUE(r.cache().Removed.empty());
  EXPECT_FALSE(repo->Delete(RepoCtx(), io, b));
  EXPECT_FALSE(fsys::exists(P("b1")));
}

TEST_F(FileRepository, SavingWithoutChangesTouchesNothing) {
  ASSERT_FALSE(repo->SaveCache(RepoCtx(), catalogue, io));
  EXPECT_FALSE(fsys::exists(catalogue.path + ".lock"));
  EXPECT_FALSE(fsys::exists(catalogue.path));
}

TEST_F(FileRepository, UpdateCacheReplacesOnlyThisRepository) {
  auto other = std::make_shared<BackupCache>();
  Backup foreign = AddFull("foreign", 0);
  other->Add("s3://a", {foreign});
  other->Add(repo->ID(), {AddFull("gone", 0)});
  ASSERT_FALSE(backup_cache::SaveBackupsToDisk(*os, catalogue.path, other->Backups, {}, io));
  fsys::remove_all(P("gone"));
  fsys::remove_all(P("foreign"));
  AddFull("here", 1);
  ASSERT_FALSE(repo->UpdateCache(RepoCtx(), catalogue, io));
  auto maps = backup_cache::LoadBackupsFromDisk(*os, catalogue.path, io);
  EXPECT_EQ(maps.Full.size(), 2u);
  EXPECT_TRUE(maps.Full.contains({"s3://a", "foreign"}));
  EXPECT_TRUE(maps.Full.contains({repo->ID(), "here"}));
  EXPECT_FALSE(repo->cacheChanged());
}

// Two processes save into one catalogue: both additions land, and a backup
// that one deleted (metadata gone) does not come back with the other's save.
TEST(CatalogueSync, ProcessesKeepEachOthersChangesAndNeverReviveADeletedBackup) {
  tests::support::TempDir dir;
  const std::string root = dir / "repo";
  for (const std::string name : {"x", "a0", "a1", "a2", "a3"}) {
    Write(root + "/" + name + "/BACKUP_COMPLETE", Metadata(name, "db", 0));
  }
  const std::string catalogue = dir / "backup-cache.hcl";
  auto run = [&](int p) {
    auto os = base::fs::NewOsFs();
    base::io::NoOp io;
    BackendPtr backend =
        *NewBackend(RepoCtx(), "file://" + root,
                    BackendDeps{[] { return base::core::Result<std::shared_ptr<host::connection::Fs>>(Local()); }});
    Repository repo(backend, std::make_shared<BackupCache>(), std::make_shared<IncrementalBackupCache>());
    CatalogueFile file{os.get(), catalogue};
    if (p == 0) {
      // Deletes x from the repository and the catalogue, then adds a0.
      auto x = repo.GetFull(RepoCtx(), "x", "db");
      if (!x.ok() || repo.Delete(RepoCtx(), io, *x)) return false;
    } else {
      // Adds x (read before the deletion happened is what matters: here the
      // record is added from memory), and its own backup.
      Backup x = *ParseBackupMetadata(Metadata("x", "db", 0), "x/BACKUP_COMPLETE");
      repo.cache().Add(repo.ID(), {x});
    }
    for (int i = 0; i < 10; ++i) {
      if (!repo.GetFull(RepoCtx(), "a" + std::to_string(p), "db").ok()) return false;
      if (repo.SaveCache(RepoCtx(), file, io)) return false;
    }
    return true;
  };
  // The deleting process goes first, so that x's metadata is gone when the
  // others save.
  ASSERT_TRUE(tests::support::RunInProcesses(1, run));
  ASSERT_TRUE(tests::support::RunInProcesses(3, [&](int p) { return run(p + 1); }));
  auto os = base::fs::NewOsFs();
  base::io::NoOp io;
  auto maps = backup_cache::LoadBackupsFromDisk(*os, catalogue, io);
  const std::string id = "file://" + root;
  EXPECT_FALSE(maps.Full.contains({id, "x"}));
  for (const std::string name : {"a0", "a1", "a2", "a3"}) EXPECT_TRUE(maps.Full.contains({id, name})) << name;
}

}  // namespace
}  // namespace traskel::model::backup::repository

namespace traskel::model::backup::repository {
namespace {

// Another process holds the catalogue's lock: the run says that it waits,
// and on which lock; an interrupt ends the wait, and nothing is written.
TEST_F(FileRepository, InterruptEndsTheWaitForTheCatalogueLock) {
  tests::support::StartedProgram holder(
      "/usr/bin/python3",
      {"-c",
       "import fcntl, sys, time\nf = open(sys.argv[1], 'a')\nfcntl.lockf(f, fcntl.LOCK_EX)\nprint('locked', "
       "flush=True)\ntime.sleep(60)\n",
       catalogue.path + ".lock"},
      {}, dir.path());
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(dir / "started.out");
    std::string line;
    if (std::getline(in, line) && line == "locked") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Backup b = AddFull("b1", 0);
  repo->cache().Add(repo->ID(), {b});
  auto [ctx, cancel] = base::core::WithCancel(RepoCtx());
  tests::support::FakeSleep sleep([&cancel](int pause) {
    if (pause == 3) cancel();
  });
  catalogue.sleep = sleep.Func();
  base::io::testing::Streams streams;
  base::core::Error err = repo->SaveCache(ctx, catalogue, *streams.io);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(base::core::ErrCanceled)) << err.Message();
  EXPECT_EQ(sleep.Pauses().size(), 3u);
  EXPECT_FALSE(fsys::exists(catalogue.path));
  EXPECT_THAT(streams.out->str() + streams.log->str(),
              ::testing::HasSubstr("waiting for another backup command to finish with the backup catalogue "
                                   "(it holds " +
                                   catalogue.path + ".lock)"));
}

}  // namespace
}  // namespace traskel::model::backup::repository
