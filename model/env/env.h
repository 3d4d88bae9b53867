// The tool environment: the one record that every command of every program
// receives. Each entry point creates it with the I/O manager, the
// filesystem, the host state, the command runner and the version; the root
// command's pre-run fills the rest once (`InitEnvFromOptions`) from the global
// flags, the config file and the XDG directories; `Close` releases it when
// the command has finished.
//
// After initialisation nothing changes the record, so a command's worker
// units may read its fields.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/docs.h"
#include "base/core/json.h"
#include "base/core/result.h"
#include "base/flags/numbers.h"
#include "base/flags/paths.h"
#include "base/flags/value.h"
#include "base/fs/fs.h"
#include "base/fs/userinfo.h"
#include "base/io/manager.h"
#include "base/net/downloader.h"
#include "base/proc/cmd.h"
#include "base/proc/xdg/xdg.h"
#include "fleet/connection_manager/connection_manager.h"
#include "model/backup/backup.h"
#include "model/backup/backup_cache/cache_file.h"
#include "model/cluster/snapshot.h"
#include "model/config/config.h"
#include "model/config/state.h"

namespace traskel::config {

inline constexpr const char* kAppName = "quarneldb-traskel";
inline constexpr const char* kLegacyAppName = "dravik-traskel";
inline constexpr const char* kConfigFileName = "traskel.hcl";
inline constexpr const char* kStateFileName = "traskel-state.hcl";
inline constexpr const char* kCacheFileName = "traskel-cache.hcl";
inline constexpr const char* kBackupCacheFileName = "backup-cache.hcl";
inline constexpr const char* kRestoreLockFileName = "restore.lock";
inline constexpr const char* kJournalDirName = "journal";
// The longest runtime directory whose session directory still leaves room
// for the SSH control sockets in it.
inline constexpr size_t kMaxRuntimeDirLength = 49;
inline constexpr const char* kRunAsRootDocsURL =
    TRASKEL_DOCS_BASE "/db/latest/reference/traskel-reference/running-traskel-as-root/";

// The resolved file paths; an empty path was not resolved.
struct Paths {
  std::string ConfigPath;                 // "configFile"
  std::string StateFilePath;              // "stateFile"
  std::string CacheFilePath;              // "cacheFile"
  std::string BackupCacheFilePath;        // "backupCacheFile"
  std::string RestoreBackupLockFilePath;  // "restoreLockFile"
  std::string SessionDir;                 // "sessionDir"
  std::string SSHBinaryPath;              // "sshBinary"

  // Every field with its name: "{ConfigPath:/a StateFilePath:/b ...}".
  std::string String() const;
};
util::Json ToJson(const Paths& paths);

// The values of the global flags; zero when not given.
struct EnvOptions {
  util::PflagFilePath ConfigPath;           // --config
  util::PflagFilePath StateFilePath;        // --state-file
  util::PflagFilePath CacheFilePath;        // --cache-file
  util::PflagFilePath BackupCacheFilePath;  // --backup-cache
  util::PflagDirPath RuntimeDir;            // --runtime-dir
  bool Yes = false;                         // --yes
  bool JSON = false;                        // --json
  util::PflagCount Verbosity;               // -v, --verbosity
  util::PflagPositiveInt Parallelism;       // --parallelism
  // Set only by the pre-run of the `env` command: no root or user check.
  bool SkipUserCheck = false;
  util::PflagPositiveInt MaxSSHSessionsPerHost;  // --ssh-max-sessions
  bool DisableSpinner = false;                   // --disable-spinner
  bool DisableColors = false;                    // --disable-colors
};

// The usage word of the command being run ("version", "collect-local").
using CmdID = std::string;

struct Env {
  ::traskel::config::Paths Paths;
  std::shared_ptr<io::Manager> Io;
  std::shared_ptr<util::fs::Fs> Fs;
  std::shared_ptr<HostState> State;
  commander::Commander Exec;
  std::string Version;
  std::string CommitHash;
  int Parallelism = 0;
  // Parallelism is the computed default (backup creation then runs one unit
  // at a time).
  bool UsingDefaultParallelism = false;
  connection_manager::ConnectionManagerPtr ConnectionManager;
  cluster::SnapshotPtr Snapshot;
  std::shared_ptr<backup::backup_cache::BackupCache> BackupCache;
  std::shared_ptr<backup::backup_cache::IncrementalBackupCache> IncrementalBackupCache;
  // What could not be read of the catalogue file; a command that reads the
  // catalogue reports it.
  backup::backup_cache::CatalogueDamage BackupCacheDamage;
  util::URLDownloader Downloader;
  util::ContextPtr BackgroundCtx;
  // Where runs keep their undo journals (model/journal): "journal" in the
  // data directory; empty: none are kept.
  std::string JournalDir;
  bool IsKube = false;

  // The full catalogue's record of a backup; the catalogue file's damage
  // when it could not be read, and the entries that could not be read with
  // a record not found.
  util::Result<backup::Backup> Get(const backup::RepositoryID& repository,
                                   const std::string& name) const;
  void AddVersion(io::Logger& io, const backup::RepositoryID& repository, backup::Backup version);
  std::vector<backup::Backup> ListVersions(const backup::RepositoryID& repository) const;
};

// Fills `env` for the command `cmd`: "version" and "collect-local" get only
// the I/O settings, the parallelism and the background context;
// "collect-kube" also the config, paths, session directory and backup
// catalogues; every other command also the host state, the `ssh` program,
// the connection manager and the cluster snapshot. Called once per process.
util::Error InitEnvFromOptions(Env& env, EnvOptions& options, const CmdID& cmd);

// Releases what `env` owns: stops the SSH masters, saves the node cache and
// removes the session directory. Failures go to the debug log only; a
// half-filled environment is fine.
util::Error Close(Env& env);

// The three stages of InitEnvFromOptions. The first one's background
// context ends on an interrupt only when `interruptible`.
util::Error InitStatelessEnv(Env& env, const EnvOptions& options, bool interruptible = true);
util::Result<ConfigFileV1> InitEnvCommon(Env& env, const EnvOptions& options,
                                         const util::OsUser& user);
util::Error InitSSHEnv(Env& env, const EnvOptions& options, const ConfigFileV1& config,
                       const util::UserInfo& user);

// The config file: --config, else "traskel.hcl" in the config home (copied
// from the legacy directory when only that one has it), else an empty
// record. Sets Paths.ConfigPath in every case that succeeds.
util::Result<ConfigFileV1> ResolveConfigFileV1(Env& env, const EnvOptions& options,
                                               const xdg::Dirs& current, const xdg::Dirs& legacy);
// Copies a file of the legacy application directory into place when it
// exists there; reports only through the log.
void CopyDravikDefaultIfExists(Env& env, const std::string& legacy_path,
                               const std::string& new_path, const std::string& description);

// A run by uid 0 through sudo is refused unless the config's user is "root".
util::Error IsImplicitlyRunningAsRoot(Env& env, const EnvOptions& options,
                                      const ConfigFileV1& config, const util::OsUser& user);
// The same with SUDO_UID already read (empty: unset).
util::Error IsImplicitlyRunningAsRootWithSudoUID(Env& env, const EnvOptions& options, const ConfigFileV1& config,
                                                 const util::OsUser& user, const std::string& sudo_uid);
// A configured user must be the invoking user.
util::Error IsCorrectUser(Env& env, const EnvOptions& options, const ConfigFileV1& config,
                          const util::OsUser& user);

// --state-file, else the config's `state`, else "traskel-state.hcl" in the
// data home, which is created (empty, mode 0600) when missing.
util::Result<std::string> GetStateFilePath(Env& env, const EnvOptions& options,
                                           const ConfigFileV1& config, const xdg::Dirs& current,
                                           const xdg::Dirs& legacy);
// A new private directory "quarneldb-traskel<nine digits>" in the runtime
// directory (else $TMPDIR, else /tmp).
util::Result<std::string> GetSessionDir(io::Logger& io, util::fs::Fs& fs, const xdg::Dirs& dirs);
// --cache-file, else the config's `cache`, else "traskel-cache.hcl" in the
// data home; empty when that cannot be made.
std::string GetCacheFilePath(const EnvOptions& options, const ConfigFileV1& config,
                             const xdg::Dirs& dirs);
// --backup-cache, else the config's `backupCache`, else "backup-cache.hcl"
// in the data home (copied from the legacy directory when missing).
std::string GetBackupCacheFilePath(Env& env, const EnvOptions& options, const ConfigFileV1& config,
                                   const xdg::Dirs& current, const xdg::Dirs& legacy);

// A child of the process background that ends on an interrupt, with a time
// limit when `timeout` is not zero.
util::ContextPtr GetContext(std::chrono::nanoseconds timeout);

}  // namespace traskel::config
