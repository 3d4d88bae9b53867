// The backup commands over the test world: a master aggregator on h1 and a
// leaf on h2, a file repository in a directory that both hosts see, written
// by the simulated server's BACKUP statements.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "base/text/shellquote.h"
#include "model/backup/backup_cache/cache_file.h"
#include "model/cluster/world_testing.h"
#include "model/config/state.h"
#include "model/host_selection/connectors.h"
#include "programs/admin/backup/backup_internal.h"
#include "programs/admin/backup/backups.h"
#include "programs/admin/world_testing.h"
#include "tests/support/https_double.h"
#include "tests/support/object_stores.h"
#include "tests/support/processes.h"

namespace traskel::programs::admin::world::backup {
namespace {

namespace fsys = std::filesystem;
using namespace ops::set_role::world_testing;
namespace privilege = host::privilege;
using model::env::Env;

const std::vector<std::string> kHosts = {"h1", "h2"};
const std::string kMaster = "BKMASTER00000000000000000000000000000000";
const std::string kLeaf = "BKLEAF0000000000000000000000000000000000";

// One repository of each kind, with what its statements carry: the
// location after the protocol word, and the CONFIG and CREDENTIALS clauses
// exactly as they reach the server.
struct Store {
  std::string name;      // file, s3, azure
  std::string url;       // --repository
  std::string protocol;  // the statements' word before the location, and a blank; none for files
  std::string path;      // the location of the repository's root in the statements
  std::string clauses;   // after the location
  std::vector<std::pair<std::string, std::string>> environ;  // what the commands read
};

// The S3 secret holds quotes and a backslash: the server must read it back
// unchanged from the CREDENTIALS clause.
const std::string kS3Secret = "se'c\\r\"et";
const std::string kAzureKey = "d29ybGQta2V5LW9mLXRoaXMtcnVuLTAxMjM0NTY3ODk=";

// One session for the whole program; each command line gets the catalogue
// as a new process would read it from the catalogue file.
class BackupWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!SshHosts::Get()) return;
    session_ = new admin::AdminSession(kHosts);
    World& w = session_->world();
    ops::set_role::MakeNode(w, "h1", kMaster, 3306, "pw-master");
    ops::set_role::MakeNode(w, "h2", kLeaf, 3310, "pw-leaf");
    auto master = model::host_selection::ConnectPrivilegeClient(ops::set_role::Long(), w.env, w.Host("h1"),
                                                                privilege::UserDravik);
    ASSERT_TRUE(master.ok()) << master.error().Message();
    ASSERT_FALSE((*master)->BootstrapAggregator(Long(), {"h1", kMaster}));
    ASSERT_FALSE((*master)->AddLeaf(Long(), {"h2", 3310, "", "pw-leaf", 0}));
    ops::set_role::Sim("cluster", "h1", {"add-database", "sales", "--partitions", "1"});
    state_ = new tests::support::TempDir();
    w.env.Paths.BackupCacheFilePath = *state_ / "backup-cache.hcl";
    w.env.Paths.RestoreBackupLockFilePath = *state_ / "restore.lock";
  }
  // Everything the suite made goes with it, the cluster and its nodes too: a
  // later run of the suite in the same world starts as the first did.
  static void TearDownTestSuite() {
    delete s3_;
    s3_ = nullptr;
    delete azure_;
    azure_ = nullptr;
    delete session_;
    session_ = nullptr;
    delete state_;
    state_ = nullptr;
    std::error_code ignored;
    if (!shared_.empty()) fsys::remove_all(shared_, ignored);
    shared_.clear();
    if (SshHosts::Get()) ops::set_role::RemoveEveryNode({"h1", "h2"});
  }
  void SetUp() override {
    REQUIRE_SSH_HOSTS();
  }

  // A repository directory that every host sees and the dravikctl user may
  // change, with a file beside it that nothing may touch.
  // (Shared memory is one of the places that all hosts share.)
  static std::string Repository(const std::string& name) {
    if (shared_.empty()) {
      char dir[] = "/dev/shm/traskel-backups-XXXXXX";
      if (::mkdtemp(dir) != nullptr) shared_ = dir;
      ::chmod(shared_.c_str(), 0777);
    }
    const std::string dir = shared_ + "/" + name;
    fsys::create_directories(dir);
    ::chmod(dir.c_str(), 0777);
    std::ofstream(Canary()) << "alive";
    return dir;
  }
  static std::string Canary() { return shared_ + "/canary"; }

  static Ran Admin(const std::vector<std::string>& args) {
    World& w = session_->world();
    auto caches =
        model::backup::backup_cache::LoadBackupCacheFromDisk(*w.env.Fs, w.env.Paths.BackupCacheFilePath, *w.env.Io);
    w.env.BackupCache = caches.Full;
    w.env.IncrementalBackupCache = caches.Incremental;
    return session_->Run(args);
  }

  static std::vector<std::string> Databases() {
    nlohmann::json cluster = nlohmann::json::parse(ops::set_role::Sim("cluster", "h1", {"show"}));
    std::vector<std::string> names;
    for (const auto& db : cluster["databases"]) names.push_back(db["name"]);
    return names;
  }

  // For the checks called directly: the environment as a new command sees
  // it, with a snapshot read afresh.
  static Env& Fresh() {
    World& w = session_->world();
    w.env.Snapshot = model::cluster::LoadSnapshotFromDisk(*w.env.Fs, w.cache.path() + "/cache.hcl", w.env.Io.get(),
                                                          w.env.ConnectionManager.get(), w.hosts, 4);
    return w.env;
  }
  static base::core::Error Reachable(const std::string& dir) {
    Env& env = Fresh();
    base::core::Result<model::backup::repository::BackendPtr> backend =
        traskel::programs::admin::backup::BackupBackend(env, "file://" + dir);
    if (!backend.ok()) return backend.error();
    return traskel::programs::admin::backup::VerifyAccessibility(ops::set_role::Long(), env, **backend);
  }
  static std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fsys::directory_iterator(dir)) names.push_back(entry.path().filename());
    return names;
  }

  Store File() { return {"file", "file://" + Repository("store-file"), "", shared_ + "/store-file", "", {}}; }
  Store S3() {
    if (s3_ == nullptr) s3_ = new tests::support::S3rver(SshHosts::Get()->BridgeIPv4(), {"bkt"});
    EXPECT_EQ(s3_->error(), "");
    return {"s3",
            "s3://bkt/world/?region=us-east-1&endpoint_url=" + s3_->Endpoint(),
            "S3 ",
            "bkt/world",
            " CONFIG '{\"region\":\"us-east-1\",\"endpoint_url\":\"" + s3_->Endpoint() +
                "\"}' CREDENTIALS '{\"aws_access_key_id\":\"S3RVER\",\"aws_secret_access_key\":\"se\\'c\\\\\\\\r\\\\\"et\"}'",
            {{"AWS_ACCESS_KEY_ID", "S3RVER"}, {"AWS_SECRET_ACCESS_KEY", kS3Secret}}};
  }
  Store Azure() {
    if (azure_ == nullptr)
      azure_ = new tests::support::Azurite(SshHosts::Get()->BridgeIPv4(), "acct1", kAzureKey, {"cont"});
    EXPECT_EQ(azure_->error(), "");
    ops::set_role::Sim("set", "h1", {"azureBlobEndpoint=" + nlohmann::json(azure_->EndpointPattern()).dump()});
    return {"azure",
            "azure://cont/a//world/../world",
            "AZURE ",
            "cont/a/world",
            " CREDENTIALS '{\"account_name\":\"acct1\",\"account_key\":\"" + std::string(kAzureKey) + "\"}'",
            {{"AZURE_STORAGE_ACCOUNT", "acct1"},
             {"AZURE_STORAGE_KEY", kAzureKey},
             {"TRASKEL_AZURE_BLOB_ENDPOINT", azure_->Endpoint()}}};
  }

  // The store's variables, set for as long as the object lives.
  struct Environ {
    explicit Environ(const Store& store) : vars(store.environ) {
      for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~Environ() {
      for (const auto& [name, value] : vars) ::unsetenv(name.c_str());
    }
    std::vector<std::pair<std::string, std::string>> vars;
  };

  // Whether any object of the backup `name` is left.
  static bool Left(const Store& store, const std::string& name) {
    if (store.name == "file") return fsys::exists(store.path + "/" + name);
    base::core::Result<model::backup::repository::BackendPtr> backend =
        traskel::programs::admin::backup::BackupBackend(Fresh(), store.url);
    EXPECT_TRUE(backend.ok()) << backend.error().Message();
    if (!backend.ok()) return true;
    auto bucket = (*backend)->PrefixedBucket(ops::set_role::Long());
    EXPECT_TRUE(bucket.ok());
    if (!bucket.ok()) return true;
    auto listed = (*bucket)->List(ops::set_role::Long(), name + "/");
    (*bucket)->Close().Ignore();
    EXPECT_TRUE(listed.ok()) << listed.error().Message();
    return !listed.ok() || !listed->empty();
  }

  // Every command over one repository: each backup type, the listings,
  // validation, the four ways of naming a restored database, deletion; the
  // statements exactly as the server got them.
  void EveryCommand(const Store& store) {
    Environ environ(store);
    const std::string& url = store.url;
    const std::string& n = store.name;
    auto location = [&](const std::string& rest) { return store.protocol + "\"" + store.path + "/" + rest + "\""; };
    auto nameOf = [](const nlohmann::json& b) {
      return fsys::path(std::string(b["Backup_Path"])).parent_path().filename().string();
    };

    size_t calls = ops::set_role::CallCount("h1");
    Ran full = Admin({"create-backup", "-r", url, "sales", "--yes", "--json"});
    ASSERT_FALSE(full.err) << full.err.Message() << full.out << full.log;
    Ran listed = Admin({"list-backups", "-r", url, "--json"});
    ASSERT_FALSE(listed.err) << listed.err.Message();
    auto one = nlohmann::json::parse(listed.out)["backups"];
    ASSERT_EQ(one.size(), 1u) << listed.out;
    const std::string full_name = nameOf(one[0]);
    Ran split = Admin({"create-backup", "-r", url, "sales", "--backup-type", "split", "--yes"});
    ASSERT_FALSE(split.err) << split.err.Message() << split.out << split.log;
    for (const std::string type : {"init", "differential"}) {
      Ran incr = Admin({"create-backup", "-r", url, "sales", "--backup-type", type, "--backup-suffix", n, "--yes"});
      ASSERT_FALSE(incr.err) << type << ": " << incr.err.Message() << incr.out << incr.log;
    }
    Ran all = Admin({"list-backups", "-r", url, "--all", "--no-cache", "--json"});
    ASSERT_FALSE(all.err) << all.err.Message();
    auto backups = nlohmann::json::parse(all.out)["backups"];
    ASSERT_EQ(backups.size(), 4u) << all.out;
    std::string split_name;
    std::vector<std::string> versions;
    for (const auto& b : backups) {
      EXPECT_EQ(b["Status"], "Success");
      if (b["Type"] == "SPLIT_PARTITIONS") split_name = nameOf(b);
      if (b["Type"] == "INCREMENTAL") versions.push_back(b["Incr_Backup_Id"]);
      if (b["Type"] == "INCREMENTAL") EXPECT_EQ(nameOf(b), "sales_" + n);
    }
    std::sort(versions.begin(), versions.end());
    EXPECT_EQ(versions, (std::vector<std::string>{"1", "2"}));
    ASSERT_FALSE(split_name.empty()) << all.out;
    const std::string incr_name = "sales_" + n;
    std::vector<std::string> sent = ops::set_role::SentStatements("h1", calls);
    EXPECT_THAT(sent, Contains("BACKUP DATABASE `sales` TO " + location(full_name) + store.clauses));
    EXPECT_THAT(sent, Contains("BACKUP DATABASE `sales` WITH SPLIT PARTITIONS TO " + location(split_name) + store.clauses));
    EXPECT_THAT(sent, Contains("BACKUP DATABASE `sales` WITH INIT TO " + location(incr_name) + store.clauses));
    EXPECT_THAT(sent, Contains("BACKUP DATABASE `sales` WITH DIFFERENTIAL TO " + location(incr_name) + store.clauses));

    Ran summary = Admin({"summarize-backups", "-r", url, "--json"});
    ASSERT_FALSE(summary.err) << summary.err.Message();
    auto clusters = nlohmann::json::parse(summary.out)["clusters"];
    ASSERT_EQ(clusters.size(), 1u) << summary.out;
    EXPECT_EQ(clusters[0]["count"], 4) << summary.out;

    Ran valid = Admin({"validate-backup", "-r", url, full_name, split_name, incr_name, "--full-checksum"});
    EXPECT_FALSE(valid.err) << valid.err.Message() << valid.out;
    for (const std::string& name : {full_name, split_name}) {
      EXPECT_THAT(valid.out, HasSubstr("\"" + name + "\" is valid")) << valid.out;
    }
    EXPECT_THAT(valid.out, HasSubstr("\"" + incr_name + "\" with incremental id \"2\" is valid")) << valid.out;
    Ran version = Admin({"validate-backup", "-r", url, incr_name, "--incr-backup-id", "1", "--json"});
    EXPECT_FALSE(version.err) << version.err.Message() << version.out;

    calls = ops::set_role::CallCount("h1");
    const std::vector<std::vector<std::string>> restores = {
        {full_name, "--rename-to", n + "_full"},
        {split_name, "--database-prefix", n + "_p_"},
        {incr_name, "--database-suffix", "_" + n + "_s"},
        {incr_name, "--incr-backup-id", "1", "--rename-to", n + "_v1"},
    };
    for (const std::vector<std::string>& how : restores) {
      std::vector<std::string> args = {"restore-backup", "-r", url};
      args.insert(args.end(), how.begin(), how.end());
      args.push_back("--yes");
      Ran restored = Admin(args);
      EXPECT_FALSE(restored.err) << how[1] << ": " << restored.err.Message() << restored.out << restored.log;
    }
    sent = ops::set_role::SentStatements("h1", calls);
    EXPECT_THAT(sent, Contains("RESTORE DATABASE `" + n + "_full` FROM " + location(full_name + "/sales.backup") + store.clauses));
    EXPECT_THAT(sent, Contains("RESTORE DATABASE `" + n + "_p_sales` FROM " + location(split_name + "/sales.backup") + store.clauses));
    EXPECT_THAT(sent, Contains("RESTORE DATABASE `sales_" + n + "_s` FROM " + location(incr_name + "/sales.incr_backup") +
                               store.clauses + " WITH FILE=2"));
    EXPECT_THAT(sent, Contains("RESTORE DATABASE `" + n + "_v1` FROM " + location(incr_name + "/sales.incr_backup") +
                               store.clauses + " WITH FILE=1"));
    const std::vector<std::string> dbs = Databases();
    for (const std::string db : {n + "_full", n + "_p_sales", "sales_" + n + "_s", n + "_v1"}) {
      EXPECT_THAT(dbs, Contains(db));
    }

    Ran deleted = Admin({"delete-backup", "-r", url, full_name, split_name, incr_name, "--yes", "--json"});
    ASSERT_FALSE(deleted.err) << deleted.err.Message() << deleted.out;
    for (const std::string& name : {full_name, split_name, incr_name}) EXPECT_FALSE(Left(store, name)) << name;
    Ran empty = Admin({"list-backups", "-r", url, "--all", "--no-cache", "--json"});
    ASSERT_FALSE(empty.err) << empty.err.Message();
    EXPECT_EQ(nlohmann::json::parse(empty.out)["backups"].size(), 0u) << empty.out;
  }

  static admin::AdminSession* session_;
  static tests::support::TempDir* state_;
  static std::string shared_;
  // The object stores, on the bridge where the hosts reach them too;
  // started by the first test that needs them.
  static tests::support::S3rver* s3_;
  static tests::support::Azurite* azure_;
};
std::string BackupWorld::shared_;
tests::support::S3rver* BackupWorld::s3_ = nullptr;
tests::support::Azurite* BackupWorld::azure_ = nullptr;
admin::AdminSession* BackupWorld::session_ = nullptr;
tests::support::TempDir* BackupWorld::state_ = nullptr;

TEST_F(BackupWorld, FullBackupListedValidatedRestoredAndDeleted) {
  const std::string repo = Repository("full");
  const std::string url = "file://" + repo;
  size_t calls = ops::set_role::CallCount("h1");
  Ran created = Admin({"create-backup", "-r", url, "sales", "--yes"});
  ASSERT_FALSE(created.err) << created.err.Message() << created.out << created.log;
  EXPECT_THAT(created.out, HasSubstr("successfully backed up \"sales\" to file://" + repo + "/"));

  Ran listed = Admin({"list-backups", "-r", url, "--json"});
  ASSERT_FALSE(listed.err) << listed.err.Message();
  auto backups = nlohmann::json::parse(listed.out)["backups"];
  ASSERT_EQ(backups.size(), 1u) << listed.out;
  const std::string path = backups[0]["Backup_Path"];
  const std::string name = fsys::path(path).parent_path().filename();
  EXPECT_THAT(ops::set_role::SentStatements("h1", calls),
              Contains("BACKUP DATABASE `sales` TO \"" + repo + "/" + name + "\""));

  Ran valid = Admin({"validate-backup", "-r", url, name, "--full-checksum"});
  EXPECT_FALSE(valid.err) << valid.err.Message() << valid.out;
  EXPECT_THAT(valid.out, HasSubstr("\"" + name + "\" is valid"));

  calls = ops::set_role::CallCount("h1");
  Ran restored = Admin({"restore-backup", "-r", url, name, "--database-prefix", "old_", "--yes"});
  ASSERT_FALSE(restored.err) << restored.err.Message() << restored.out << restored.log;
  EXPECT_THAT(ops::set_role::SentStatements("h1", calls),
              Contains("RESTORE DATABASE `old_sales` FROM \"" + repo + "/" + name + "/sales.backup\""));
  EXPECT_THAT(Databases(), Contains("old_sales"));
  Ran again = Admin({"restore-backup", "-r", url, name, "--yes"});
  ASSERT_TRUE(again.err);
  EXPECT_EQ(again.err.Message(), "failed to restore 1 backups out of 1");
  EXPECT_THAT(again.out, HasSubstr("database \"sales\" already exists"));

  // A damaged backup is found invalid.
  fsys::remove(repo + "/" + name + "/sales_0.backup");
  Ran invalid = Admin({"validate-backup", "-r", url, name});
  ASSERT_TRUE(invalid.err);
  EXPECT_EQ(invalid.err.Message(), "1 backup (out of 1) is invalid");

  Ran deleted = Admin({"delete-backup", "-r", url, name, "missing", "--yes"});
  ASSERT_TRUE(deleted.err);
  EXPECT_EQ(deleted.err.Message(), "backups not found:\n  · missing");
  EXPECT_THAT(deleted.out, HasSubstr("successfully deleted \"" + name + "\""));
  EXPECT_FALSE(fsys::exists(repo + "/" + name));
  EXPECT_TRUE(fsys::exists(Canary()));
  Ran empty = Admin({"list-backups", "-r", url, "--no-cache", "--json"});
  ASSERT_FALSE(empty.err) << empty.err.Message();
  EXPECT_EQ(nlohmann::json::parse(empty.out)["backups"].size(), 0u) << empty.out;
}

// The catalogue cannot be written (its directory full or closed): the
// backups exist all the same, and the failure says so and how to read them
// into the catalogue later.
TEST_F(BackupWorld, FullBackupsAreNotHiddenByACatalogueThatCannotBeSaved) {
  const std::string url = "file://" + Repository("uncatalogued");
  tests::support::TempDir closed;
  World& w = session_->world();
  const std::string saved_path = w.env.Paths.BackupCacheFilePath;
  w.env.Paths.BackupCacheFilePath = closed / "backup-cache.hcl";
  ::chmod(closed.path().c_str(), 0500);
  Ran created = Admin({"create-backup", "-r", url, "sales", "--yes"});
  ::chmod(closed.path().c_str(), 0700);
  w.env.Paths.BackupCacheFilePath = saved_path;
  ASSERT_TRUE(created.err) << created.out;
  EXPECT_THAT(created.out, HasSubstr("successfully backed up \"sales\""));
  EXPECT_THAT(created.err.Message(),
              AllOf(HasSubstr("the backups were created and are in the repository, but the backup catalogue could "
                              "not be saved: "),
                    HasSubstr("run plenk-admin list-backups --no-cache -r '" + url + "' to read them into it")));
  Ran listed = Admin({"list-backups", "-r", url, "--no-cache", "--json"});
  ASSERT_FALSE(listed.err) << listed.err.Message();
  EXPECT_EQ(nlohmann::json::parse(listed.out)["backups"].size(), 1u) << listed.out;
}

TEST_F(BackupWorld, IncrementalVersionsAndSummary) {
  const std::string repo = Repository("incr");
  const std::string url = "file://" + repo;
  size_t calls = ops::set_role::CallCount("h1");
  Ran init = Admin({"create-backup", "-r", url, "sales", "--backup-type", "init", "--backup-suffix", "w1", "--yes"});
  ASSERT_FALSE(init.err) << init.err.Message() << init.out << init.log;
  Ran diff =
      Admin({"create-backup", "-r", url, "sales", "--backup-type", "differential", "--backup-suffix", "w1", "--yes"});
  ASSERT_FALSE(diff.err) << diff.err.Message() << diff.out;
  EXPECT_THAT(ops::set_role::SentStatements("h1", calls),
              Contains("BACKUP DATABASE `sales` WITH INIT TO \"" + repo + "/sales_w1\""));
  EXPECT_THAT(ops::set_role::SentStatements("h1", calls),
              Contains("BACKUP DATABASE `sales` WITH DIFFERENTIAL TO \"" + repo + "/sales_w1\""));
  // A new chain under the name of one that is there is refused before any
  // statement runs, and the chain stays whole (listed below).
  calls = ops::set_role::CallCount("h1");
  Ran again = Admin({"create-backup", "-r", url, "sales", "--backup-type", "init", "--backup-suffix", "w1", "--yes"});
  ASSERT_TRUE(again.err) << again.out;
  EXPECT_THAT(again.out, HasSubstr("✘ expected backup path sales_w1 for \"sales\" to be empty\n"));
  EXPECT_THAT(ops::set_role::SentStatements("h1", calls), Not(Contains(HasSubstr("BACKUP DATABASE"))));
  Ran all = Admin({"list-backups", "-r", url, "--all", "--json"});
  ASSERT_FALSE(all.err) << all.err.Message();
  EXPECT_EQ(nlohmann::json::parse(all.out)["backups"].size(), 2u) << all.out;
  Ran summary = Admin({"summarize-backups", "-r", url, "--json"});
  ASSERT_FALSE(summary.err) << summary.err.Message();
  auto clusters = nlohmann::json::parse(summary.out)["clusters"];
  ASSERT_EQ(clusters.size(), 1u) << summary.out;
  EXPECT_EQ(clusters[0]["count"], 2);

  EXPECT_FALSE(Admin({"validate-backup", "-r", url, "sales_w1", "--incr-backup-id", "1"}).err);
  Ran unknown = Admin({"validate-backup", "-r", url, "sales_w1", "--incr-backup-id", "9"});
  ASSERT_TRUE(unknown.err);
  EXPECT_EQ(unknown.err.Message(), "backups not found:\n  · sales_w1");

  calls = ops::set_role::CallCount("h1");
  Ran restored = Admin({"restore-backup", "-r", url, "sales_w1", "--incr-backup-id", "1", "--rename-to", "inc_sales",
                        "--yes"});
  ASSERT_FALSE(restored.err) << restored.err.Message() << restored.out;
  EXPECT_THAT(ops::set_role::SentStatements("h1", calls),
              Contains("RESTORE DATABASE `inc_sales` FROM \"" + repo + "/sales_w1/sales.incr_backup\" WITH FILE=1"));
  EXPECT_THAT(Databases(), Contains("inc_sales"));

  Ran deleted = Admin({"delete-backup", "-r", url, "sales_w1", "--yes"});
  ASSERT_FALSE(deleted.err) << deleted.err.Message() << deleted.out;
  EXPECT_FALSE(fsys::exists(repo + "/sales_w1"));
}

// plenk-admin as a program of its own beside the in-process session: the
// same hosts in its state file, its own per-user directories.
class AdminProgram {
 public:
  AdminProgram() {
    const std::string data = dir_ / "data/quarneldb-traskel";
    fsys::create_directories(data);
    fsys::create_directories(dir_ / "cache/quarneldb-traskel");
    std::ofstream(data + "/traskel-state.hcl").close();
    std::unique_ptr<base::fs::Fs> fs = base::fs::NewOsFs();
    model::config::StateManager state;
    state.LinkToDisk(fs.get(), data + "/traskel-state.hcl", base::fs::UserInfo{::getuid(), ::getgid()});
    std::vector<fleet::system::HostPtr> hosts;
    for (const std::string& name : kHosts) {
      const tests::support::TestHost& h = SshHosts::Get()->Host(name);
      hosts.push_back(fleet::system::NewRemoteHost(
          name, "", "", h.tar_install_dir, "",
          fleet::system::Credentials{22, tests::support::kSudoUser, h.ipv4, SshHosts::Get()->PrivateKey()}));
    }
    EXPECT_FALSE(state.Transaction([&](const auto&) { return hosts; }));
    char runtime[] = "/tmp/tbkpXXXXXX";  // short: the SSH control sockets live below it
    if (::mkdtemp(runtime) != nullptr) runtime_ = runtime;
  }
  ~AdminProgram() {
    std::error_code ignored;
    fsys::remove_all(runtime_, ignored);
  }

  // Where the program keeps its restore lock.
  std::string RestoreLock() const { return dir_ / "cache/quarneldb-traskel/restore.lock"; }

  // Each run writes its output to a directory of its own.
  std::unique_ptr<tests::support::StartedProgram> Start(const std::vector<std::string>& args) {
    run_ = dir_ / ("run" + std::to_string(++runs_));
    fsys::create_directories(run_);
    return std::make_unique<tests::support::StartedProgram>(
        tests::support::BinaryDir() + "/programs/plenk-admin", args,
        std::vector<std::string>{"XDG_CONFIG_HOME=" + (dir_ / "config"), "XDG_DATA_HOME=" + (dir_ / "data"),
                                 "XDG_CACHE_HOME=" + (dir_ / "cache"), "XDG_RUNTIME_DIR=" + runtime_},
        run_);
  }

  // Waits up to a minute for the output of the last run to hold `text`.
  bool WaitForOutput(const std::string& text) {
    for (int i = 0; i < 600; ++i) {
      std::ifstream in(run_ + "/started.out");
      std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (out.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  tests::support::TempDir dir_;
  std::string runtime_;
  std::string run_;
  int runs_ = 0;
};

// Another process holding a lock file until it is killed; its output goes
// to `dir`.
std::unique_ptr<tests::support::StartedProgram> HoldLock(const tests::support::TempDir& dir, const std::string& path) {
  auto holder = std::make_unique<tests::support::StartedProgram>(
      "/usr/bin/python3",
      std::vector<std::string>{"-c",
                               "import fcntl, sys, time\nf = open(sys.argv[1], 'a')\nfcntl.lockf(f, fcntl.LOCK_EX)\n"
                               "print('locked', flush=True)\ntime.sleep(120)\n",
                               path},
      std::vector<std::string>{}, dir.path());
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(dir / "started.out");
    std::string line;
    if (std::getline(in, line) && line == "locked") return holder;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the lock on " << path << " was not taken";
  return holder;
}

// Restores against servers older than parallel restore run one at a time
// across processes: while another restore holds the lock, a restore-backup
// waits after its plan and sends nothing, goes on once the lock is free, and
// an interrupt ends its wait. Newer servers take no lock.
// A chain of four versions (an init backup and three differentials) of an
// 8-partition database in a file repository: its validation and its
// deletion ask the master's host in a few commands per version, not a few
// per partition (each remote command is a "Running command" line at -vvv).
TEST_F(BackupWorld, IncrementalChainIsValidatedAndDeletedInBatches) {
  ops::set_role::Sim("cluster", "h1", {"add-database", "chain", "--partitions", "8"});
  const std::string repo = Repository("chain");
  const std::string url = "file://" + repo;
  for (const std::string type : {"init", "differential", "differential", "differential"}) {
    Ran made = Admin({"create-backup", "-r", url, "chain", "--backup-type", type, "--backup-suffix", "c", "--yes"});
    ASSERT_FALSE(made.err) << type << ": " << made.err.Message() << made.out << made.log;
  }
  // Each a process of its own, as a user's command: its remote commands,
  // the cluster's discovery among them.
  AdminProgram program;
  auto run = [&](const std::vector<std::string>& args, size_t& commands) {
    std::vector<std::string> all = args;
    all.push_back("-vvv");
    tests::support::Finished done = program.Start(all)->Wait();
    EXPECT_EQ(done.status, 0) << done.out << done.err;
    commands = 0;
    for (size_t at = done.err.find("Running command #"); at != std::string::npos;
         at = done.err.find("Running command #", at + 1)) {
      ++commands;
    }
    return done;
  };
  size_t listing = 0, validation = 0, deletion = 0;
  run({"list-backups", "-r", url, "--all", "--no-cache"}, listing);
  tests::support::Finished valid = run({"validate-backup", "-r", url, "chain_c"}, validation);
  EXPECT_THAT(valid.out, HasSubstr("\"chain_c\" with incremental id \"4\" is valid"));
  run({"delete-backup", "-r", url, "chain_c", "--yes"}, deletion);
  EXPECT_FALSE(fsys::exists(repo + "/chain_c"));
  // Nine of each run's commands start it (the masters, the cluster's
  // discovery); here 13, 12 and 24 in all. Asked object by object: 20, 50
  // and 265. The deletion's is its count: the mark's one command and the
  // folder's one removal hold it there.
  EXPECT_LE(listing, 17u);
  EXPECT_LE(validation, 20u);
  EXPECT_LE(deletion, 24u);
}

TEST_F(BackupWorld, RestoresOnOlderServersWaitForEachOther) {
  const std::string repo = Repository("locked");
  const std::string url = "file://" + repo;
  Ran created = Admin({"create-backup", "-r", url, "sales", "--yes"});
  ASSERT_FALSE(created.err) << created.err.Message() << created.out;
  Ran listed = Admin({"list-backups", "-r", url, "--json"});
  ASSERT_FALSE(listed.err) << listed.err.Message();
  auto backups = nlohmann::json::parse(listed.out)["backups"];
  ASSERT_EQ(backups.size(), 1u) << listed.out;
  const std::string name = fsys::path(std::string(backups[0]["Backup_Path"])).parent_path().filename();
  auto restoring = [&](const std::string& target) {
    return "RESTORE DATABASE `" + target + "` FROM \"" + repo + "/" + name + "/sales.backup\"";
  };

  AdminProgram program;
  World& w = session_->world();
  const std::string own_lock = w.env.Paths.RestoreBackupLockFilePath;
  w.env.Paths.RestoreBackupLockFilePath = program.RestoreLock();
  {
    tests::support::TempDir holder_dir;
    auto holder = HoldLock(holder_dir, program.RestoreLock());
    size_t calls = ops::set_role::CallCount("h1");
    Ran side_by_side = Admin({"restore-backup", "-r", url, name, "--rename-to", "par_sales", "--yes"});
    EXPECT_FALSE(side_by_side.err) << side_by_side.err.Message() << side_by_side.out;
    EXPECT_THAT(ops::set_role::SentStatements("h1", calls), Contains(restoring("par_sales")));
  }
  w.env.Paths.RestoreBackupLockFilePath = own_lock;

  // Both nodes report a server without parallel restore until the test ends.
  struct OlderServers {
    OlderServers() { Report("\"7.0.10\""); }
    ~OlderServers() { Report("null"); }
    static void Report(const std::string& version) {
      ops::set_role::SimOnHost(session_->world(), "h1", "set-node", {"--dravik-id", kMaster, "version=" + version});
      ops::set_role::SimOnHost(session_->world(), "h2", "set-node", {"--dravik-id", kLeaf, "version=" + version});
    }
  } older;
  const std::string plan = "· restore \"";
  {
    tests::support::TempDir holder_dir;
    auto holder = HoldLock(holder_dir, program.RestoreLock());
    size_t calls = ops::set_role::CallCount("h1");
    auto waiting = program.Start({"restore-backup", "-r", url, name, "--rename-to", "wait_sales", "--yes"});
    ASSERT_TRUE(program.WaitForOutput(plan)) << waiting->Wait().err;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_THAT(ops::set_role::SentStatements("h1", calls), Not(Contains(restoring("wait_sales"))));
    holder->Kill();
    tests::support::Finished done = waiting->Wait();
    EXPECT_EQ(done.status, 0) << done.out << done.err;
    EXPECT_THAT(ops::set_role::SentStatements("h1", calls), Contains(restoring("wait_sales")));
    EXPECT_THAT(Databases(), Contains("wait_sales"));
  }
  {
    tests::support::TempDir holder_dir;
    auto holder = HoldLock(holder_dir, program.RestoreLock());
    size_t calls = ops::set_role::CallCount("h1");
    auto waiting = program.Start({"restore-backup", "-r", url, name, "--rename-to", "int_sales", "--yes"});
    ASSERT_TRUE(program.WaitForOutput(plan)) << waiting->Wait().err;
    waiting->Interrupt(/*group=*/true);
    auto finished = std::async(std::launch::async, [&waiting] { return waiting->Wait(); });
    if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the interrupt did not end the wait for the lock";
      waiting->Kill();
    }
    tests::support::Finished done = finished.get();
    EXPECT_EQ(done.status, 130) << done.out << done.err;
    EXPECT_THAT(ops::set_role::SentStatements("h1", calls), Not(Contains(restoring("int_sales"))));
    EXPECT_THAT(Databases(), Not(Contains("int_sales")));
  }
}

TEST_F(BackupWorld, ChecksOfClusterHealthNameTheFirstNodeNotRunning) {
  EXPECT_FALSE(traskel::programs::admin::backup::CheckClusterHealth(Long(), Fresh()));
  ops::set_role::SimOnHost(session_->world(), "h2", "set-node", {"--dravik-id", kLeaf, "processState=\"Stopped\""});
  base::core::Error err = traskel::programs::admin::backup::CheckClusterHealth(ops::set_role::Long(), Fresh());
  ops::set_role::SimOnHost(session_->world(), "h2", "set-node", {"--dravik-id", kLeaf, "processState=null"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "All nodes must be running, but h2:3310 is in Stopped state");
}

// The repository must be one directory for the master's host and for every
// host with master partitions (h2's leaf holds those of "sales"); the
// marker never stays behind.
TEST_F(BackupWorld, ChecksOfFileRepositoryReachability) {
  const std::string shared = Repository("reach");
  EXPECT_FALSE(Reachable(shared));
  EXPECT_THAT(Entries(shared), ::testing::IsEmpty());

  // A directory in h1's own /tmp, which h2 does not see.
  const std::string own = SshHosts::Get()->HostTmp("h1") + "/traskel-reach";
  fsys::create_directories(own);
  ::chmod(own.c_str(), 0777);
  base::core::Error err = Reachable("/tmp/traskel-reach");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "The directory /tmp/traskel-reach is not accessible from the following hosts:\n  · h2\nIf you are unable "
            "to use network attached storage, we also support AWS S3 and Azure Storage.");
  EXPECT_THAT(Entries(own), ::testing::IsEmpty());

  // Only partitions of h2's own leaf count: with the partition of "sales"
  // moved to a node that is no member, no host holds master partitions,
  // and the directory of h1 alone will do.
  nlohmann::json cluster = nlohmann::json::parse(ops::set_role::Sim("cluster", "h1", {"show"}));
  nlohmann::json databases = cluster["databases"];
  nlohmann::json moved = databases;
  for (auto& db : moved) {
    for (auto& p : db["partitions"]) {
      p["host"] = "elsewhere";
      p["port"] = 3399;
    }
  }
  auto leafHolds = [] {
    Env& env = Fresh();
    std::vector<model::cluster::Node> nodes;
    EXPECT_FALSE(env.Snapshot->ListNodesAllHosts(Long(), &nodes));
    for (const model::cluster::Node& node : nodes) {
      if (node.DravikID == kLeaf)
        return traskel::programs::admin::backup::hasMasterPartition(ops::set_role::Long(), env, node);
    }
    return base::core::Result<bool>(base::core::MakeError("no leaf"));
  };
  base::core::Result<bool> before = leafHolds();
  ASSERT_TRUE(before.ok()) << before.error().Message();
  EXPECT_TRUE(*before);
  ops::set_role::Sim("cluster", "h1", {"patch", nlohmann::json{{"databases", moved}}.dump()});
  base::core::Result<bool> after = leafHolds();
  base::core::Result<std::vector<fleet::system::HostPtr>> hosts =
      traskel::programs::admin::backup::getHostsWithMasterPartitions(ops::set_role::Long(), Fresh());
  err = Reachable("/tmp/traskel-reach");
  ops::set_role::Sim("cluster", "h1", {"patch", nlohmann::json{{"databases", databases}}.dump()});
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_FALSE(*after);
  ASSERT_TRUE(hosts.ok()) << hosts.error().Message();
  EXPECT_TRUE(hosts->empty());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_THAT(Entries(own), ::testing::IsEmpty());

  // A directory the master's host cannot write: the marker step fails.
  const std::string closed = Repository("closed");
  ::chmod(closed.c_str(), 0555);
  err = Reachable(closed);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("failed to check accessibility: "));
  EXPECT_THAT(Entries(closed), ::testing::IsEmpty());
}

// Metadata that points at another backup, and names that leave the
// repository, never lead a deletion out of the backup.
TEST_F(BackupWorld, HostileNamesAndMetadataAreRefused) {
  const std::string repo = Repository("hostile");
  const std::string url = "file://" + repo;
  const std::string victim = "victim";
  fsys::create_directories(repo + "/victim");
  std::ofstream(repo + "/victim/BACKUP_COMPLETE")
      << R"({"Backup_Id":"1","Cluster_Id":"c1","Database_Name":"sales","Num_Partitions":"0",)"
      << R"("Start_Timestamp":"2024-05-06 07:08:09","End_Timestamp":"2024-05-06 07:09:09","Backup_Path":")" << repo
      << R"(/victim/sales"})";
  std::ofstream(repo + "/victim/sales.backup") << "reference";
  fsys::create_directories(repo + "/evil");
  ::chmod((repo + "/evil").c_str(), 0777);
  fsys::copy_file(repo + "/" + victim + "/BACKUP_COMPLETE", repo + "/evil/BACKUP_COMPLETE");
  Ran evil = Admin({"delete-backup", "-r", url, "evil", "--yes"});
  ASSERT_TRUE(evil.err);
  EXPECT_EQ(evil.err.Message(), "backups not found:\n  · evil");
  EXPECT_TRUE(fsys::exists(repo + "/" + victim + "/BACKUP_COMPLETE"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"delete-backup", "-r", url, "..", "--yes"},
        std::vector<std::string>{"validate-backup", "-r", url, "a/../../x"},
        std::vector<std::string>{"restore-backup", "-r", url, victim, "--incr-backup-id", "1 WITH x", "--yes"},
        std::vector<std::string>{"create-backup", "-r", url, "sales", "--backup-type", "init", "--backup-suffix",
                                 "../up", "--yes"}}) {
    size_t calls = ops::set_role::CallCount("h1");
    Ran refused = Admin(args);
    EXPECT_TRUE(refused.err) << args[3];
    EXPECT_EQ(ops::set_role::CallCount("h1"), calls) << args[3];
  }
  EXPECT_TRUE(fsys::exists(Canary()));
  EXPECT_TRUE(fsys::exists(repo + "/" + victim + "/BACKUP_COMPLETE"));
}

// Metadata whose fields would take keys out of their backup (a database
// name, cluster ID or incremental ID that is not one path element, an
// incremental ID that is not a number) is skipped by the listing and
// refused by every command that reads one backup; nothing is sent, nothing
// is removed, and a file beside the repository stays.
TEST_F(BackupWorld, HostileMetadataFieldsAreRefused) {
  const std::string repo = Repository("fields");
  const std::string url = "file://" + repo;
  struct Case {
    std::string name, file, db, cluster, incr;
  };
  const Case cases[] = {
      {"dbup", "BACKUP_COMPLETE", "..", "c1", ""},
      {"dbclimbs", "BACKUP_COMPLETE", "x/../../..", "c1", ""},
      {"dbcontrol", "BACKUP_COMPLETE", "sa\\u0001les", "c1", ""},
      {"clusterclimbs", "BACKUP_COMPLETE", "sales", "../../c1", ""},
      {"incrclimbs", "sales.incr_backup/1.fin", "sales", "c1", "../../../canary"},
      {"incrsql", "sales.incr_backup/2.fin", "sales", "c1", "2 WITH FILE=1"},
  };
  for (const Case& c : cases) {
    const std::string folder = repo + "/" + c.name;
    fsys::create_directories(fsys::path(folder + "/" + c.file).parent_path());
    std::ofstream(folder + "/" + c.file)
        << R"({"Backup_Id":"1","Cluster_Id":")" << c.cluster << R"(","Database_Name":")" << c.db
        << R"(","Num_Partitions":"0","Start_Timestamp":"2024-05-06 07:08:09","End_Timestamp":"2024-05-06 07:09:09",)"
        << R"("Incr_Backup_Id":")" << c.incr << R"(","Backup_Path":")" << folder << R"(/sales"})";
    std::ofstream(folder + "/sales.backup") << "kept";
    if (!c.incr.empty()) {
      std::ofstream(folder + "/sales.incr_backup/9f.dbId").close();
      std::ofstream(folder + "/sales.incr_backup/c1.clusterId").close();
    }
  }
  std::vector<std::string> names;
  for (const Case& c : cases) names.push_back(c.name);
  size_t calls = ops::set_role::CallCount("h1");
  for (const std::string command : {"validate-backup", "restore-backup", "delete-backup"}) {
    std::vector<std::string> args = {command, "-r", url};
    args.insert(args.end(), names.begin(), names.end());
    if (command != std::string("validate-backup")) args.push_back("--yes");
    Ran refused = Admin(args);
    ASSERT_TRUE(refused.err) << command << refused.out;
    EXPECT_THAT(refused.err.Message(), ::testing::StartsWith("backups not found:\n")) << command;
    for (const Case& c : cases) EXPECT_THAT(refused.err.Message(), HasSubstr("\n  · " + c.name)) << command;
  }
  for (const Case& c : cases) EXPECT_TRUE(fsys::exists(repo + "/" + c.name + "/sales.backup")) << c.name;
  for (const std::string& statement : ops::set_role::SentStatements("h1", calls)) {
    EXPECT_EQ(statement.rfind("RESTORE", 0), std::string::npos) << statement;
  }
  Ran listed = Admin({"list-backups", "-r", url, "--all", "--no-cache", "--json", "-v", "1"});
  ASSERT_FALSE(listed.err) << listed.err.Message();
  EXPECT_EQ(nlohmann::json::parse(listed.out)["backups"].size(), 0u) << listed.out;
  for (const Case& c : cases) EXPECT_THAT(listed.log, HasSubstr(c.name)) << listed.log;
  EXPECT_TRUE(fsys::exists(Canary()));
  EXPECT_TRUE(fsys::exists(repo));
}

TEST_F(BackupWorld, CommandLineChecks) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"list-backups"}, "required flag(s) \"repository\" not set"},
      {{"create-backup", "-r", "file:///x"}, "at least one database name must be specified"},
      {{"create-backup", "-r", "file:///x", "db", "--backup-type", "init"},
       "--backup-suffix must be used when performing incremental backup"},
      {{"create-backup", "-r", "file:///x", "db", "--backup-suffix", "w"},
       "--backup-suffix can only be used for incremental backup"},
      {{"restore-backup"}, "at least one backup name must be specified"},
      {{"restore-backup", "-r", "file:///x", "a", "b", "--rename-to", "c"},
       "--rename-to cannot be used for restoring multiple databases"},
      {{"restore-backup", "-r", "file:///x", "a", "--rename-to", "c", "--database-suffix", "s"},
       "restore-backup: --rename-to and --database-suffix may not be used together"},
      {{"validate-backup", "-r", "file:///x", "a", "b", "--incr-backup-id", "1"},
       "--incr-backup-id can only be used for validating a specific version of single incremental backup"},
      {{"delete-backup", "-r", "file:///x"}, "at least one backup name must be specified"},
      {{"list-backups", "-r", "file:///x", "-q", "--json"}, "list-backups: --quiet/-q and --json/-j may not be used together"},
      {{"summarize-backups", "-r", "file:///x", "--before", "2024-01-01", "--after", "2024-02-01"},
       "the --before flag ("},
  };
  for (const Case& c : cases) {
    Ran r = Admin(c.args);
    ASSERT_TRUE(r.err) << c.args[0];
    EXPECT_EQ(r.err.Message().substr(0, c.error.size()), c.error) << c.args[0];
  }
}

// The file repository's other commands are shown by the tests above; here
// the split type, JSON results, and a full backup restored renamed and with
// a suffix.
TEST_F(BackupWorld, StoresFileSplitBackupAndRenamedRestores) {
  const Store store = File();
  const std::string& url = store.url;
  size_t calls = ops::set_role::CallCount("h1");
  Ran split = Admin({"create-backup", "-r", url, "sales", "--backup-type", "split", "--yes", "--json"});
  ASSERT_FALSE(split.err) << split.err.Message() << split.out << split.log;
  Ran listed = Admin({"list-backups", "-r", url, "--no-cache", "--json"});
  ASSERT_FALSE(listed.err) << listed.err.Message();
  auto backups = nlohmann::json::parse(listed.out)["backups"];
  ASSERT_EQ(backups.size(), 1u) << listed.out;
  EXPECT_EQ(backups[0]["Type"], "SPLIT_PARTITIONS");
  const std::string name = fsys::path(std::string(backups[0]["Backup_Path"])).parent_path().filename();
  const std::string location = "\"" + store.path + "/" + name;
  EXPECT_THAT(ops::set_role::SentStatements("h1", calls),
              Contains("BACKUP DATABASE `sales` WITH SPLIT PARTITIONS TO " + location + "\""));
  Ran valid = Admin({"validate-backup", "-r", url, name, "--full-checksum", "--json"});
  EXPECT_FALSE(valid.err) << valid.err.Message() << valid.out;
  calls = ops::set_role::CallCount("h1");
  for (const std::vector<std::string>& how : {std::vector<std::string>{"--rename-to", "file_renamed"},
                                               std::vector<std::string>{"--database-suffix", "_file_s"}}) {
    std::vector<std::string> args = {"restore-backup", "-r", url, name, "--yes", "--json"};
    args.insert(args.end(), how.begin(), how.end());
    Ran restored = Admin(args);
    EXPECT_FALSE(restored.err) << how[0] << ": " << restored.err.Message() << restored.out << restored.log;
  }
  const std::vector<std::string> sent = ops::set_role::SentStatements("h1", calls);
  EXPECT_THAT(sent, Contains("RESTORE DATABASE `file_renamed` FROM " + location + "/sales.backup\""));
  EXPECT_THAT(sent, Contains("RESTORE DATABASE `sales_file_s` FROM " + location + "/sales.backup\""));
  EXPECT_THAT(Databases(), ::testing::IsSupersetOf({"file_renamed", "sales_file_s"}));
  Ran deleted = Admin({"delete-backup", "-r", url, name, "--yes", "--json"});
  ASSERT_FALSE(deleted.err) << deleted.err.Message() << deleted.out;
  EXPECT_FALSE(fsys::exists(store.path + "/" + name));
  EXPECT_TRUE(fsys::exists(Canary()));
}

// A repository that runs out of space under a backup (the server leaves the
// objects it wrote, the last one empty): the failure says that what the
// backup wrote is removed, and the repository holds what it held before, so
// that the same backup can be made once there is room. A differential
// backup fails into its chain (made first, of one version): only the
// objects of the version it began go, and the chain's deletion then leaves
// nothing of it.
TEST_F(BackupWorld, AFullRepositoryKeepsNothingOfAFailedBackup) {
  // Every object of the repository, level by level.
  auto names = [](const Store& store) {
    std::vector<std::string> keys;
    base::core::Result<model::backup::repository::BackendPtr> backend =
        traskel::programs::admin::backup::BackupBackend(Fresh(), store.url);
    EXPECT_TRUE(backend.ok()) << backend.error().Message();
    if (!backend.ok()) return keys;
    auto bucket = (*backend)->PrefixedBucket(ops::set_role::Long());
    EXPECT_TRUE(bucket.ok());
    if (!bucket.ok()) return keys;
    std::vector<std::string> levels = {""};
    for (size_t i = 0; i < levels.size(); ++i) {
      auto listed = (*bucket)->List(ops::set_role::Long(), levels[i]);
      EXPECT_TRUE(listed.ok()) << levels[i];
      for (const auto& entry : listed.ok() ? *listed : std::vector<model::backup::repository::ListEntry>{}) {
        keys.push_back(entry.Key);
        if (entry.IsDir) levels.push_back(entry.Key);
      }
    }
    (*bucket)->Close().Ignore();
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  struct Case {
    std::vector<std::string> type;
    std::vector<std::string> rooms;  // for so many objects
  };
  // A differential backup of the one-partition database writes 9 objects:
  // the two ID files again, a snapshot, a blob list and a blob in each of
  // its two partition folders, and its metadata. With room for 3 its first
  // blob list is left empty; with room for 8 only its metadata is.
  const std::vector<Case> cases = {{{"full"}, {"0", "3"}},
                                   {{"split"}, {"0", "3"}},
                                   {{"init", "--backup-suffix", "full"}, {"0", "3"}},
                                   {{"differential", "--backup-suffix", "chain"}, {"3", "8"}}};
  auto room = [](const std::string& objects) {
    ops::set_role::Sim("cluster", "h1", {"patch", "{\"backupRoomObjects\": " + objects + "}"});
  };
  for (const Store& store : {File(), S3(), Azure()}) {
    SCOPED_TRACE(store.name);
    Environ environ(store);
    const std::vector<std::string> empty = names(store);
    for (const Case& c : cases) {
      if (c.type[0] == "differential") {
        room("null");
        Ran made = Admin(
            {"create-backup", "-r", store.url, "sales", "--backup-type", "init", "--backup-suffix", "chain", "--yes"});
        ASSERT_FALSE(made.err) << made.err.Message() << made.out << made.log;
      }
      const std::vector<std::string> before = names(store);
      for (const std::string& objects : c.rooms) {
        SCOPED_TRACE(c.type[0] + " with room for " + objects + " objects");
        room(objects);
        std::vector<std::string> args = {"create-backup", "-r", store.url, "sales", "--yes", "--backup-type"};
        args.insert(args.end(), c.type.begin(), c.type.end());
        Ran failed = Admin(args);
        ASSERT_TRUE(failed.err) << failed.out;
        EXPECT_EQ(failed.err.Message(), "failed to create 1 backup(s) out of 1");
        EXPECT_THAT(failed.out + failed.log, AllOf(HasSubstr("No space left on device"), HasSubstr("is removed")));
        EXPECT_EQ(names(store), before) << failed.out << failed.log;
      }
    }
    room("null");
    Ran deleted = Admin({"delete-backup", "-r", store.url, "sales_chain", "--yes"});
    EXPECT_FALSE(deleted.err) << deleted.err.Message() << deleted.out;
    EXPECT_EQ(names(store), empty);
    for (const std::string suffix : {"full", "chain"}) {
      Ran made = Admin(
          {"create-backup", "-r", store.url, "sales", "--backup-type", "init", "--backup-suffix", suffix, "--yes"});
      ASSERT_FALSE(made.err) << made.err.Message() << made.out << made.log;
      deleted = Admin({"delete-backup", "-r", store.url, "sales_" + suffix, "--yes"});
      EXPECT_FALSE(deleted.err) << deleted.err.Message() << deleted.out;
    }
  }
}

// What a failed differential backup wrote cannot be removed (a folder of the
// chain that the master's host may not read): the failure names where it
// stays and which objects to remove, and the chain keeps its version. The
// chain's deletion later removes what stayed.
TEST_F(BackupWorld, AFullRepositoryNamesWhatItCannotRemove) {
  const std::string repo = Repository("unremovable");
  const std::string url = "file://" + repo;
  Ran made = Admin({"create-backup", "-r", url, "sales", "--backup-type", "init", "--backup-suffix", "kept", "--yes"});
  ASSERT_FALSE(made.err) << made.err.Message() << made.out << made.log;
  const std::string chain = repo + "/sales_kept/sales.incr_backup";
  fsys::create_directories(chain + "/closed");
  ::chmod((chain + "/closed").c_str(), 0700);
  ops::set_role::Sim("cluster", "h1", {"patch", R"({"backupRoomObjects": 3})"});
  Ran failed =
      Admin({"create-backup", "-r", url, "sales", "--backup-type", "differential", "--backup-suffix", "kept", "--yes"});
  ops::set_role::Sim("cluster", "h1", {"patch", R"({"backupRoomObjects": null})"});
  ::chmod((chain + "/closed").c_str(), 0777);
  ASSERT_TRUE(failed.err) << failed.out;
  EXPECT_THAT(
      failed.out,
      AllOf(HasSubstr("No space left on device (dravikctl query on h1: exit status 1)\nwhat it wrote stays in " + url +
                      "/sales_kept ("),
            HasSubstr("): remove from " + url +
                      "/sales_kept/sales.incr_backup on the master aggregator's host the objects of each "
                      "version N after 1: snapshotN and listN in each partition folder, the blobs that "
                      "listN names, and N.fin\n")))
      << failed.log;
  EXPECT_TRUE(fsys::exists(chain + "/1.fin"));
  EXPECT_TRUE(fsys::exists(chain + "/sales/snapshot2"));
  // Once the folder is gone, the chain's deletion takes what stayed with it.
  fsys::remove(chain + "/closed");
  Ran deleted = Admin({"delete-backup", "-r", url, "sales_kept", "--yes"});
  EXPECT_FALSE(deleted.err) << deleted.err.Message() << deleted.out;
  EXPECT_THAT(Entries(repo), ::testing::IsEmpty());
}

// An object that will not go (here: a folder of root's where the object
// was, which the master's host may not empty) fails the deletion and names
// the object with the host's own cause; the backup stays listed, and what
// names the stuck object to the next deletion (the backup's metadata, a
// chain's blob list) stays with it. Once it may go, the next deletion
// removes everything.
TEST_F(BackupWorld, AnObjectThatWillNotGoFailsTheDeletionAndTheNextFinishesIt) {
  struct Case {
    std::string name;
    std::vector<std::string> create;  // create-backup's arguments after the database
    std::string backup;               // the name to delete
    std::string stuck;                // the object that will not go, in the backup's folder
    std::vector<std::string> kept;    // what must stay with it
  };
  const std::vector<Case> cases = {
      // The reference partition, whose manifest (absent) comes after it.
      {"a full backup's object", {}, "", "sales.backup", {"BACKUP_COMPLETE"}},
      {"a chain's blob",
       {"--backup-type", "init", "--backup-suffix", "stuck"},
       "sales_stuck",
       "sales.incr_backup/sales_0/blobs/1_42",
       {"sales.incr_backup/sales_0/list1", "sales.incr_backup/1.fin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string repo = Repository("stuck" + std::to_string(&c - &cases[0]));
    const std::string url = "file://" + repo;
    std::vector<std::string> create = {"create-backup", "-r", url, "sales"};
    create.insert(create.end(), c.create.begin(), c.create.end());
    create.push_back("--yes");
    Ran made = Admin(create);
    ASSERT_FALSE(made.err) << made.err.Message() << made.out << made.log;
    std::string name = c.backup;
    if (name.empty()) {
      ASSERT_EQ(Entries(repo).size(), 1u);
      name = Entries(repo)[0];
    }
    const std::string stuck = repo + "/" + name + "/" + c.stuck;
    ASSERT_TRUE(fsys::exists(stuck));
    fsys::remove(stuck);
    fsys::create_directories(stuck);
    std::ofstream(stuck + "/held") << "x";
    ::chmod(stuck.c_str(), 0755);

    Ran failed = Admin({"delete-backup", "-r", url, name, "--yes"});
    ASSERT_TRUE(failed.err) << failed.out;
    EXPECT_EQ(failed.err.Message(), "failed to delete 1 out of 1 backups");
    EXPECT_THAT(
        failed.out,
        AllOf(HasSubstr("failed to delete \"" + name + "\":\nFailed to delete the following blobs:\n"),
              HasSubstr(name + "/" + c.stuck + " (error: error running command: `rm -rf " + stuck +
                        "` on host h1: exit status 1: rm: cannot remove '" + stuck + "/held': Permission denied)"),
              Not(HasSubstr("where $")), Not(HasSubstr("successfully deleted"))))
        << failed.log;
    EXPECT_TRUE(fsys::exists(stuck + "/held"));
    for (const std::string& kept : c.kept) EXPECT_TRUE(fsys::exists(repo + "/" + name + "/" + kept)) << kept;
    Ran listed = Admin({"list-backups", "-r", url, "--all", "--no-cache", "--json"});
    ASSERT_FALSE(listed.err) << listed.err.Message();
    EXPECT_EQ(nlohmann::json::parse(listed.out)["backups"].size(), 1u) << listed.out;

    fsys::remove_all(stuck);
    Ran deleted = Admin({"delete-backup", "-r", url, name, "--yes"});
    EXPECT_FALSE(deleted.err) << deleted.err.Message() << deleted.out;
    EXPECT_THAT(deleted.out, HasSubstr("successfully deleted \"" + name + "\""));
    EXPECT_THAT(Entries(repo), ::testing::IsEmpty());
  }
}

// The path's spellings ("a//world/../world") name one repository: the
// statements and the tools' own requests both use its cleaned form.
TEST_F(BackupWorld, StoresAzureRepositoryEveryCommand) { EveryCommand(Azure()); }

// The secret reaches the server as the credential chain gave it, and the
// built program ends with the statuses a script sees.
TEST_F(BackupWorld, StoresS3RepositoryEveryCommandAndExitStatuses) {
  const Store store = S3();
  // Only this test's requests: an earlier test's, with a secret of its own,
  // stay in the cluster otherwise.
  ops::set_role::Sim("cluster", "h1", {"patch", R"({"objectStoreRequests": []})"});
  EveryCommand(store);
  nlohmann::json cluster = nlohmann::json::parse(ops::set_role::Sim("cluster", "h1", {"show"}));
  ASSERT_TRUE(cluster.contains("objectStoreRequests")) << cluster.dump();
  size_t seen = 0;
  for (const auto& request : cluster["objectStoreRequests"]) {
    if (request["protocol"] != "s3") continue;
    ++seen;
    EXPECT_EQ(request["credentials"]["aws_secret_access_key"], kS3Secret);
    EXPECT_EQ(request["config"]["endpoint_url"], s3_->Endpoint());
  }
  EXPECT_GE(seen, 8u);

  Environ environ(store);
  Ran made = Admin({"create-backup", "-r", store.url, "sales", "--backup-type", "init", "--backup-suffix", "exit", "--yes"});
  ASSERT_FALSE(made.err) << made.err.Message() << made.out;
  AdminProgram program;
  tests::support::Finished listed = program.Start({"list-backups", "-r", store.url, "--json"})->Wait();
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(nlohmann::json::parse(listed.out)["backups"].size(), 1u) << listed.out;
  EXPECT_EQ(listed.err.find(kS3Secret), std::string::npos);
  tests::support::Finished missing = program.Start({"validate-backup", "-r", store.url, "nothing"})->Wait();
  EXPECT_EQ(missing.status, 1) << missing.out << missing.err;
  EXPECT_THAT(missing.err, HasSubstr("backups not found:\n  · nothing"));
  tests::support::Finished refused = program.Start({"delete-backup", "-r", store.url, "..", "--yes"})->Wait();
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  tests::support::Finished gone =
      program.Start({"delete-backup", "-r", store.url, "sales_exit", "--yes", "--json"})->Wait();
  EXPECT_EQ(gone.status, 0) << gone.out << gone.err;
  EXPECT_FALSE(Left(store, "sales_exit"));
}

// A store that answers 503 to everything, at the address of a repository
// whose backup the catalogue holds: restore and validation say that the
// repository could not be read, and call no backup invalid.
TEST_F(BackupWorld, StoresS3ThatCannotBeReadLeaveTheBackupUnjudged) {
  const Store store = S3();
  Environ environ(store);
  Ran made =
      Admin({"create-backup", "-r", store.url, "sales", "--backup-type", "init", "--backup-suffix", "busy", "--yes"});
  ASSERT_FALSE(made.err) << made.err.Message() << made.out;
  tests::support::HttpsDouble busy{tests::support::CertFiles{}};
  ASSERT_EQ(busy.Start(), "");
  busy.Answer([](const tests::support::HttpsDouble::Request&) {
    return std::optional<tests::support::HttpsDouble::Reply>(
        {.status = 503, .body = "<Error><Code>SlowDown</Code></Error>", .content_type = "application/xml"});
  });
  const std::string url = "s3://bkt/world/?region=us-east-1&endpoint_url=" + busy.URL("");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"restore-backup", "-r", url, "sales_busy", "--rename-to", "sales_busy_r", "--yes"},
       "failed to restore 1 backups out of 1"},
      {{"validate-backup", "-r", url, "sales_busy"},
       "1 backup (out of 1) could not be checked: the repository could not be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Ran r = Admin(c.args);
    ASSERT_TRUE(r.err) << r.out;
    EXPECT_EQ(r.err.Message(), c.error);
    EXPECT_THAT(r.out, HasSubstr("\"sales_busy\" with incremental id \"1\" could not be checked: the repository "
                                 "could not be read:\nS3 HEAD world/sales_busy/sales.incr_backup/"));
    EXPECT_THAT(r.out, HasSubstr(": 503"));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("is invalid")));
  }
  const std::vector<std::string> dbs = Databases();
  EXPECT_EQ(std::count(dbs.begin(), dbs.end(), "sales_busy_r"), 0);
  Ran gone = Admin({"delete-backup", "-r", store.url, "sales_busy", "--yes"});
  EXPECT_FALSE(gone.err) << gone.err.Message() << gone.out;
}

// A create-backup whose statement ends well but whose backup cannot be read
// back (here the server answers without writing it): the failure says the
// backup may be made, and which commands list and remove it.
TEST_F(BackupWorld, ABackupThatCannotBeReadBackMayBeMade) {
  const Store store = File();
  ops::set_role::Sim("inject", "h1",
                     {R"({"match": {"sqlContains": "BACKUP DATABASE"}, "times": 1, "exitStatus": 0, )"
                      R"("stdout": "{\"columns\": [], \"rows\": []}\n"})"});
  Ran ran = Admin({"create-backup", "-r", store.url, "sales", "--yes"});
  ops::set_role::Sim("clear-inject", "h1", {});
  ASSERT_TRUE(ran.err) << ran.out;
  EXPECT_EQ(ran.err.Message(), "failed to create 1 backup(s) out of 1");
  const std::string url = base::text::Shellquote(store.url);
  EXPECT_THAT(ran.out, AllOf(HasSubstr("its statement ended well, but the backup could not be read back: the backup"),
                             HasSubstr("may be made\nplenk-admin list-backups -r " + url +
                                       " --no-cache --all shows the backups there are; plenk-admin delete-backup -r " +
                                       url + " NAME removes one")))
      << ran.out << ran.log;
}

// While create-backup's statement runs on the master's host (held there for
// a while), this machine's own processes, the program's ssh among them,
// show no part of the store's secret: only the master's dravikctl has it in
// its arguments.
TEST_F(BackupWorld, TheStoresSecretIsInNoProcessOfThisMachine) {
  const std::string secret = "PsListed" + std::to_string(getpid()) + "Secret";
  Store store = S3();
  store.url.replace(store.url.find("/world/"), 7, "/pslist/");
  store.environ = {{"AWS_ACCESS_KEY_ID", "S3RVER"}, {"AWS_SECRET_ACCESS_KEY", secret}};
  Environ environ(store);
  ops::set_role::Sim("inject", "h1",
                     {R"({"match": {"sqlContains": "BACKUP DATABASE"}, "times": 1, "delaySeconds": 15})"});
  std::future<Ran> created = std::async(std::launch::async, [&] {
    return Admin({"create-backup", "-r", store.url, "sales", "--yes"});
  });
  const bool running = tests::support::WaitForProcessWith(secret);
  const std::string listing = tests::support::OwnProcessList();
  Ran ran = created.get();
  ops::set_role::Sim("clear-inject", "h1", {});
  ASSERT_TRUE(running) << ran.out << ran.log;
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.out;
  EXPECT_THAT(listing, HasSubstr("ssh"));
  EXPECT_EQ(listing.find(secret), std::string::npos) << "the secret shows in this machine's process list";
}

}  // namespace
}  // namespace traskel::programs::admin::world::backup

int main(int argc, char** argv) {
  return traskel::tests::support::RunWithSshHosts(argc, argv, traskel::programs::admin::world::backup::kHosts);
}
