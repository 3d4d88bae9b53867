/*
 * Builds the environment record for one run in stages and takes it apart at the end. The entry
 * point supplies the I/O manager, filesystem, host state and command runner; InitEnvFromOptions
 * then runs either the stateless stage alone or the common stage, which hands the loaded config on
 * to the SSH stage. The stages share the record itself: paths resolved early decide where later
 * steps load from and what Close saves or removes. Where a setting has several sources, the flag
 * beats the config file and the config file beats the default, with zero or empty meaning not
 * given. The order matters: config first, then the user checks, then the state file and session
 * directory, then the catalogues and connections.
 */
#include "model/env/env.h"

#include <fcntl.h>
#include <sched.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/core/interrupt.h"
#include "base/core/textcompat.h"
#include "base/fs/file_helpers.h"
#include "base/proc/exec.h"
#include "base/proc/host_queries.h"
#include "base/proc/look_path.h"
#include "base/proc/open_files.h"
#include "base/proc/signals.h"
#include "base/text/outline/outline.h"
#include "fleet/brisel/release_service.h"
#include "model/backup/backup_cache/cache_file.h"
#include "model/env/leftovers.h"

namespace traskel::model::env {
namespace {

constexpr int kDefaultMaxSSHSessionsPerHost = 10;
// Bounds two loops: the random names tried within one GetSessionDir call, and the directories
// InitEnvCommon makes when a new one vanishes before it is marked.
constexpr int kSessionDirAttempts = 10000;

// The CPUs this process may run on.
int NumCPU() {
  // The affinity mask comes first because a container or taskset may allow fewer CPUs than the
  // machine has. The call can fail, for example when the kernel's mask is larger than cpu_set_t,
  // and then the hardware count is used. That count may be 0 when unknown, so the result is raised
  // to at least 1 and 4 * NumCPU() cannot become zero.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

// Both start-up stages call this before they do other work, so that later log lines already obey
// the verbosity and format. The one Yes flag drives two settings: it turns prompting off and lets
// changes be committed.
void ApplyIOSettings(base::io::Manager& io, const EnvOptions& options) {
  io.SetDisableSpinner(options.DisableSpinner);
  io.SetVerbosity(static_cast<int>(options.Verbosity.Value()));
  io.SetInteractive(!options.Yes);
  io.SetCommitChanges(options.Yes);
  io.SetFormat(options.JSON ? base::io::output::JSONFormat : base::io::output::TextFormat);
  // NO_COLOR set to anything but the empty string turns colours off, as in
  // other programs.
  const char* no_color = std::getenv("NO_COLOR");
  bool colors_off = options.DisableColors || (no_color != nullptr && *no_color != '\0');
  // JSON output turns the spinner's colour off whatever the colour settings say.
  if (options.JSON || colors_off) io.SetSpinnerColor(false);
}

// Whether `path` exists; a failure other than its absence is returned.
base::core::Result<bool> PathExists(base::fs::Fs& fs, const std::string& path) {
  base::core::Result<base::fs::FileInfo> info = fs.Stat(path);
  if (info.ok()) return true;
  // Absence is told apart from other failures, so that a file which exists but cannot be examined
  // is not taken for a missing one and replaced by a default.
  if (base::fs::IsNotExist(info.error())) return false;
  return info.error();
}

void LogVersionAndPaths(const Env& env) {
  env.Io->Logf("Traskel version: {}", env.Version);
  env.Io->Logf("Traskel env: {}", env.Paths.String());
  if (std::optional<base::proc::OpenFileLimit> files = base::proc::OpenFileLimitAtStart()) {
    // A difference between the two soft values means the limit was raised at start-up, so the old
    // value is worth logging too. With no reading at all, nothing is logged.
    if (files->soft != files->before) {
      env.Io->Logf("Open files: soft limit raised from {} to {}, the hard limit", files->before, files->soft);
    } else {
      env.Io->Logf("Open files: soft limit {}, hard limit {}", files->soft, files->hard);
    }
  }
}

base::core::Error SessionDirTooLong(const std::string& session_dir) {
  base::text::outline::Tree tree = base::text::outline::Outline(
      {fmt::format("the session directory name {} is too long. The runtime directory name must be "
                   "no longer than {} characters. Please consider either of the following:",
                   base::core::Quote(session_dir), kMaxRuntimeDirLength),
       {"use the '--runtime-dir' flag",
        "set the XDG_RUNTIME_DIR environment variable on the host where Traskel is installed",
        "set the 'runtimeDir' parameter in the Traskel config file (run the 'plenk-admin env' "
        "command to display the Traskel config file path)"}});
  return base::core::MakeError(tree.Render());
}

}  // namespace

// The doubled braces are fmt's escape for literal ones. Unresolved paths print as nothing after
// their colon.
std::string Paths::String() const {
  return fmt::format(
      "{{ConfigPath:{} StateFilePath:{} CacheFilePath:{} BackupCacheFilePath:{} "
      "RestoreBackupLockFilePath:{} SessionDir:{} SSHBinaryPath:{}}}",
      ConfigPath, StateFilePath, CacheFilePath, BackupCacheFilePath, RestoreBackupLockFilePath,
      SessionDir, SSHBinaryPath);
}

// Unresolved paths stay in the object as empty strings, so a reader finds the same seven keys
// after each kind of start-up.
base::core::Json ToJson(const Paths& paths) {
  base::core::Json json = base::core::Json::object();
  json["configFile"] = paths.ConfigPath;
  json["stateFile"] = paths.StateFilePath;
  json["cacheFile"] = paths.CacheFilePath;
  json["backupCacheFile"] = paths.BackupCacheFilePath;
  json["restoreLockFile"] = paths.RestoreBackupLockFilePath;
  json["sessionDir"] = paths.SessionDir;
  json["sshBinary"] = paths.SSHBinaryPath;
  return json;
}

// Needs BackupCache to be set, which InitEnvCommon does and InitStatelessEnv does not. Damage to
// the file as a whole is returned before any lookup, because "not found" would mislead when the
// catalogue could not be read.
base::core::Result<backup::Backup> Env::Get(const backup::RepositoryID& repository, const std::string& name) const {
  if (BackupCacheDamage.File) return BackupCacheDamage.File;
  base::core::Result<backup::Backup> found = BackupCache->Get(repository, name);
  // Damaged entries do not spoil a successful lookup. They matter when the record is missing,
  // since it may be one of those that could not be read; the message then lists them, separated by
  // "; ".
  if (found.ok() || BackupCacheDamage.Entries.empty()) return found;
  return base::core::Errorf("{} (entries of the backup catalogue {} that could not be read: {})",
                            found.error().Message(), Paths.BackupCacheFilePath,
                            fmt::join(BackupCacheDamage.Entries, "; "));
}

// Goes to the incremental catalogue, as ListVersions does, while Get reads the full one. The
// pointer must have been set by InitEnvCommon.
void Env::AddVersion(base::io::Logger& io, const backup::RepositoryID& repository, backup::Backup version) {
  IncrementalBackupCache->AddVersion(io, repository, std::move(version));
}

std::vector<backup::Backup> Env::ListVersions(const backup::RepositoryID& repository) const {
  return IncrementalBackupCache->ListVersions(repository);
}

base::core::ContextPtr GetContext(std::chrono::nanoseconds timeout) {
  // A write into a pipe whose reader has gone (`| head`) fails instead of
  // ending the program before it removes what it made; children get the
  // default action back when they start.
  ::signal(SIGPIPE, SIG_IGN);
  base::core::ContextPtr ctx = base::proc::SignalContext(base::core::Context::Background(),
                                                         base::proc::kInterruptSignals, base::core::ErrInterrupted);
  // Zero is the "no limit" value, which is what the start-up stages pass as {}. Any other duration
  // wraps the signal context, so the result ends on whichever comes first, the interrupt or the
  // timeout.
  if (timeout.count() == 0) return ctx;
  return base::core::WithTimeout(ctx, std::chrono::duration_cast<base::core::Clock::duration>(timeout)).first;
}

// The invoking user is looked up before the command is considered, so a failure there stops even
// `version`. A failing stage returns at once and leaves the record partly filled, which Close
// copes with. The version and paths are logged last, when the verbosity is applied and the paths
// are known.
base::core::Error InitEnvFromOptions(Env& env, EnvOptions& options, const CmdID& cmd) {
  base::fs::UserInfo user_info = base::fs::GetCurrentUserInfo();
  base::core::Result<base::fs::OsUser> user = base::fs::UserInfoToUser(&user_info);
  if (!user.ok()) return user.error();

  if (cmd == "collect-local" || cmd == "version") {
    // `version` prints two lines and waits for nothing: an interrupt may end
    // it as it ends any program, with no watch (and no thread) for it. Every
    // other command, `completion` included, is refused where the config
    // and the invoking user say Traskel must not run.
    if (base::core::Error err = InitStatelessEnv(env, options, /*interruptible=*/cmd != "version")) return err;
  } else {
    base::core::Result<config::ConfigFileV1> config = InitEnvCommon(env, options, *user);
    if (!config.ok()) return config.error();
    // Without the SSH stage, ConnectionManager and Snapshot are not set here, and Close skips both
    // when they are null.
    if (cmd != "collect-kube") {
      if (base::core::Error err = InitSSHEnv(env, options, *config, user_info)) return err;
    }
  }
  LogVersionAndPaths(env);
  return {};
}

// Resolves no paths and creates no directory, so Close finds no session directory or cache file to
// handle. A caller that passes interruptible=false gets the plain background context and no signal
// handling from here.
base::core::Error InitStatelessEnv(Env& env, const EnvOptions& options, bool interruptible) {
  env.BackgroundCtx = interruptible ? GetContext({}) : base::core::Context::Background();
  ApplyIOSettings(*env.Io, options);
  if (options.Parallelism.Value() > 0) {
    env.Parallelism = static_cast<int>(options.Parallelism.Value());
  } else {
    // For example, 8 usable CPUs give a parallelism of 32. The flag beside it records that nobody
    // chose this number.
    env.Parallelism = 4 * NumCPU();
    env.UsingDefaultParallelism = true;
  }
  return {};
}

// Returns the config by value because InitSSHEnv needs it as well. The root and user checks need
// the config but come before the state file and the session directory are created, so a refused
// run leaves neither behind.
base::core::Result<config::ConfigFileV1> InitEnvCommon(Env& env, const EnvOptions& options,
                                                       const base::fs::OsUser& user) {
  env.BackgroundCtx = GetContext({});
  // Before the directories are resolved, so that their printenv runs show
  // in the command log.
  ApplyIOSettings(*env.Io, options);
  // As root, SUDO_UID is read by the same child as the directories'
  // variables: one child for the whole start-up.
  const bool as_root = !options.SkipUserCheck && user.Uid == "0";
  // Filled by Resolvers through the pointer. It stays empty when SUDO_UID was not asked for, hence
  // the empty() test before its first element is read.
  std::vector<std::string> sudo_uid;
  std::vector<base::proc::xdg::Dirs> dirs = base::proc::xdg::Resolvers(
      env.BackgroundCtx, env.Exec, *env.Fs, user.HomeDir, {kLegacyAppName, kAppName},
      as_root ? std::vector<std::string>{"SUDO_UID"} : std::vector<std::string>{}, &sudo_uid);
  // The indexes follow the order of the names passed to Resolvers: legacy first, current second.
  // Swapping the names would make the old directories the default. Both references point into
  // `dirs`, so the vector must not be resized while they are in use.
  const base::proc::xdg::Dirs& legacy = dirs[0];
  base::proc::xdg::Dirs& current = dirs[1];

  base::core::Result<config::ConfigFileV1> config = ResolveConfigFileV1(env, options, current, legacy);
  if (!config.ok()) return config.error();

  // With the flag at 0 and 8 in the config the result is 8; with the flag at 3 it is 3. A config
  // value below 1 counts as not given and leads to the computed default.
  if (options.Parallelism.Value() > 0) {
    env.Parallelism = static_cast<int>(options.Parallelism.Value());
  } else if (config->Parallelism >= 1) {
    env.Parallelism = static_cast<int>(config->Parallelism);
  } else {
    env.Parallelism = 4 * NumCPU();
    env.UsingDefaultParallelism = true;
  }

  // This check comes before the user comparison, so root through sudo with another user configured
  // gets the sudo message and its advice, not the plain wrong-user message.
  if (base::core::Error err =
          IsImplicitlyRunningAsRootWithSudoUID(env, options, *config, user, sudo_uid.empty() ? "" : sudo_uid[0])) {
    return err;
  }
  if (base::core::Error err = IsCorrectUser(env, options, *config, user)) return err;

  // A missing state path ends the run, unlike the cache, journal and lock paths below, which are
  // left empty when they cannot be resolved.
  base::core::Result<std::string> state_path = GetStateFilePath(env, options, *config, current, legacy);
  if (!state_path.ok()) return state_path.error();
  env.Paths.StateFilePath = *state_path;

  // Must precede GetSessionDir, which asks `current` for the runtime directory.
  if (!options.RuntimeDir.Path().empty()) {
    current.OverrideRuntimeDir(options.RuntimeDir.Path());
  } else if (!config->RuntimeDir.empty()) {
    current.OverrideRuntimeDir(config->RuntimeDir);
  }
  base::core::Result<std::string> session_dir = GetSessionDir(*env.Io, *env.Fs, current);
  if (!session_dir.ok()) return session_dir.error();
  // Another run that started at this moment may take the new directory, not
  // yet marked, for a killed run's and remove it: this run makes another.
  for (int attempt = 1; attempt < kSessionDirAttempts && !MarkSessionDirOwned(*env.Io, *session_dir) &&
                        !base::fs::Exists(*env.Fs, *session_dir);
       ++attempt) {
    // Reached when marking failed and the directory is gone. If marking failed but the directory
    // still exists, the loop ends and the run uses it unmarked.
    session_dir = GetSessionDir(*env.Io, *env.Fs, current);
    if (!session_dir.ok()) return session_dir.error();
  }
  // Stored once the loop has settled on a directory, because Close removes whatever this field
  // names.
  env.Paths.SessionDir = *session_dir;
  // The sweep gets the parent of the chosen directory, so it looks in the place really used,
  // including the TMPDIR or /tmp fallback. It follows the marking, so that this run's own
  // directory is not mistaken for a leftover.
  RemoveStaleSessionDirs(*env.Io, base::fs::Dir(env.Paths.SessionDir));

  // An empty result leaves the field as it was, and with an empty field Close does not save the
  // snapshot.
  if (std::string path = GetCacheFilePath(options, *config, current); !path.empty()) {
    env.Paths.CacheFilePath = path;
  }
  if (std::string path = GetBackupCacheFilePath(env, options, *config, current, legacy);
      !path.empty()) {
    env.Paths.BackupCacheFilePath = path;
  }
  if (base::core::Result<std::string> journals = current.ResolveData(kJournalDirName); journals.ok()) {
    env.JournalDir = *journals;
  }
  if (base::core::Result<std::string> lock = current.ResolveCache(kRestoreLockFileName); lock.ok()) {
    env.Paths.RestoreBackupLockFilePath = *lock;
  }
  // Waits until all three paths are settled, and runs before the backup catalogues are loaded.
  // Some of the paths may be empty at this point.
  RemoveStaleTempFiles(*env.Io, {env.Paths.StateFilePath, env.Paths.CacheFilePath,
                                 env.Paths.BackupCacheFilePath});

  // Damage does not stop start-up: it is stored in the record, and Get reports it when a backup is
  // looked up.
  backup::backup_cache::BackupCaches caches =
      backup::backup_cache::LoadBackupCacheFromDisk(*env.Fs, env.Paths.BackupCacheFilePath, *env.Io);
  env.BackupCache = std::move(caches.Full);
  env.IncrementalBackupCache = std::move(caches.Incremental);
  env.BackupCacheDamage = std::move(caches.Damage);
  // The release service may name a certificate authority of its own (a
  // mirror, a test server); a bad setting shows where the service is used.
  auto release = fleet::brisel::ReleaseServiceFromEnv();
  // The default downloader serves both when the settings could not be read and when they name no
  // CA file; an error in `release` is dropped here.
  env.Downloader = release.ok() && !release->CAFile.empty()
                       ? base::net::NewDownloader({.extra_ca_file = release->CAFile})
                       : base::net::URLDownloader(base::net::DefaultDownloader);
  // The caller passes this on to InitSSHEnv, which still needs its session limit.
  return config;
}

// Runs after InitEnvCommon, whose state, session and cache paths and parallelism it uses.
// `env.State` must be set by the entry point, as it is read below without a null check.
base::core::Error InitSSHEnv(Env& env, const EnvOptions& options, const config::ConfigFileV1& config,
                             const base::fs::UserInfo& user) {
  // Only a StateManager is tied to the state file; another HostState implementation is used as it
  // stands. The link must come before Reload, which needs to know the file. A failed reload ends
  // start-up, so no command goes on with a state that was not read.
  if (auto* manager = dynamic_cast<config::StateManager*>(env.State.get())) {
    manager->LinkToDisk(env.Fs.get(), env.Paths.StateFilePath, user);
    if (base::core::Error err = manager->Reload()) {
      return base::core::Wrapf(err, "error loading state file {}", env.Paths.StateFilePath);
    }
  }

  base::core::Result<std::string> ssh = base::proc::LookPath("ssh");
  // A missing ssh program is not an error at this point; the path is left empty and passed on as
  // such.
  env.Paths.SSHBinaryPath = ssh.ok() ? *ssh : "";

  int max_sessions = kDefaultMaxSSHSessionsPerHost;
  if (options.MaxSSHSessionsPerHost.Value() > 0) {
    max_sessions = static_cast<int>(options.MaxSSHSessionsPerHost.Value());
  } else if (config.MaxSSHSessionsPerHost >= 1) {
    max_sessions = static_cast<int>(config.MaxSSHSessionsPerHost);
  }

  // The runtime directory, "/" and the 26 characters of the session
  // directory's own name.
  if (env.Paths.SessionDir.size() > kMaxRuntimeDirLength + 27) {
    // The name is 17 characters of kAppName plus nine digits, so 26, and the slash makes 27. The
    // limit is thus 49 + 27 = 76: a runtime directory of 49 characters passes and one of 50 is
    // refused. The directory already exists by now, but Paths.SessionDir names it, so Close
    // removes it.
    return SessionDirTooLong(env.Paths.SessionDir);
  }

  // The connection manager is created before the snapshot, which is given a plain pointer to it;
  // `env` keeps the ownership. The snapshot also takes what State->Read() returns, so the reload
  // above has to come first.
  env.ConnectionManager = fleet::connection_manager::NewConnectionManager(
      env.Fs, env.Exec, *env.Io, env.Paths.SSHBinaryPath, env.Paths.SessionDir, max_sessions);
  env.Snapshot = cluster::LoadSnapshotFromDisk(*env.Fs, env.Paths.CacheFilePath, env.Io.get(),
                                               env.ConnectionManager.get(), env.State->Read(),
                                               env.Parallelism);
  return {};
}

// An explicit --config path is loaded directly, with neither an existence test nor a look in the
// legacy directory. ConfigPath is set before anything is loaded, so the messages of the user
// checks can name the file even when it does not exist yet.
base::core::Result<config::ConfigFileV1> ResolveConfigFileV1(Env& env, const EnvOptions& options,
                                                             const base::proc::xdg::Dirs& current,
                                                             const base::proc::xdg::Dirs& legacy) {
  if (!options.ConfigPath.Path().empty()) {
    env.Paths.ConfigPath = options.ConfigPath.Path();
    return config::LoadConfigFileFromPath(*env.Fs, env.Paths.ConfigPath);
  }
  base::core::Result<std::string> path = current.ResolveConfig(kConfigFileName);
  if (!path.ok()) return path.error();
  env.Paths.ConfigPath = *path;

  base::core::Result<bool> exists = PathExists(*env.Fs, *path);
  // A failed test ends the search: going on as if the file were absent could copy the legacy file
  // over one that is there.
  if (!exists.ok()) return exists.error();
  if (!*exists) {
    base::core::Result<std::string> legacy_path = legacy.ResolveConfig(kConfigFileName);
    if (!legacy_path.ok()) return legacy_path.error();
    CopyDravikDefaultIfExists(env, *legacy_path, *path, "traskel config file");
    // The copy reports nothing to its caller, so a second test decides. If there was no legacy
    // file or copying failed, the path is still absent and an empty config is returned.
    exists = PathExists(*env.Fs, *path);
    if (!exists.ok()) return exists.error();
    if (!*exists) return config::ConfigFileV1{};
  }
  return config::LoadConfigFileFromPath(*env.Fs, *path);
}

// Does not test `new_path` itself: callers must first find it missing, or an existing file could
// be overwritten. A legacy file that is absent or cannot be examined is skipped without a log
// line.
void CopyDravikDefaultIfExists(Env& env, const std::string& legacy_path,
                               const std::string& new_path, const std::string& description) {
  base::core::Result<bool> exists = PathExists(*env.Fs, legacy_path);
  if (!exists.ok() || !*exists) return;
  env.Io->Logf("Found an old {} at {}, copying it to {} to use as the default {}", description,
               base::core::Quote(legacy_path), base::core::Quote(new_path), description);
  if (base::core::Error err = base::fs::CopyFile(*env.Fs, legacy_path, new_path)) {
    env.Io->Logf("Copying of the {} failed: {}", description, err);
  }
}

base::core::Error IsImplicitlyRunningAsRoot(Env& env, const EnvOptions& options, const config::ConfigFileV1& config,
                                            const base::fs::OsUser& user) {
  // The same conditions are tested again in the function called below; testing them here avoids
  // starting a child process for runs that need no check. A failed printenv counts as SUDO_UID
  // unset.
  if (options.SkipUserCheck || user.Uid != "0") return {};
  base::core::Result<std::string> sudo_uid = base::proc::CmdPrintenv(env.BackgroundCtx, env.Exec, "SUDO_UID");
  return IsImplicitlyRunningAsRootWithSudoUID(env, options, config, user, sudo_uid.ok() ? *sudo_uid : "");
}

base::core::Error IsImplicitlyRunningAsRootWithSudoUID(Env& env, const EnvOptions& options,
                                                       const config::ConfigFileV1& config, const base::fs::OsUser& user,
                                                       const std::string& sudo_uid) {
  // Root without SUDO_UID, such as a direct root login, passes. The variable is what marks a run
  // through sudo.
  if (options.SkipUserCheck || user.Uid != "0" || sudo_uid.empty()) return {};
  if (config.User == "root") return {};
  return base::core::Errorf(
      "Traskel does not support running with sudo. Please add 'user = {}' to {} to run Traskel "
      "commands as the root user. See {}",
      base::core::Quote("root"), env.Paths.ConfigPath, kRunAsRootDocsURL);
}

base::core::Error IsCorrectUser(Env& env, const EnvOptions& options, const config::ConfigFileV1& config,
                                const base::fs::OsUser& user) {
  // Compares names, not numeric ids. An empty setting allows any user.
  if (options.SkipUserCheck || config.User.empty() || config.User == user.Username) return {};
  return base::core::Errorf(
      "Traskel is configured to run as user {}. Either run your command as that user or use a "
      "different configuration file. Current config file location: {}",
      config.User, env.Paths.ConfigPath);
}

base::core::Result<std::string> GetStateFilePath(Env& env, const EnvOptions& options,
                                                 const config::ConfigFileV1& config,
                                                 const base::proc::xdg::Dirs& current,
                                                 const base::proc::xdg::Dirs& legacy) {
  // A path from the flag or the config is returned untouched: it is neither created nor filled
  // from the legacy directory, so a wrong one shows up when the state is loaded.
  if (!options.StateFilePath.Path().empty()) return options.StateFilePath.Path();
  if (!config.StateFile.empty()) return config.StateFile;

  base::core::Result<std::string> path = current.ResolveData(kStateFileName);
  if (!path.ok()) return path.error();
  if (!base::fs::Exists(*env.Fs, *path)) {
    base::core::Result<std::string> legacy_path = legacy.ResolveData(kStateFileName);
    if (!legacy_path.ok()) return legacy_path.error();
    CopyDravikDefaultIfExists(env, *legacy_path, *path, "traskel state file");
  }
  // There is no O_TRUNC, so an existing or just copied state keeps its contents. Opening for
  // reading and writing shows at start-up, before a command has done work, whether the file can be
  // used. The mode applies to a file created here, not to one already there.
  base::core::Result<base::fs::FilePtr> file = env.Fs->OpenFile(*path, O_RDWR | O_CREAT, 0600);
  if (!file.ok()) return base::core::Wrapf(file.error(), "failed to open state file {}", *path);
  if (base::core::Error err = (*file)->Close()) {
    return base::core::Wrapf(err, "unexpected filesystem error while closing state file {}", *path);
  }
  return path;
}

base::core::Result<std::string> GetSessionDir(base::io::Logger& io, base::fs::Fs& fs,
                                              const base::proc::xdg::Dirs& dirs) {
  std::string runtime_dir;
  if (base::core::Result<std::string> dir = dirs.RuntimeDir(); dir.ok()) {
    runtime_dir = *dir;
  } else {
    // Having no runtime directory is normal on some hosts, so it is noted at debug level and a
    // temporary directory serves instead. An empty TMPDIR counts as unset.
    io.Debugf("{}", dir.error().Message());
    const char* tmpdir = std::getenv("TMPDIR");
    runtime_dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  }

  std::random_device seed;
  std::mt19937_64 rng(seed());
  std::uniform_int_distribution<uint32_t> digits(0, 999999999);
  base::core::Error err;
  for (int attempt = 0; attempt < kSessionDirAttempts; ++attempt) {
    // The number is padded to nine digits, so 42 becomes "000000042". The fixed length is what the
    // limit in InitSSHEnv counts on.
    std::string dir = base::fs::Join(runtime_dir, fmt::format("{}{:09d}", kAppName, digits(rng)));
    err = fs.Mkdir(dir, 0700);
    // Mkdir is both the test and the claim: it fails if the name is taken, so two runs cannot get
    // the same directory. A taken name leads to another draw; any other failure, such as a missing
    // parent, would recur and ends the loop.
    if (!err) return dir;
    if (!base::fs::IsExist(err)) break;
  }
  // Holds the last Mkdir error, whether the loop broke off or ran out of attempts.
  return base::core::Wrap(err, "failed to create session directory");
}

// Unlike the state file and the backup catalogue, the node cache is not looked for in the legacy
// directory. Failure is reported as an empty string, not as an error.
std::string GetCacheFilePath(const EnvOptions& options, const config::ConfigFileV1& config,
                             const base::proc::xdg::Dirs& dirs) {
  if (!options.CacheFilePath.Path().empty()) return options.CacheFilePath.Path();
  if (!config.CacheFile.empty()) return config.CacheFile;
  base::core::Result<std::string> path = dirs.ResolveData(kCacheFileName);
  return path.ok() ? *path : "";
}

std::string GetBackupCacheFilePath(Env& env, const EnvOptions& options, const config::ConfigFileV1& config,
                                   const base::proc::xdg::Dirs& current, const base::proc::xdg::Dirs& legacy) {
  if (!options.BackupCacheFilePath.Path().empty()) return options.BackupCacheFilePath.Path();
  if (!config.BackupCacheFile.empty()) return config.BackupCacheFile;
  base::core::Result<std::string> path = current.ResolveData(kBackupCacheFileName);
  // The catalogue is optional at start-up, so failing to resolve either directory is not an error:
  // here the path becomes empty, and below the legacy copy is just skipped.
  if (!path.ok()) return "";
  if (!base::fs::Exists(*env.Fs, *path)) {
    if (base::core::Result<std::string> legacy_path = legacy.ResolveData(kBackupCacheFileName); legacy_path.ok()) {
      CopyDravikDefaultIfExists(env, *legacy_path, *path, "traskel backup cache file");
    }
  }
  return *path;
}

// Tests each part before using it, `io` included, and returns success even when a step fails, so
// one failure does not keep the later steps from running. The session directory goes last because
// the SSH control sockets live in it and the masters must be stopped first.
base::core::Error Close(Env& env) {
  base::io::Manager* io = env.Io.get();
  if (env.ConnectionManager) {
    // Not the background context: after an interrupt that one has ended, and
    // the masters must still be stopped (each stop has its own time limit).
    if (base::core::Error err = env.ConnectionManager->Close(base::core::Context::Background()); err && io) {
      io->Debugf("Error closing Connection Manager: {}", err);
    }
  }
  // The snapshot is set by the SSH stage, so a run without that stage does not overwrite the cache
  // file.
  if (env.Snapshot && env.Fs && !env.Paths.CacheFilePath.empty()) {
    base::fs::UserInfo owner = base::fs::GetCurrentUserInfo();
    if (base::core::Error err = env.Snapshot->SaveToDisk(*env.Fs, env.Paths.CacheFilePath, &owner); err && io) {
      io->Debugf("failed to save cache file {}", env.Paths.CacheFilePath);
    }
  }
  if (env.Fs && !env.Paths.SessionDir.empty()) {
    if (base::core::Error err = env.Fs->RemoveAll(env.Paths.SessionDir); err && io) {
      io->Debugf("failed to remove session directory: {}: {}", env.Paths.SessionDir, err);
    }
  }
  return {};
}

}  // namespace traskel::model::env
