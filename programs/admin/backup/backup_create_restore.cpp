// create-backup and restore-backup: one BACKUP DATABASE or RESTORE DATABASE
// statement per database on the master aggregator, after the cluster and
// the repository were checked and the plan confirmed.
#include <CLI/CLI.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <algorithm>
#include <map>
#include <mutex>
#include <random>

#include "base/concurrency/worker_pool.h"
#include "base/core/errors.h"
#include "base/core/interrupt.h"
#include "base/core/textcompat.h"
#include "base/crypto/libcrypto.h"
#include "base/fs/file_lock.h"
#include "base/fs/fs.h"
#include "base/io/action_with_plan.h"
#include "base/io/exit.h"
#include "base/proc/signals.h"
#include "base/text/outline/outline.h"
#include "base/text/shellquote.h"
#include "base/text/string_set.h"
#include "db/dravik/errors.h"
#include "db/sql/user_statements.h"
#include "model/backup/backup_type/backup_type.h"
#include "model/backup/repository/keys.h"
#include "model/backup/repository/query_generator/query_generator.h"
#include "model/host_selection/connectors.h"
#include "model/outputv1/common.h"
#include "model/queries/cluster.h"
#include "model/queries/schema.h"
#include "ops/cluster_checks/cluster_checks.h"
#include "programs/admin/backup/backup_internal.h"
#include "programs/admin/backup/backups.h"
#include "programs/admin/selection.h"
#include "programs/admin/sql/query.h"

namespace traskel::programs::admin::backup {

using model::backup::Backup;
using model::backup::backup_type::BackupType;
using model::backup::repository::BackendPtr;
using model::backup::repository::Repository;
using model::env::Env;
namespace privilege = host::privilege;
namespace qg = model::backup::repository::query_generator;

namespace {

// The limit holds for one statement, not for the run: three databases backed up one after another
// may take up to three times this. A restore also uses it as the bound for waiting on the restore
// lock.
constexpr auto kDefaultTimeout = std::chrono::hours(24);

// One planned statement.
struct query {
  // The location without its protocol, which Target() puts in front. For a creation it is the
  // repository's path joined with the backup name; for a restore it is the BackupPath of the
  // backup found.
  std::string Path;
  // Filled for a creation only. Restore queries leave it empty, since their reports speak of the
  // path and the target database.
  std::string BackupName;
  // The database that is backed up or, for a restore, the target name after a rename, prefix or
  // suffix. UnderWay finds its entries by this field.
  std::string DatabaseName;
  std::string Protocol;
  std::string SQLStatement;
  // Set only when a version of an incremental backup is restored. A creation leaves it empty,
  // because the server names the new version in its answer to the statement.
  std::string IncrBackupID;
};

// What a worker sends for one statement. An unset err means success; the query travels along so
// that the report can name the database and path, and so that its UnderWay entry can be dropped.
struct createResult {
  query CreateQuery;
  base::core::Error err;
};
using restoreResult = createResult;

// TypeFlag is built on the address of this object's own Type, so the parsed value is read from
// Type and the object has to stay in place between parsing and use.
struct CreateOptions {
  base::flags::PflagRequiredString Repository;
  base::flags::PflagGlob Glob;
  sql::DurationValue Timeout{kDefaultTimeout};
  BackupType Type;
  base::flags::PflagEnum TypeFlag{&Type};
  std::string BackupSuffix;
  std::vector<std::string> Names;
};

// RenameTo excludes the prefix and the suffix, and both RenameTo and IncrBackupID allow a single
// entry in Names. The command's validation enforces this before RunRestore, which relies on it
// when it reads Names[0].
struct RestoreOptions {
  base::flags::PflagRequiredString Repository;
  bool FullChecksum = false;
  std::string DatabaseSuffix, DatabasePrefix, RenameTo;
  sql::DurationValue Timeout{kDefaultTimeout};
  std::string IncrBackupID;
  std::vector<std::string> Names;
};

// The server versions of the environment's cluster. A host that cannot be
// listed is an error, not a node older than wanted.
class EnvVersions final : public model::backup::backup_type::ClusterVersions {
 public:
  // Keeps a reference, so env must outlive this object.
  explicit EnvVersions(Env& env) : env_(env) {}
  base::core::Result<bool> RequireMinNodeDravikVersion(const base::core::ContextPtr& ctx,
                                                       const base::text::SemVer& min) override {
    std::vector<model::cluster::Node> nodes;
    // The list itself is not used afterwards. The call is made for its error, which has to come
    // out before the version comparison gives an answer about the nodes.
    if (base::core::Error err = env_.Snapshot->ListNodesAllHosts(ctx, &nodes)) return err;
    return ops::cluster_checks::RequireMinNodeDravikVersion(ctx, ops::cluster_checks::ClusterEnvOf(env_), min);
  }

 private:
  Env& env_;
};

}  // namespace

// Returns the digest as lower-case hex, 32 characters for the 16 bytes of MD5. getBackupName uses
// a piece of it to tell names apart, not to protect anything.
static std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  base::crypto::Crypto().EVP_Digest(text.data(), text.size(), digest, &len, base::crypto::Crypto().EVP_md5(), nullptr);
  std::string hex;
  // Each byte is padded to two digits, so 0x0a becomes "0a" and the text has the same length for
  // every digest.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Incremental types need a name that comes out the same on each run, because a differential backup
// goes into the folder of its initial one. Other types get a new name for each run, made of the
// time, five hex characters, the cluster ID and the database.
std::string getBackupName(const std::string& db, const std::string& clusterID, const std::string& suffix,
                          const BackupType& type) {
  // Database database_1 with suffix week_1 gives "database_1_week_1" for both the init and the
  // differential run.
  if (type.IsIncremental()) return db + "_" + suffix;
  // The time is cut to whole seconds so that %S stands for two digits. The format has no colons,
  // which keeps the stamp plain as part of a folder name.
  auto stamp = [] {
    return fmt::format("{:%Y-%m-%dT%H%M%S}", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  };
  const std::string before = stamp();
  // One generator per thread, seeded on first use, so calls from several threads share no state
  // and need no lock.
  static thread_local std::mt19937 rng{std::random_device{}()};
  // The largest salt, 999999, is written as "f423f".
  const std::string salt = fmt::format("{:x}", std::uniform_int_distribution<int>(0, 999999)(rng));
  const std::string now = stamp();
  // Five hex characters allow 1,048,576 values, which separate two backups of one database made
  // within the same second. Should two names still meet, the check for an empty path in
  // BackupDatabasesToBackend refuses the second.
  return fmt::format("{}-{}-{}-{}", now, Md5Hex(before + salt).substr(0, 5), clusterID, db);
}

namespace {

// Answers true when nothing is stored at path yet, false when something is, and an error when that
// could not be found out. Callers must keep the last two apart, as an unknown state is no proof of
// an occupied path.
base::core::Result<bool> assertEmptyPath(const base::core::ContextPtr& ctx,
                                         const model::backup::repository::Backend& backend, const std::string& path) {
  base::core::Result<model::backup::repository::BucketPtr> bucket = backend.PrefixedBucket(ctx);
  if (!bucket.ok()) return bucket.error();
  // Holds the answer or the error of either branch, so that the bucket is closed in one place
  // before anything is returned.
  base::core::Result<bool> empty = false;
  if (backend.Protocol() == model::backup::repository::kProtocolFile) {
    // In a file repository the folder itself counts: an existing folder makes the path taken even
    // if it holds nothing.
    base::core::Result<bool> exists = (*bucket)->Exists(ctx, path);
    empty = exists.ok() ? base::core::Result<bool>(!*exists) : base::core::Result<bool>(exists.error());
  } else {
    // Object stores have keys rather than folders, so the path is free when no key starts with it.
    // The trailing slash matters: without it, a key under "db_week_10/" would make "db_week_1"
    // look taken.
    auto entries = (*bucket)->List(ctx, path + "/");
    empty = entries.ok() ? base::core::Result<bool>(entries->empty()) : base::core::Result<bool>(entries.error());
  }
  (*bucket)->Close().Ignore();
  return empty;
}

std::string Target(const query& q) { return fmt::format("{}://{}", q.Protocol, q.Path); }

// The statements (restores, backups) that workers have begun and whose
// reports have not been shown, in the order begun; one whose statement
// ended well is marked so.
class UnderWay {
 public:
  // Serves backups as well as restores. Only the restore workers set ended_well; entries of a
  // creation keep it false.
  struct Restore {
    query q;
    bool ended_well = false;
  };
  // Workers call this before they send the statement. The other way round, an interrupt between
  // the two steps would leave a running statement that no message names.
  void Begin(const query& q) {
    std::lock_guard lock(mu_);
    begun_.push_back({q});
  }
  void EndedWell(const query& q) {
    std::lock_guard lock(mu_);
    // Entries are matched by DatabaseName, the target name in a restore, so entries of the same
    // name are marked together. A mark once set is not taken back.
    for (Restore& r : begun_) r.ended_well = r.ended_well || r.q.DatabaseName == q.DatabaseName;
  }
  void Reported(const query& q) {
    std::lock_guard lock(mu_);
    // A name that has no entry changes nothing.
    std::erase_if(begun_, [&](const Restore& r) { return r.q.DatabaseName == q.DatabaseName; });
  }
  // Returns a copy made under the lock, because workers may still add or mark entries while the
  // caller builds its message.
  std::vector<Restore> Left() const {
    std::lock_guard lock(mu_);
    return begun_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Restore> begun_;
};

// An interrupted creation names the backups whose BACKUP statements were
// under way and not reported: a statement goes on on its host until it
// ends, so the backup may still be made there (and a run of the same
// command then finds its path taken).
base::core::Error InterruptedBackups(const std::string& host, const std::string& repository,
                                     const std::vector<UnderWay::Restore>& under_way,
                                     const base::core::Error& interrupted) {
  // With nothing under way there is nothing to add, and the interrupt goes back as it came.
  if (under_way.empty()) return interrupted;
  // The host is empty when the master's host could not be looked up. The message then describes it
  // instead of naming it.
  const std::string on_host = host.empty() ? "on the master's host" : "on host " + host;
  const std::string repo = base::text::Shellquote(repository);
  std::vector<std::string> lines;
  for (const UnderWay::Restore& r : under_way) {
    const query& q = r.q;
    lines.push_back(
        fmt::format("  · the backup of {} to {} was under way {} and goes on there until it ends: "
                    "the backup {} may be made",
                    base::core::Quote(q.DatabaseName), Target(q), on_host, base::core::Quote(q.BackupName)));
  }
  return base::core::Make<base::core::InterruptedLeaving>(fmt::format(
      "Interrupted while backing up. What may still be made:\n{}\nplenk-admin list-backups -r {} --no-cache --all "
      "shows the backups there are; plenk-admin delete-backup -r {} NAME removes one",
      fmt::join(lines, "\n"), repo, repo));
}

// The failure of a BACKUP statement into a folder that was empty before it,
// with what became of the objects the server wrote there. A differential
// backup's folder holds the chain before it: only the objects of the
// version that the statement began go. Only a statement that the server
// ended with an error of its own is followed up: one that timed out or was
// cut short may still be writing.
base::core::Error AfterFailedBackup(const base::core::ContextPtr& ctx, base::io::API& io, Repository& repo,
                                    const query& q, const BackupType& type, const base::core::Error& failed) {
  // An ended context says nothing about the statement, which may go on at the server. Removing
  // objects now could take them from under it.
  if (ctx->Err()) return failed;
  // The wrappers around the error are passed over first, so that the server's number and text are
  // parsed from the innermost message. A message that does not parse as a server error is returned
  // untouched by the check below.
  base::core::Result<db::dravik::ServerError> server =
      db::dravik::ExtractMySQLError(db::dravik::InnermostCause(failed).Message());
  // The client library's own errors (a lost connection among them) are
  // numbered 2000-2999.
  if (!server.ok() || (server->Number >= 2000 && server->Number < 3000)) return failed;
  // Decides how much may be removed: only the begun version for a differential backup, the whole
  // folder for the others, whose folder was found empty before the statement ran. Using the second
  // way on a differential backup would destroy the earlier versions.
  const bool differential = type.value() == BackupType::Differential;
  std::string latest;
  // left is set when objects remain. latest is read only in that case, to tell which versions must
  // not be touched by hand.
  base::core::Error left = differential ? repo.RemoveFailedVersion(ctx, io, q.BackupName, &latest)
                                        : repo.RemoveFailedBackup(ctx, io, q.BackupName);
  if (!left) return base::core::Errorf("{}\nwhat it wrote into {} is removed", failed.Message(), Target(q));
  // The manual instructions have to be narrower here than rm -r on the folder, since the versions
  // up to the latest good one must survive.
  if (differential) {
    const std::string folder =
        fmt::format("{}://{}", q.Protocol, model::backup::repository::getIDFinPath(q.Path, q.DatabaseName));
    // If latest is "3", the text says "each version N after 3". If it is empty, the text can only
    // speak of the version that the statement began.
    const std::string versions =
        latest.empty() ? "the version N that it began" : fmt::format("each version N after {}", latest);
    return base::core::Errorf(
        "{}\nwhat it wrote stays in {} ({}): remove from {}{} the objects of {}: snapshotN and listN in each "
        "partition folder, the blobs that listN names, and N.fin",
        failed.Message(), Target(q), left.Message(), folder,
        q.Protocol == model::backup::repository::kProtocolFile ? " on the master aggregator's host" : "", versions);
  }
  // For a file repository the path lies on the master aggregator's host, so the command names that
  // host. For an object store the slash at the end keeps the instruction to this one backup and
  // away from names that merely begin alike.
  const std::string remove =
      q.Protocol == model::backup::repository::kProtocolFile
          ? fmt::format("remove it with rm -r {} on the master aggregator's host", base::text::Shellquote(q.Path))
          : fmt::format("remove the objects under {}/", Target(q));
  return base::core::Errorf("{}\nwhat it wrote stays in {} ({}): {}", failed.Message(), Target(q), left.Message(),
                            remove);
}

// The failure of a backup whose statement ended well, when reading it back
// failed: the backup may be made all the same, as after an interrupt.
base::core::Error MayBeMade(const query& q, const std::string& repository, const base::core::Error& err) {
  // The result is still an error, so the database counts as failed in the run's total. The
  // commands in the message let the user find out whether the backup is there before running the
  // creation again.
  const std::string repo = base::text::Shellquote(repository);
  return base::core::Errorf(
      "{}\nits statement ended well, but the backup could not be read back: the backup {} may be made\n"
      "plenk-admin list-backups -r {} --no-cache --all shows the backups there are; plenk-admin delete-backup -r {} "
      "NAME removes one",
      err.Message(), base::core::Quote(q.BackupName), repo, repo);
}

// The failure of a version whose chain a deletion took away while its
// statement ran: the version is of no use, and what is left of the chain
// goes (or is named, with the command that removes it).
base::core::Error AfterChainGone(const base::core::ContextPtr& ctx, Repository& repo, const query& q,
                                 const std::string& repository, const std::string& id,
                                 const base::core::Error& gone) {
  // An unset removed.err means that the rest of the chain is gone. Otherwise findable decides
  // which way of removing it can be offered.
  Repository::ChainRemoval removed = repo.RemoveChainDeletedMeanwhile(ctx, q.BackupName, q.DatabaseName);
  // This sentence opens both outcomes, so the user learns that the version cannot be used whether
  // or not the removal succeeded.
  const std::string useless =
      fmt::format("{}\nthe version {} that this backup made is of no use without the versions before it",
                  gone.Message(), base::core::Quote(id));
  if (!removed.err) return base::core::Errorf("{}: what is left of {} is removed", useless, Target(q));
  std::string remove;
  // delete-backup looks a backup up by name, so it is suggested only while the remains can still
  // be found that way. Otherwise the path has to be removed directly.
  if (removed.findable) {
    remove = fmt::format("plenk-admin delete-backup -r {} {} removes it", base::text::Shellquote(repository),
                         base::text::Shellquote(q.BackupName));
  } else if (q.Protocol == model::backup::repository::kProtocolFile) {
    remove = fmt::format("remove it with rm -r {} on the master aggregator's host", base::text::Shellquote(q.Path));
  } else {
    remove = fmt::format("remove the objects under {}/", Target(q));
  }
  return base::core::Errorf("{}: what is left of it stays in {} ({}): {}", useless, Target(q), removed.err.Message(),
                            remove);
}

// The version that a BACKUP statement of an incremental type answered,
// read back from the repository and catalogued; none when it is there.
base::core::Error ReadBackVersion(const base::core::ContextPtr& ctx, Repository& repo, base::io::API& io,
                                  const query& q, const BackupType& type,
                                  const db::dravikctl::outputv1::Query& result, const std::string& repository) {
  // The answer must be exactly one row, as the version's ID is read from it. With no row or with
  // two, it is unclear which version was made, so the backup is reported as possibly made.
  if (result.Rows.size() != 1) {
    return MayBeMade(q, repository,
                     base::core::Errorf("malformed query result: expected a single row in the query result of {} "
                                        "but {} has been returned",
                                        base::core::Quote(q.BackupName), result.Rows.size()));
  }
  // A missing column is treated like an empty ID, which the check below turns into an error.
  auto it = result.Rows[0].find("Incr_Backup_Id");
  const std::string id = it == result.Rows[0].end() ? "" : it->second;
  base::core::Error err = model::backup::CheckIncrBackupID(id);
  // The empty ID needs its own test because CheckIncrBackupID is also called for restores that
  // give no ID. "-1" likewise counts as no version. An error already found by that check is kept.
  if (!err && (id.empty() || id == "-1")) err = base::core::MakeError("the server named no incremental backup ID");
  if (err) return MayBeMade(q, repository, err);
  // The last argument tells the repository whether earlier versions are expected below this one,
  // which holds for a differential backup and not for an initial one.
  err = repo.ReadBackVersion(ctx, io, q.BackupName, q.DatabaseName, id, type.value() == BackupType::Differential)
            .version.error();
  // After an interrupt the plain error is returned. The run then ends through InterruptedBackups,
  // which names this backup if its report was not shown.
  if (!err || ctx->Err()) return err;
  // A deletion of the chain that ran meanwhile leaves nothing for the
  // version to stand on.
  if (err.As<model::backup::repository::ChainGoneError>() != nullptr) {
    // This case must be sorted out before MayBeMade, which would send the user looking for a
    // backup that cannot be restored.
    return AfterChainGone(ctx, repo, q, repository, id, err);
  }
  return MayBeMade(q, repository, err);
}

// A database that cannot be planned is reported and passed over, so that one bad name does not
// stop the others; the total at the end counts it as failed. names is taken by value, so what the
// glob adds stays in this call.
base::core::Error BackupDatabasesToBackend(Env& env, base::text::StringSet names, CreateOptions& o,
                                           const BackendPtr& backend, Repository& repo) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  base::io::API& io = *env.Io;
  if (backend->Protocol() == model::backup::repository::kProtocolFile) {
    if (base::core::Error err = VerifyAccessibility(ctx, env, *backend)) return err;
  }
  base::core::Result<db::dravikctl::client::NodeConnector> master =
      model::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
  if (!master.ok()) return master.error();
  // Matches join the names given on the command line in one set, so database_1 together with
  // --include "database_*" is backed up once.
  if (o.Glob.IsSet()) {
    base::core::Result<std::vector<std::string>> all =
        model::queries::GetDistributedDatabaseNamesFromInfoSchema(ctx, *master);
    if (!all.ok()) return all.error();
    for (const std::string& db : *all) {
      if (o.Glob.Match(db)) names.Add(db);
    }
    // Reached only when no name was given either. With explicit names, a glob that matches nothing
    // goes unmentioned.
    if (names.Size() == 0) return base::core::Errorf("no existing databases match {}", o.Glob.String());
  }
  base::core::Result<std::vector<model::queries::DatabaseExtendedInfo>> states =
      model::queries::ShowDatabasesExtended(ctx, *master);
  if (!states.ok()) return states.error();
  base::text::StringSet recovering;
  for (const auto& row : *states) {
    // Any state but "online" keeps a database out of the plan. One that the server does not list
    // at all passes here and is left to its BACKUP statement to judge.
    if (row.State != "online") recovering.Add(row.Database);
  }
  io.Spin("generating queries").Ignore();
  base::core::Result<std::string> clusterID = model::queries::GetClusterID(ctx, *master);
  if (!clusterID.ok()) return base::core::Wrap(clusterID.error(), "failed to generate backup queries");
  std::vector<query> queries;
  // This list stays as it is from here on. Its size is the number of backups asked for, against
  // which the planned and failed ones are counted at the end.
  const std::vector<std::string> dbs = names.Elements();
  for (const std::string& db : dbs) {
    if (recovering.Has(db)) {
      io.Fail(fmt::format("Database {} has not finished recovering. Inspect SHOW DATABASES EXTENDED to see the "
                          "recovery progress",
                          base::core::Quote(db)))
          .Ignore();
      continue;
    }
    // The whole name is checked next, even though the command's validation has looked at the given
    // names and the suffix: names that came from the glob, and the finished combination, have not
    // been checked before.
    const std::string name = getBackupName(db, *clusterID, o.BackupSuffix, o.Type);
    // The name is one folder of the repository.
    if (base::core::Error err = model::backup::CheckPathElement("backup name", name)) {
      io.Fail(fmt::format("failed to generate a backup query for {}:\n{}\n", base::core::Quote(db), err.Message()))
          .Ignore();
      continue;
    }
    // A differential backup is meant to find its chain in the folder, so an empty path is not
    // demanded. An initial one is incremental too, but starts a chain and needs the folder to be
    // free.
    if (o.Type.value() != BackupType::Differential) {
      base::core::Result<bool> empty = assertEmptyPath(ctx, *backend, name);
      // A failed check skips the database just as a taken path does: without a certain answer the
      // statement is not planned. The later cleanup of a failed backup relies on the folder having
      // been empty.
      if (!empty.ok()) {
        io.Fail(fmt::format("failed to check if the backup path for {} is empty: \n{}\n", base::core::Quote(db),
                            empty.error().Message()))
            .Ignore();
        continue;
      }
      if (!*empty) {
        io.Fail(fmt::format("expected backup path {} for {} to be empty\n", name, base::core::Quote(db))).Ignore();
        continue;
      }
    }
    base::core::Result<std::string> sql = qg::BackupQuery{{name, db}, o.Type}.GenQuery(*backend);
    if (!sql.ok()) {
      io.Fail(fmt::format("failed to generate a backup query for {}:\n{}\n", base::core::Quote(db),
                          sql.error().Message()))
          .Ignore();
      continue;
    }
    // The statement is built from the bare name and the backend, while the path for messages and
    // manual removal is the repository's path joined with that name.
    queries.push_back(
        {model::backup::repository::JoinKey({backend->Path(), name}), name, db, backend->Protocol(), *sql, ""});
  }
  io.StopSpin();
  // The reason for each skipped database has been printed above, so the error needs no details.
  if (queries.empty()) return base::core::MakeError("failed to generate backup queries");
  std::vector<std::string> plan;
  for (const query& q : queries)
    plan.push_back(fmt::format("backup {} to {}", base::core::Quote(q.DatabaseName), Target(q)));
  // Everything so far has only read from the cluster and the repository. An error here, such as a
  // refused plan, ends the run before any BACKUP statement is sent.
  if (base::core::Error err = io.CommitChanges(base::io::DryRunMessage("Traskel will perform the following actions:",
                                                                       base::text::outline::OutlineStrings(plan)))) {
    return err;
  }
  // Shared by the units and this function, so the channel lives until the last of them lets go of
  // it, even if this function returns early on an interrupt.
  auto reports = std::make_shared<base::core::Channel<createResult>>();
  std::vector<base::concurrency::ParallelWorkUnit> units;
  const auto timeout = o.Timeout.Value();
  const BackupType type = o.Type;
  // The backups begun and not yet reported: what an interrupt may leave.
  auto under_way = std::make_shared<UnderWay>();
  const std::string repository = o.Repository.Value();
  for (const query& q : queries) {
    // Each unit sends one report whichever way its statement ends, since the collection below is
    // given the number of units to expect. The query and the connector are copied into the unit.
    units.push_back([reports, q, conn = *master, timeout, type, &repo, &env, under_way,
                     repository](const base::core::ContextPtr& c) {
      under_way->Begin(q);
      base::core::Error err;
      base::core::Result<db::dravikctl::outputv1::Query> result =
          conn.QueryWithTimeout(c, q.SQLStatement, timeout, false);
      if (!result.ok()) {
        err = result.error();
        // The cleanup runs in the worker before the report is sent, so the one message about this
        // database already says what became of the objects written.
        err = AfterFailedBackup(c, *env.Io, repo, q, type, err);
      } else if (type.IsIncremental()) {
        err = ReadBackVersion(c, repo, *env.Io, q, type, *result, repository);
      } else {
        // A statement that ended well is not enough: the backup counts as made only once it can be
        // read back from the repository.
        base::core::Result<Backup> read = repo.GetFull(c, q.BackupName, q.DatabaseName);
        // With the context ended, a failed read says nothing about the backup. The plain error is
        // passed on, and the interrupt message takes over the explanation.
        if (!read.ok()) err = c->Err() ? read.error() : MayBeMade(q, repository, read.error());
      }
      // Sent last, so the backup stays listed as under way during its cleanup or reading back as
      // well.
      reports->Send(c, createResult{q, err});
    });
  }
  // Taken before units is moved into the call below; afterwards its size would no longer be the
  // number of units.
  const size_t n = units.size();
  // Backups run one at a time unless the user set a parallelism. The general default is
  // deliberately not applied to such heavy statements.
  const int workers = env.UsingDefaultParallelism ? 1 : env.Parallelism;
  base::concurrency::ParallelDoneChan finished =
      base::concurrency::ParallelExecuteWithCancel(ctx, workers, std::move(units), base::concurrency::NewDoneChan());
  size_t failed = 0;
  base::core::Error err =
      CollectReports<createResult>(env, *reports, finished, n, "creating backups", [&](const createResult& r) {
        // From here on the user sees the outcome of this backup, so an interrupt need not name it
        // any more.
        under_way->Reported(r.CreateQuery);
        if (r.err) {
          ++failed;
          io.Fail(fmt::format("failed to backup {} to {}:\n{}\n", base::core::Quote(r.CreateQuery.DatabaseName),
                              Target(r.CreateQuery), r.err.Message()))
              .Ignore();
        } else {
          io.Succeed(fmt::format("successfully backed up {} to {}", base::core::Quote(r.CreateQuery.DatabaseName),
                                 Target(r.CreateQuery)))
              .Ignore();
        }
      });
  // An interrupt is handled before any counting, because statements without a report are neither
  // failed nor done. A failed host lookup only makes the message less exact.
  if (err && base::io::EndsAsInterrupted(err)) {
    base::core::Result<fleet::system::HostPtr> master_host = env.Snapshot->LookupHostByMaster(ctx);
    return InterruptedBackups(master_host.ok() ? (*master_host)->Hostname() : "", o.Repository.Value(),
                              under_way->Left(), err);
  }
  if (err) return err;
  // Adds the failed statements to the databases that never got one. With 5 databases asked for, 4
  // planned and 1 of those failed, this is 1 + (5 - 4) = 2, reported as 2 out of 5.
  const size_t failures = failed + (dbs.size() - queries.size());
  if (failures > 0) return base::core::Errorf("failed to create {} backup(s) out of {}", failures, dbs.size());
  return {};
}

// Checks the cluster first, then opens the repository, runs the backups and saves the catalogue.
// The same Repository object serves the backups and the saving, so what was read back during the
// run can reach the catalogue.
base::core::Error RunCreate(Env& env, CreateOptions& o) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  if (base::core::Error err = CheckClusterHealth(ctx, env)) return err;
  base::core::Result<BackendPtr> backend = BackupBackend(env, o.Repository.Value());
  if (!backend.ok()) return backend.error();
  base::text::StringSet names;
  for (const std::string& n : o.Names) names.Add(n);
  Repository repo = BackupRepository(env, *backend);
  base::core::Error err = BackupDatabasesToBackend(env, names, o, *backend, repo);
  // Saved even when the run failed, because backups of other databases may have succeeded before
  // the failure.
  base::core::Error saved = repo.SaveCache(ctx, BackupCatalogue(env), *env.Io);
  if (err) {
    // The failure of the backups is the result of the run. That of the catalogue is only printed,
    // so that it does not hide the first.
    if (saved) env.Io->Fail(fmt::format("failed to save backup cache: {}", saved.Message())).Ignore();
    return err;
  }
  // The backups exist in the repository: only the catalogue lacks them.
  if (saved) {
    return base::core::Errorf(
        "the backups were created and are in the repository, but the backup catalogue could not be saved: {}\n"
        "Once the catalogue can be written again, run plenk-admin list-backups --no-cache -r {} to read them "
        "into it",
        saved.Message(), base::text::Shellquote(o.Repository.Value()));
  }
  return env.Io->Output(model::outputv1::Success());
}

// Prefix "new_" and suffix "_copy" turn db1 into new_db1_copy, and without flags the name stays
// db1. The result is used both to check for an existing database and to build the statement, so
// the two must keep calling the same function.
std::string getNewDatabaseName(const RestoreOptions& o, const std::string& db) {
  if (!o.RenameTo.empty()) return o.RenameTo;
  return o.DatabasePrefix + db + o.DatabaseSuffix;
}

// One backup per database: the latest start time, the first of equal ones.
std::vector<Backup> SelectLatest(base::io::API& io, std::vector<Backup> candidates, size_t* skipped) {
  // Works in two passes, because the latest backup of a database is known only after all
  // candidates were seen. The second pass walks the candidates again, so the kept ones stay in the
  // order given and not in the map's order.
  std::map<std::string, Backup> chosen;
  for (const Backup& b : candidates) {
    auto [it, inserted] = chosen.emplace(b.DatabaseName, b);
    // The comparison is strict, so an equal start time does not replace the first one. Start times
    // 10, 20 and 20 leave the second backup chosen.
    if (!inserted && it->second.StartTimestamp.time < b.StartTimestamp.time) it->second = b;
  }
  std::vector<Backup> kept;
  for (const Backup& b : candidates) {
    const Backup& c = chosen.at(b.DatabaseName);
    if (b == c) {
      kept.push_back(b);
      continue;
    }
    io.Fail(fmt::format("Provided several backups for database {}. Backup {} is skipped. Will be restored only the "
                        "latest one ({})",
                        base::core::Quote(b.DatabaseName), base::core::Quote(b.GetName()),
                        base::core::Quote(c.GetName())))
        .Ignore();
    // The caller passes its failure count here. Two backups of db1 thus end as one restored and
    // "failed to restore 1 backups out of 2", even if the restore goes well.
    ++*skipped;
  }
  return kept;
}

// An interrupted restore names the restores that were under way and not
// reported, with the master's host: one whose statement ended well restored
// its database whole; a target database that exists now may hold only part
// of its backup (the command never restores over an existing database, so it
// is this run's); one that does not exist yet may still be made, since the
// statement runs on its host until it ends. What is there is looked at on
// the undo's context, shortly.
base::core::Error InterruptedRestores(Env& env, const db::dravikctl::client::NodeConnector& master,
                                      const std::string& host, const std::vector<UnderWay::Restore>& under_way,
                                      base::proc::UndoContext& undo, const base::core::Error& interrupted) {
  if (under_way.empty()) return interrupted;
  const std::string on_host = host.empty() ? "on the master's host" : "on host " + host;
  const std::string query_cmd = "plenk-admin query --dravik-id " + master.DravikID + " --sql ";
  // The run's own context has ended with the interrupt and could not carry another query, so the
  // look gets a context of its own, limited to 60 seconds.
  base::core::ContextPtr look = undo.Begin(std::chrono::seconds(60));
  base::core::Result<std::vector<std::string>> existing =
      model::queries::GetDistributedDatabaseNamesFromInfoSchema(look, master);
  std::vector<std::string> lines;
  for (const UnderWay::Restore& r : under_way) {
    const query& q = r.q;
    // Quoted twice on purpose: first the name as an SQL identifier, then the whole statement as
    // one shell argument. Either one alone would break on names with special characters.
    const std::string drop =
        query_cmd + base::text::Shellquote("DROP DATABASE " + db::sql::QuoteIdentifier(q.DatabaseName));
    // Tested before the list of existing databases: a database restored whole is in that list too
    // and would otherwise be called incomplete.
    if (r.ended_well) {
      lines.push_back(fmt::format("  · database {} was restored whole from {} {} before the interrupt; to drop it: {}",
                                  base::core::Quote(q.DatabaseName), Target(q), on_host, drop));
    } else if (existing.ok() && std::find(existing->begin(), existing->end(), q.DatabaseName) != existing->end()) {
      lines.push_back(
          fmt::format("  · database {} exists {} and may be incomplete (its restore from {} was under "
                      "way): {}",
                      base::core::Quote(q.DatabaseName), on_host, Target(q), drop));
    } else {
      // Also the branch for a failed look. It claims only that the database may be made and gives
      // a command to find out, which holds whether the database is missing or its state is
      // unknown.
      lines.push_back(
          fmt::format("  · the restore of {} from {} was under way {} and goes on there until it ends: "
                      "the database may be made. {} shows whether it exists; to drop it: {}",
                      base::core::Quote(q.DatabaseName), Target(q), on_host,
                      query_cmd + base::text::Shellquote("SHOW DATABASES"), drop));
    }
  }
  return base::core::Make<base::core::InterruptedLeaving>(
      "Interrupted while restoring. What is left, and the commands that undo it:\n" +
      fmt::format("{}", fmt::join(lines, "\n")));
}

// Finds the backups, drops those that cannot be restored, shows the plan and runs one RESTORE
// statement for each that is left. parallel tells whether the servers can take several restores at
// once; undo supplies the context used after an interrupt.
base::core::Error RestoreFromBackend(Env& env, const BackendPtr& backend, bool parallel, RestoreOptions& o,
                                     base::proc::UndoContext& undo) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  base::io::API& io = *env.Io;
  Repository repo = BackupRepository(env, backend);
  std::vector<Backup> full, incremental;
  std::vector<std::string> not_found;
  if (!o.IncrBackupID.empty()) {
    // One version of one backup is wanted. Validation has made sure that Names holds exactly one
    // entry when an ID is given.
    Repository::VersionLookup found = repo.GetIncrementalBackup(ctx, io, o.Names[0], o.IncrBackupID);
    if (!found.version.ok()) {
      io.Fail(fmt::format("Error fetching backup {} from the backend: {}", base::core::Quote(o.Names[0]),
                          found.version.error().Message()))
          .Ignore();
      not_found.push_back(o.Names[0]);
    } else {
      incremental.push_back(*found.version);
    }
    // A catalogue that cannot be saved is only logged, since the version has already been looked
    // up and the restore does not need the saved copy.
    if (found.cacheChanged) {
      if (base::core::Error err = repo.SaveCache(ctx, BackupCatalogue(env), io))
        io.Logf("Failed to save backup cache: {}", err.Message());
    }
  } else {
    model::backup::repository::Found found = repo.ListFromBackupNames(ctx, io, BackupCatalogue(env), o.Names);
    full = found.Full;
    // Without an ID, an incremental backup stands for its latest version.
    for (const auto& b : found.Incremental) incremental.push_back(b->GetLatest());
    not_found = found.NotFound;
  }
  // Counts the backups found. Names that were not found are left out and reported on their own at
  // the end, so "2 out of 5" speaks of five existing backups.
  const size_t total = full.size() + incremental.size();
  if (total == 0) return NotFoundError(not_found);
  size_t failures = 0;
  // One per database over both kinds; the full ones are walked first.
  std::vector<Backup> all = full;
  // The order decides ties: if a full and an incremental backup of a database have the same start
  // time, SelectLatest keeps the first one, which is the full one.
  all.insert(all.end(), incremental.begin(), incremental.end());
  std::vector<Backup> chosen = SelectLatest(io, all, &failures);
  base::core::Result<db::dravikctl::client::NodeConnector> master =
      model::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
  if (!master.ok()) return master.error();
  // The master's host, as registered, for what an interrupt leaves there.
  base::core::Result<fleet::system::HostPtr> master_host = env.Snapshot->LookupHostByMaster(ctx);
  // Looked up while the context is still running. A failure is not an error of the restore; an
  // empty name just makes the interrupt message less exact.
  const std::string host = master_host.ok() ? (*master_host)->Hostname() : "";
  base::core::Result<std::vector<std::string>> existing =
      model::queries::GetDistributedDatabaseNamesFromInfoSchema(ctx, *master);
  if (!existing.ok()) return existing.error();
  base::text::StringSet exists;
  for (const std::string& db : *existing) exists.Add(db);
  std::vector<Backup> to_full, to_incr;
  for (const Backup& b : chosen) {
    const std::string target = getNewDatabaseName(o, b.DatabaseName);
    // The target name is compared, not the name in the backup, so db1 can be restored next to an
    // existing db1 under a prefix, suffix or new name. An existing database is left alone, which
    // is also why InterruptedRestores may take what it finds for this run's work.
    if (exists.Has(target)) {
      io.Fail(fmt::format("database {} already exists (consider using --rename-to, --database-prefix, or "
                          "--database-suffix flag or drop the existing database before running restore)",
                          base::core::Quote(target)))
          .Ignore();
      ++failures;
      continue;
    }
    (b.IsIncremental() ? to_incr : to_full).push_back(b);
  }
  // The backups are checked before the plan is shown, so a damaged one is left out of it instead
  // of failing halfway through its RESTORE statement.
  base::core::Result<std::vector<validateResult>> validated =
      RunValidations(env, repo, to_full, to_incr, o.FullChecksum, "checking backups");
  if (!validated.ok()) return validated.error();
  std::vector<query> queries;
  for (const validateResult& v : *validated) {
    // A backup that failed its check does not hold back the others, but makes the run end with an
    // error.
    if (v.err) {
      ++failures;
      continue;
    }
    const Backup& b = v.backup;
    const std::string target = getNewDatabaseName(o, b.DatabaseName);
    // The path inside the repository uses the database's name at backup time, whatever the target
    // is called: "backup1/db1.backup", or "backup1/db1.incr_backup" for an incremental one.
    const std::string name = b.GetName() + "/" + b.DatabaseName + (b.IsIncremental() ? ".incr_backup" : ".backup");
    // The version ID goes into the statement only for an incremental backup; for a full or split
    // one it is passed as empty.
    base::core::Result<std::string> sql =
        qg::RestoreQuery{{name, target}, b.IsIncremental() ? b.IncrBackupID : ""}.GenQuery(*backend);
    if (!sql.ok()) {
      io.Fail(fmt::format("failed to construct restore query for backup {}", base::core::Quote(b.BackupPath))).Ignore();
      ++failures;
      continue;
    }
    // The empty second field is the backup name, which restores do not use. DatabaseName gets the
    // target, so reports and DROP commands speak of the database that this run makes.
    queries.push_back({b.BackupPath, "", target, backend->Protocol(), *sql, b.IsIncremental() ? b.IncrBackupID : ""});
  }
  // Nothing is left to restore. The count covers skipped, already existing, damaged and
  // unplannable backups, against those found.
  if (queries.empty()) return base::core::Errorf("failed to restore {} backups out of {}", failures, total);
  std::vector<std::string> plan;
  for (const query& q : queries) {
    std::string line = fmt::format("restore {} from {}", base::core::Quote(q.DatabaseName), Target(q));
    if (!q.IncrBackupID.empty()) line += fmt::format(" with incremental id {}", base::core::Quote(q.IncrBackupID));
    plan.push_back(line);
  }
  // The last point at which the run can end without having touched the cluster; the lock too is
  // taken only after the plan was accepted.
  if (base::core::Error err = io.CommitChanges(base::io::DryRunMessage("Traskel will perform the following actions:",
                                                                       base::text::outline::OutlineStrings(plan)))) {
    return err;
  }
  // Servers without parallel restore take one restore at a time: another
  // restore-backup on this host that holds the lock is waited for, and an
  // interrupt ends the wait.
  std::optional<base::fs::FileLock> lock;
  if (!parallel) {
    if (env.Paths.RestoreBackupLockFilePath.empty())
      return base::core::MakeError("failed to create a lock file for restore");
    // Another restore may hold it for as long as its own restores take: the
    // wait lasts at most what this command gives one restore (--timeout).
    base::core::Result<base::fs::FileLock> taken =
        TakeRestoreLock(ctx, io, env.Fs.get(), env.Paths.RestoreBackupLockFilePath,
                        std::chrono::duration_cast<std::chrono::milliseconds>(o.Timeout.Value()));
    if (!taken.ok()) return taken.error();
    // Moved into a variable of the function's own scope, so that the lock is held through all the
    // statements below and not just to the end of this block.
    lock.emplace(std::move(*taken));
  }
  auto reports = std::make_shared<base::core::Channel<restoreResult>>();
  std::vector<base::concurrency::ParallelWorkUnit> units;
  const auto timeout = o.Timeout.Value();
  // The restores begun and not yet reported: what an interrupt leaves.
  auto under_way = std::make_shared<UnderWay>();
  for (const query& q : queries) {
    // Everything the unit needs is copied or shared, so it does not depend on this function's
    // locals if it ends late.
    units.push_back([reports, q, conn = *master, timeout, under_way](const base::core::ContextPtr& c) {
      under_way->Begin(q);
      base::core::Result<db::dravikctl::outputv1::Query> result =
          conn.QueryWithTimeout(c, q.SQLStatement, timeout, false);
      // A statement that ended well restored its database whole; it stays
      // named until its report is shown.
      if (result.ok()) under_way->EndedWell(q);
      // Unlike a backup, a restore needs no reading back: the outcome of the statement is the
      // outcome of the report.
      reports->Send(c, restoreResult{q, result.ok() ? base::core::Error() : result.error()});
    });
  }
  const size_t n = units.size();
  // The condition groups as (default or not parallel) ? 1 : the chosen number. Older servers thus
  // get one restore at a time even when the user asked for more.
  const int workers = env.UsingDefaultParallelism || !parallel ? 1 : env.Parallelism;
  base::concurrency::ParallelDoneChan finished =
      base::concurrency::ParallelExecuteWithCancel(ctx, workers, std::move(units), base::concurrency::NewDoneChan());
  size_t failed = 0;
  auto report = [&](const restoreResult& r) {
    // Takes the restore off the list first, so that an interrupt from here on does not describe
    // again what the user is being shown.
    under_way->Reported(r.CreateQuery);
    if (r.err) {
      ++failed;
      io.Fail(fmt::format("failed to restore {} from {}:\n{}\n", base::core::Quote(r.CreateQuery.DatabaseName),
                          Target(r.CreateQuery), r.err.Message()))
          .Ignore();
    } else {
      io.Succeed(fmt::format("successfully restored {} from {}", base::core::Quote(r.CreateQuery.DatabaseName),
                             Target(r.CreateQuery)))
          .Ignore();
    }
  };
  base::core::Error err = CollectReports<restoreResult>(env, *reports, finished, n, "restoring backups", report);
  if (err && base::io::EndsAsInterrupted(err)) {
    // Only the workers' own ends are waited for; the statements they ran
    // ended with the interrupt.
    finished.WaitFor(std::chrono::seconds(30));
    return InterruptedRestores(env, *master, host, under_way->Left(), undo, err);
  }
  if (err) return err;
  // Adds the backups dropped before the statements to those whose statement failed. With 1
  // skipped, 1 damaged and 1 failed out of 5 found, the message says 3 out of 5.
  if (failures + failed > 0)
    return base::core::Errorf("failed to restore {} backups out of {}", failures + failed, total);
  // Names that were not found make the run fail even though every backup found was restored. They
  // come last because restore failures matter more.
  if (!not_found.empty()) return NotFoundError(not_found);
  // Every restore has ended and been shown: from the claim on, the run's
  // success stands; an interrupt before it ends the run without it.
  if (!base::core::ClaimCompletion()) {
    return base::core::Make<base::core::InterruptedLeaving>(
        "Interrupted after every restore had ended: the databases restored above are whole.");
  }
  return io.Output(model::outputv1::Success());
}

base::core::Error RunRestore(Env& env, RestoreOptions& o) {
  // Heard from the start: an interrupt while an interrupted run looks at
  // what it left ends that look.
  base::proc::UndoContext undo;
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  if (base::core::Error err = CheckClusterHealth(ctx, env)) return err;
  base::core::Result<BackendPtr> backend = BackupBackend(env, o.Repository.Value());
  if (!backend.ok()) return base::core::Wrap(backend.error(), "failed to restore backups");
  if ((*backend)->Protocol() == model::backup::repository::kProtocolFile) {
    if (base::core::Error err = VerifyAccessibility(ctx, env, **backend)) return err;
  }
  // False means that some node is older than parallel restore needs; the restores then run one by
  // one under the lock. If the versions cannot be found out, the run ends here and does not guess.
  base::core::Result<bool> parallel = ops::cluster_checks::RequireMinNodeDravikVersion(
      ctx, ops::cluster_checks::ClusterEnvOf(env), MinVersionForParallelRestore());
  if (!parallel.ok()) return parallel.error();
  return RestoreFromBackend(env, *backend, *parallel, o, undo);
}

}  // namespace

// Tries twice: once without waiting, then with a message and a limit. The user hears about waiting
// only when there is a wait.
base::core::Result<base::fs::FileLock> TakeRestoreLock(const base::core::ContextPtr& ctx, base::io::API& io,
                                                       base::fs::Fs* fs, const std::string& path,
                                                       std::chrono::milliseconds bound) {
  // A lock that is free is taken at once, without a word.
  auto [at_once, stop] = base::core::WithCancel(ctx);
  // The context is cancelled before it is used, so the first attempt cannot wait: a lock held
  // elsewhere comes back as ErrCanceled.
  stop();
  base::core::Result<base::fs::FileLock> taken = base::fs::AcquireFileWriteLock({path, fs, nullptr, at_once});
  // Only a cancelled attempt under a context that still runs means that the lock is held. A lock
  // taken, another error or a real interrupt is returned at once.
  if (taken.ok() || !taken.error().Is(base::core::ErrCanceled) || ctx->Done()) return taken;
  io.Spin(fmt::format("Waiting for another restore to finish (it holds {})", path)).Ignore();
  auto [bounded, cancel] = base::core::WithTimeout(ctx, bound);
  taken = base::fs::AcquireFileWriteLock({path, fs, nullptr, bounded});
  // Ends the timer as soon as the attempt is over, whether or not it succeeded.
  cancel();
  // The message about the held lock is for this function's own time limit. If the caller's context
  // has ended, its error goes back unchanged, so an interrupt is not taken for a busy lock.
  if (!taken.ok() && !ctx->Done() && taken.error().Is(base::core::ErrDeadlineExceeded)) {
    return base::core::WrapWithMessage(
        taken.error(), fmt::format("another restore has held the restore lock ({}) for more than {}; try "
                                   "again once it has ended",
                                   path, base::core::FormatDuration(bound)));
  }
  return taken;
}

// Builds the command with its flags, its checks and its run. The callbacks refer to env, so it
// must outlive the command. The lowest version for split backups is asked for here because the
// help text quotes it.
Command CreateBackup(Env& env) {
  const std::string split = model::backup::backup_type::MinServerVersion(BackupType(BackupType::Split))->String();
  return cli::MakeCommand<CreateOptions>(
      "create-backup DATABASE_NAME...",
      "Create full or split partitions backup for one or more databases to a specified repository",
      "Create full or split partitions backup for one or more databases to a specified repository.\nThis command runs "
      "BACKUP DATABASE on the Master Aggregator with automatically configured options based on the specified backup "
      "repository.\n\nAll of the plenk-admin backup commands take the '--repository' flag which is a concise pointer "
      "to a location storing all of the backups. The format used in this flag is based on the URL spec and has the "
      "following components:\n  {protocol}://{path}[?{options}]\nThe protocol determines which options are supported "
      "and how the path is interpreted.\nSupported protocols are: file, s3, and azure.\nSplit backup can be created "
      "only if all nodes in the cluster run Quarnel DB " +
          split +
          " or a later version.\n\nExamples:\nplenk-admin create-backup --repository "
          "\"s3://foo/bar?region=eu-central-1\" database_1 database_2\n\nplenk-admin create-backup database_1 -r "
          "azure://foo/bar database_2\n\nplenk-admin create-backup -r file:///nfs db1\n\nplenk-admin create-backup -r "
          "\"s3://foo/bar?region=eu-central-1\" database_1\n\nplenk-admin create-backup -r "
          "\"s3://foo/bar?region=eu-central-1\" database_1 --backup-type split\n\n# Create initial incremental backup "
          "database_1_week_1\nplenk-admin create-backup -r \"s3://foo/bar?region=eu-central-1\" database_1 "
          "--backup-type init --backup-suffix week_1\n\n# Create differential backup database_1_week_1\nplenk-admin "
          "create-backup -r \"s3://foo/bar?region=eu-central-1\" database_1 --backup-type differential --backup-suffix "
          "week_1\n",
      [](CLI::App& cmd, CreateOptions& o) {
        cli::RequiredFlag(base::flags::AddFlag(cmd, "-r,--repository", o.Repository, kRepositoryHelp));
        base::flags::AddFlag(cmd, "--include", o.Glob,
                             "Backup all databases matching GLOB (e.g. \"*\", \"foo*\", \"*bar\")");
        base::flags::AddFlag(
            cmd, "--timeout", o.Timeout,
            "Maximum time to wait for backup to be created (e.g., 30s, 10m, 1.5h); defaults to 24 hours");
        // Parsing this flag fills o.Type, which the checks below and RunCreate read.
        base::flags::AddFlag(cmd, "--backup-type", o.TypeFlag, "Type of the backup");
        cmd.add_option("--backup-suffix", o.BackupSuffix,
                       "Suffix of incremental backup names. The suffix identifies each logical incremental backup and "
                       "should be the same for the initial and the differential versions of an incremental backup");
        cmd.add_option("names", o.Names, "")->type_name("");
      },
      [&env](CreateOptions& o) -> base::core::Error {
        // Names and --include can be combined; only the absence of both is an error.
        if (o.Names.empty() && !o.Glob.IsSet())
          return base::core::MakeError("at least one database name must be specified");
        if (!o.BackupSuffix.empty() && !o.Type.IsIncremental()) {
          return base::core::MakeError("--backup-suffix can only be used for incremental backup");
        }
        // The suffix is the only part of an incremental name besides the database. Without it,
        // separate chains of one database could not be told apart.
        if (o.Type.IsIncremental() && o.BackupSuffix.empty()) {
          return base::core::MakeError("--backup-suffix must be used when performing incremental backup");
        }
        // A database name becomes part of a folder name in the repository, so one that cannot be a
        // path element is refused before the cluster is asked anything.
        for (const std::string& db : o.Names) {
          if (base::core::Error err = model::backup::CheckPathElement("database name", db)) return err;
        }
        if (!o.BackupSuffix.empty()) {
          if (base::core::Error err = model::backup::CheckPathElement("backup suffix", o.BackupSuffix)) return err;
        }
        // Comes last because it has to ask the cluster, whereas the checks before it need only the
        // flags.
        EnvVersions versions(env);
        return model::backup::backup_type::CheckServerVersion(env.BackgroundCtx, versions, o.Type);
      },
      [&env](CreateOptions& o) { return RunCreate(env, o); });
}

// The checks here use only the flags and names. Whatever needs the cluster or the repository is
// left to RunRestore.
Command RestoreBackup(Env& env) {
  return cli::MakeCommand<RestoreOptions>(
      "restore-backup", "Restore one or more full and split backups to the cluster",
      "Restores a database from full and split backup.\n\nThis command runs RESTORE DATABASE on the Master "
      "Aggregator.\n\nExample:\n\nplenk-admin restore-backup --repository \"s3://foo/bar?region=eu-central-1\" backup1 "
      "backup2\n\nplenk-admin restore-backup -r azure://foo/bar $(plenk-admin list-backups -r azure://foo/bar "
      "-q)\n\nplenk-admin restore-backup backup1 -r azure://foo/bar\n\n# Restore a specific version of incremental "
      "backup, for example, 'backup1' with an incremental ID '1'\nplenk-admin restore-backup -r file://foo/bar backup1 "
      "--incr-backup-id 1\n\n# Restore a latest available in cache version of incremental backup, for example, "
      "'backup1'\nplenk-admin restore-backup -r file://foo/bar backup1\n",
      [](CLI::App& cmd, RestoreOptions& o) {
        cli::RequiredFlag(base::flags::AddFlag(cmd, "-r,--repository", o.Repository, kRepositoryHelp));
        cmd.add_flag("--full-checksum", o.FullChecksum, "Perform a full CRC32C check on each backup before restoring");
        cmd.add_option("--database-suffix", o.DatabaseSuffix,
                       "Add the specified suffix to each database name created during restoration");
        cmd.add_option("--database-prefix", o.DatabasePrefix,
                       "Add the specified prefix to each database name created during restoration");
        cmd.add_option("--rename-to", o.RenameTo,
                       "Rename a database while it is restored. The flag is only applicable when restoring a single "
                       "backup");
        base::flags::AddFlag(
            cmd, "--timeout", o.Timeout,
            "The maximum wait time for restoring a backup (e.g., 30s, 10m, 1.5h); defaults to 24 hours");
        cmd.add_option("--incr-backup-id", o.IncrBackupID, "Restore a specific version of incremental backup");
        cmd.add_option("names", o.Names, "")->type_name("");
      },
      [](RestoreOptions& o) -> base::core::Error {
        if (o.Names.empty()) return base::core::MakeError("at least one backup name must be specified");
        if (!o.RenameTo.empty()) {
          // One new name cannot serve several databases, so a rename is limited to one backup
          // name.
          if (o.Names.size() > 1)
            return base::core::MakeError("--rename-to cannot be used for restoring multiple databases");
          if (!o.DatabasePrefix.empty()) {
            return base::core::Make<base::core::IncompatibleFlagsError>("restore-backup", "--rename-to",
                                                                        "--database-prefix");
          }
          if (!o.DatabaseSuffix.empty()) {
            return base::core::Make<base::core::IncompatibleFlagsError>("restore-backup", "--rename-to",
                                                                        "--database-suffix");
          }
        }
        // An ID picks a version within one incremental backup, and RestoreFromBackend looks it up
        // for the first name only.
        if (!o.IncrBackupID.empty() && o.Names.size() > 1) {
          return base::core::MakeError("--incr-backup-id cannot be used for restoring multiple databases");
        }
        // Runs without --incr-backup-id as well; the empty value then means that no particular
        // version is wanted.
        if (base::core::Error err = model::backup::CheckIncrBackupID(o.IncrBackupID)) return err;
        return CheckBackupNames(o.Names);
      },
      [&env](RestoreOptions& o) { return RunRestore(env, o); });
}

}  // namespace traskel::programs::admin::backup
