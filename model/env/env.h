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

namespace traskel::model::env {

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
base::core::Json ToJson(const Paths& paths);

// The values of the global flags; zero when not given.
struct EnvOptions {
  base::flags::PflagFilePath ConfigPath;           // --config
  base::flags::PflagFilePath StateFilePath;        // --state-file
  base::flags::PflagFilePath CacheFilePath;        // --cache-file
  base::flags::PflagFilePath BackupCacheFilePath;  // --backup-cache
  base::flags::PflagDirPath RuntimeDir;            // --runtime-dir
  bool Yes = false;                         // --yes
  bool JSON = false;                        // --json
  base::flags::PflagCount Verbosity;        // -v, --verbosity
  base::flags::PflagPositiveInt Parallelism;  // --parallelism
  // Set only by the pre-run of the `env` command: no root or user check.
  bool SkipUserCheck = false;
  base::flags::PflagPositiveInt MaxSSHSessionsPerHost;  // --ssh-max-sessions
  bool DisableSpinner = false;                   // --disable-spinner
  bool DisableColors = false;                    // --disable-colors
};

// The usage word of the command being run ("version", "collect-local").
using CmdID = std::string;

struct Env {
  ::traskel::model::env::Paths Paths;
  std::shared_ptr<base::io::Manager> Io;
  std::shared_ptr<base::fs::Fs> Fs;
  std::shared_ptr<config::HostState> State;
  base::proc::Commander Exec;
  std::string Version;
  std::string CommitHash;
  int Parallelism = 0;
  // Parallelism is the computed default (backup creation then runs one unit
  // at a time).
  bool UsingDefaultParallelism = false;
  fleet::connection_manager::ConnectionManagerPtr ConnectionManager;
  cluster::SnapshotPtr Snapshot;
  std::shared_ptr<backup::backup_cache::BackupCache> BackupCache;
  std::shared_ptr<backup::backup_cache::IncrementalBackupCache> IncrementalBackupCache;
  // What could not be read of the catalogue file; a command that reads the
  // catalogue reports it.
  backup::backup_cache::CatalogueDamage BackupCacheDamage;
  base::net::URLDownloader Downloader;
  base::core::ContextPtr BackgroundCtx;
  // Where runs keep their undo journals (model/journal): "journal" in the
  // data directory; empty: none are kept.
  std::string JournalDir;
  bool IsKube = false;

  // The full catalogue's record of a backup; the catalogue file's damage
  // when it could not be read, and the entries that could not be read with
  // a record not found.
  base::core::Result<backup::Backup> Get(const backup::RepositoryID& repository, const std::string& name) const;
  void AddVersion(base::io::Logger& io, const backup::RepositoryID& repository, backup::Backup version);
  std::vector<backup::Backup> ListVersions(const backup::RepositoryID& repository) const;
};

// Fills `env` for the command `cmd`: "version" and "collect-local" get only
// the I/O settings, the parallelism and the background context;
// "collect-kube" also the config, paths, session directory and backup
// catalogues; every other command also the host state, the `ssh` program,
// the connection manager and the cluster snapshot. Called once per process.
base::core::Error InitEnvFromOptions(Env& env, EnvOptions& options, const CmdID& cmd);

// Releases what `env` owns: stops the SSH masters, saves the node cache and
// removes the session directory. Failures go to the debug log only; a
// half-filled environment is fine.
base::core::Error Close(Env& env);

// The three stages of InitEnvFromOptions. The first one's background
// context ends on an interrupt only when `interruptible`.
base::core::Error InitStatelessEnv(Env& env, const EnvOptions& options, bool interruptible = true);
base::core::Result<config::ConfigFileV1> InitEnvCommon(Env& env, const EnvOptions& options,
                                                       const base::fs::OsUser& user);
base::core::Error InitSSHEnv(Env& env, const EnvOptions& options, const config::ConfigFileV1& config,
                             const base::fs::UserInfo& user);

// The config file: --config, else "traskel.hcl" in the config home (copied
// from the legacy directory when only that one has it), else an empty
// record. Sets Paths.ConfigPath in every case that succeeds.
base::core::Result<config::ConfigFileV1> ResolveConfigFileV1(Env& env, const EnvOptions& options,
                                                             const base::proc::xdg::Dirs& current,
                                                             const base::proc::xdg::Dirs& legacy);
// Copies a file of the legacy application directory into place when it
// exists there; reports only through the log.
void CopyDravikDefaultIfExists(Env& env, const std::string& legacy_path,
                               const std::string& new_path, const std::string& description);

// A run by uid 0 through sudo is refused unless the config's user is "root".
base::core::Error IsImplicitlyRunningAsRoot(Env& env, const EnvOptions& options, const config::ConfigFileV1& config,
                                            const base::fs::OsUser& user);
// The same with SUDO_UID already read (empty: unset).
base::core::Error IsImplicitlyRunningAsRootWithSudoUID(Env& env, const EnvOptions& options,
                                                       const config::ConfigFileV1& config, const base::fs::OsUser& user,
                                                       const std::string& sudo_uid);
// A configured user must be the invoking user.
base::core::Error IsCorrectUser(Env& env, const EnvOptions& options, const config::ConfigFileV1& config,
                                const base::fs::OsUser& user);

// --state-file, else the config's `state`, else "traskel-state.hcl" in the
// data home, which is created (empty, mode 0600) when missing.
base::core::Result<std::string> GetStateFilePath(Env& env, const EnvOptions& options,
                                                 const config::ConfigFileV1& config,
                                                 const base::proc::xdg::Dirs& current,
                                                 const base::proc::xdg::Dirs& legacy);
// A new private directory "quarneldb-traskel<nine digits>" in the runtime
// directory (else $TMPDIR, else /tmp).
base::core::Result<std::string> GetSessionDir(base::io::Logger& io, base::fs::Fs& fs,
                                              const base::proc::xdg::Dirs& dirs);
// --cache-file, else the config's `cache`, else "traskel-cache.hcl" in the
// data home; empty when that cannot be made.
std::string GetCacheFilePath(const EnvOptions& options, const config::ConfigFileV1& config,
                             const base::proc::xdg::Dirs& dirs);
// --backup-cache, else the config's `backupCache`, else "backup-cache.hcl"
// in the data home (copied from the legacy directory when missing).
std::string GetBackupCacheFilePath(Env& env, const EnvOptions& options, const config::ConfigFileV1& config,
                                   const base::proc::xdg::Dirs& current, const base::proc::xdg::Dirs& legacy);

// A child of the process background that ends on an interrupt, with a time
// limit when `timeout` is not zero.
base::core::ContextPtr GetContext(std::chrono::nanoseconds timeout);

}  // namespace traskel::model::env
