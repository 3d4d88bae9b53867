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

namespace traskel::config {
namespace {

constexpr int kDefaultMaxSSHSessionsPerHost = 10;
constexpr int kSessionDirAttempts = 10000;

// The CPUs this process may run on.
int NumCPU() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

void ApplyIOSettings(io::Manager& io, const EnvOptions& options) {
  io.SetDisableSpinner(options.DisableSpinner);
  io.SetVerbosity(static_cast<int>(options.Verbosity.Value()));
  io.SetInteractive(!options.Yes);
  io.SetCommitChanges(options.Yes);
  io.SetFormat(options.JSON ? output::JSONFormat : output::TextFormat);
  // NO_COLOR set to anything but the empty string turns colours off, as in
  // other programs.
  const char* no_color = std::getenv("NO_COLOR");
  bool colors_off = options.DisableColors || (no_color != nullptr && *no_color != '\0');
  if (options.JSON || colors_off) io.SetSpinnerColor(false);
}

// Whether `path` exists; a failure other than its absence is returned.
util::Result<bool> PathExists(util::fs::Fs& fs, const std::string& path) {
  util::Result<util::fs::FileInfo> info = fs.Stat(path);
  if (info.ok()) return true;
  if (util::fs::IsNotExist(info.error())) return false;
  return info.error();
}

void LogVersionAndPaths(const Env& env) {
  env.Io->Logf("Traskel version: {}", env.Version);
  env.Io->Logf("Traskel env: {}", env.Paths.String());
  if (std::optional<util::OpenFileLimit> files = util::OpenFileLimitAtStart()) {
    if (files->soft != files->before) {
      env.Io->Logf("Open files: soft limit raised from {} to {}, the hard limit", files->before, files->soft);
    } else {
      env.Io->Logf("Open files: soft limit {}, hard limit {}", files->soft, files->hard);
    }
  }
}

util::Error SessionDirTooLong(const std::string& session_dir) {
  outline::Tree tree = outline::Outline(
      {fmt::format("the session directory name {} is too long. The runtime directory name must be "
                   "no longer than {} characters. Please consider either of the following:",
                   util::Quote(session_dir), kMaxRuntimeDirLength),
       {"use the '--runtime-dir' flag",
        "set the XDG_RUNTIME_DIR environment variable on the host where Traskel is installed",
        "set the 'runtimeDir' parameter in the Traskel config file (run the 'plenk-admin env' "
        "command to display the Traskel config file path)"}});
  return util::MakeError(tree.Render());
}

}  // namespace

std::string Paths::String() const {
  return fmt::format(
      "{{ConfigPath:{} StateFilePath:{} CacheFilePath:{} BackupCacheFilePath:{} "
      "RestoreBackupLockFilePath:{} SessionDir:{} SSHBinaryPath:{}}}",
      ConfigPath, StateFilePath, CacheFilePath, BackupCacheFilePath, RestoreBackupLockFilePath,
      SessionDir, SSHBinaryPath);
}

util::Json ToJson(const Paths& paths) {
  util::Json json = util::Json::object();
  json["configFile"] = paths.ConfigPath;
  json["stateFile"] = paths.StateFilePath;
  json["cacheFile"] = paths.CacheFilePath;
  json["backupCacheFile"] = paths.BackupCacheFilePath;
  json["restoreLockFile"] = paths.RestoreBackupLockFilePath;
  json["sessionDir"] = paths.SessionDir;
  json["sshBinary"] = paths.SSHBinaryPath;
  return json;
}

util::Result<backup::Backup> Env::Get(const backup::RepositoryID& repository,
                                      const std::string& name) const {
  if (BackupCacheDamage.File) return BackupCacheDamage.File;
  util::Result<backup::Backup> found = BackupCache->Get(repository, name);
  if (found.ok() || BackupCacheDamage.Entries.empty()) return found;
  return util::Errorf("{} (entries of the backup catalogue {} that could not be read: {})",
                      found.error().Message(), Paths.BackupCacheFilePath,
                      fmt::join(BackupCacheDamage.Entries, "; "));
}

void Env::AddVersion(io::Logger& io, const backup::RepositoryID& repository,
                     backup::Backup version) {
  IncrementalBackupCache->AddVersion(io, repository, std::move(version));
}

std::vector<backup::Backup> Env::ListVersions(const backup::RepositoryID& repository) const {
  return IncrementalBackupCache->ListVersions(repository);
}

util::ContextPtr GetContext(std::chrono::nanoseconds timeout) {
  // A write into a pipe whose reader has gone (`| head`) fails instead of
  // ending the program before it removes what it made; children get the
  // default action back when they start.
  ::signal(SIGPIPE, SIG_IGN);
  util::ContextPtr ctx = util::SignalContext(util::Context::Background(), util::kInterruptSignals, util::ErrInterrupted);
  if (timeout.count() == 0) return ctx;
  return util::WithTimeout(ctx, std::chrono::duration_cast<util::Clock::duration>(timeout)).first;
}

util::Error InitEnvFromOptions(Env& env, EnvOptions& options, const CmdID& cmd) {
  util::UserInfo user_info = util::GetCurrentUserInfo();
  util::Result<util::OsUser> user = util::UserInfoToUser(&user_info);
  if (!user.ok()) return user.error();

  if (cmd == "collect-local" || cmd == "version") {
    // `version` prints two lines and waits for nothing: an interrupt may end
    // it as it ends any program, with no watch (and no thread) for it. Every
    // other command, `completion` included, is refused where the config
    // and the invoking user say Traskel must not run.
    if (util::Error err = InitStatelessEnv(env, options, /*interruptible=*/cmd != "version")) return err;
  } else {
    util::Result<ConfigFileV1> config = InitEnvCommon(env, options, *user);
    if (!config.ok()) return config.error();
    if (cmd != "collect-kube") {
      if (util::Error err = InitSSHEnv(env, options, *config, user_info)) return err;
    }
  }
  LogVersionAndPaths(env);
  return {};
}

util::Error InitStatelessEnv(Env& env, const EnvOptions& options, bool interruptible) {
  env.BackgroundCtx = interruptible ? GetContext({}) : util::Context::Background();
  ApplyIOSettings(*env.Io, options);
  if (options.Parallelism.Value() > 0) {
    env.Parallelism = static_cast<int>(options.Parallelism.Value());
  } else {
    env.Parallelism = 4 * NumCPU();
    env.UsingDefaultParallelism = true;
  }
  return {};
}

util::Result<ConfigFileV1> InitEnvCommon(Env& env, const EnvOptions& options,
                                         const util::OsUser& user) {
  env.BackgroundCtx = GetContext({});
  // Before the directories are resolved, so that their printenv runs show
  // in the command log.
  ApplyIOSettings(*env.Io, options);
  // As root, SUDO_UID is read by the same child as the directories'
  // variables: one child for the whole start-up.
  const bool as_root = !options.SkipUserCheck && user.Uid == "0";
  std::vector<std::string> sudo_uid;
  std::vector<xdg::Dirs> dirs =
      xdg::Resolvers(env.BackgroundCtx, env.Exec, *env.Fs, user.HomeDir, {kLegacyAppName, kAppName},
                     as_root ? std::vector<std::string>{"SUDO_UID"} : std::vector<std::string>{}, &sudo_uid);
  const xdg::Dirs& legacy = dirs[0];
  xdg::Dirs& current = dirs[1];

  util::Result<ConfigFileV1> config = ResolveConfigFileV1(env, options, current, legacy);
  if (!config.ok()) return config.error();

  if (options.Parallelism.Value() > 0) {
    env.Parallelism = static_cast<int>(options.Parallelism.Value());
  } else if (config->Parallelism >= 1) {
    env.Parallelism = static_cast<int>(config->Parallelism);
  } else {
    env.Parallelism = 4 * NumCPU();
    env.UsingDefaultParallelism = true;
  }

  if (util::Error err =
          IsImplicitlyRunningAsRootWithSudoUID(env, options, *config, user, sudo_uid.empty() ? "" : sudo_uid[0])) {
    return err;
  }
  if (util::Error err = IsCorrectUser(env, options, *config, user)) return err;

  util::Result<std::string> state_path = GetStateFilePath(env, options, *config, current, legacy);
  if (!state_path.ok()) return state_path.error();
  env.Paths.StateFilePath = *state_path;

  if (!options.RuntimeDir.Path().empty()) {
    current.OverrideRuntimeDir(options.RuntimeDir.Path());
  } else if (!config->RuntimeDir.empty()) {
    current.OverrideRuntimeDir(config->RuntimeDir);
  }
  util::Result<std::string> session_dir = GetSessionDir(*env.Io, *env.Fs, current);
  if (!session_dir.ok()) return session_dir.error();
  // Another run that started at this moment may take the new directory, not
  // yet marked, for a killed run's and remove it: this run makes another.
  for (int attempt = 1; attempt < kSessionDirAttempts && !MarkSessionDirOwned(*env.Io, *session_dir) &&
                        !util::fs::Exists(*env.Fs, *session_dir);
       ++attempt) {
    session_dir = GetSessionDir(*env.Io, *env.Fs, current);
    if (!session_dir.ok()) return session_dir.error();
  }
  env.Paths.SessionDir = *session_dir;
  RemoveStaleSessionDirs(*env.Io, util::fs::Dir(env.Paths.SessionDir));

  if (std::string path = GetCacheFilePath(options, *config, current); !path.empty()) {
    env.Paths.CacheFilePath = path;
  }
  if (std::string path = GetBackupCacheFilePath(env, options, *config, current, legacy);
      !path.empty()) {
    env.Paths.BackupCacheFilePath = path;
  }
  if (util::Result<std::string> journals = current.ResolveData(kJournalDirName); journals.ok()) {
    env.JournalDir = *journals;
  }
  if (util::Result<std::string> lock = current.ResolveCache(kRestoreLockFileName); lock.ok()) {
    env.Paths.RestoreBackupLockFilePath = *lock;
  }
  RemoveStaleTempFiles(*env.Io, {env.Paths.StateFilePath, env.Paths.CacheFilePath,
                                 env.Paths.BackupCacheFilePath});

  backup::backup_cache::BackupCaches caches =
      backup::backup_cache::LoadBackupCacheFromDisk(*env.Fs, env.Paths.BackupCacheFilePath, *env.Io);
  env.BackupCache = std::move(caches.Full);
  env.IncrementalBackupCache = std::move(caches.Incremental);
  env.BackupCacheDamage = std::move(caches.Damage);
  // The release service may name a certificate authority of its own (a
  // mirror, a test server); a bad setting shows where the service is used.
  auto release = traskel::config::ReleaseServiceFromEnv();
  env.Downloader = release.ok() && !release->CAFile.empty()
                       ? util::NewDownloader({.extra_ca_file = release->CAFile})
                       : util::URLDownloader(util::DefaultDownloader);
  return config;
}

util::Error InitSSHEnv(Env& env, const EnvOptions& options, const ConfigFileV1& config,
                       const util::UserInfo& user) {
  if (auto* manager = dynamic_cast<StateManager*>(env.State.get())) {
    manager->LinkToDisk(env.Fs.get(), env.Paths.StateFilePath, user);
    if (util::Error err = manager->Reload()) {
      return util::Wrapf(err, "error loading state file {}", env.Paths.StateFilePath);
    }
  }

  util::Result<std::string> ssh = commander::LookPath("ssh");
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
    return SessionDirTooLong(env.Paths.SessionDir);
  }

  env.ConnectionManager = connection_manager::NewConnectionManager(
      env.Fs, env.Exec, *env.Io, env.Paths.SSHBinaryPath, env.Paths.SessionDir, max_sessions);
  env.Snapshot = cluster::LoadSnapshotFromDisk(*env.Fs, env.Paths.CacheFilePath, env.Io.get(),
                                               env.ConnectionManager.get(), env.State->Read(),
                                               env.Parallelism);
  return {};
}

util::Result<ConfigFileV1> ResolveConfigFileV1(Env& env, const EnvOptions& options,
                                               const xdg::Dirs& current, const xdg::Dirs& legacy) {
  if (!options.ConfigPath.Path().empty()) {
    env.Paths.ConfigPath = options.ConfigPath.Path();
    return LoadConfigFileFromPath(*env.Fs, env.Paths.ConfigPath);
  }
  util::Result<std::string> path = current.ResolveConfig(kConfigFileName);
  if (!path.ok()) return path.error();
  env.Paths.ConfigPath = *path;

  util::Result<bool> exists = PathExists(*env.Fs, *path);
  if (!exists.ok()) return exists.error();
  if (!*exists) {
    util::Result<std::string> legacy_path = legacy.ResolveConfig(kConfigFileName);
    if (!legacy_path.ok()) return legacy_path.error();
    CopyDravikDefaultIfExists(env, *legacy_path, *path, "traskel config file");
    exists = PathExists(*env.Fs, *path);
    if (!exists.ok()) return exists.error();
    if (!*exists) return ConfigFileV1{};
  }
  return LoadConfigFileFromPath(*env.Fs, *path);
}

void CopyDravikDefaultIfExists(Env& env, const std::string& legacy_path,
                               const std::string& new_path, const std::string& description) {
  util::Result<bool> exists = PathExists(*env.Fs, legacy_path);
  if (!exists.ok() || !*exists) return;
  env.Io->Logf("Found an old {} at {}, copying it to {} to use as the default {}", description,
               util::Quote(legacy_path), util::Quote(new_path), description);
  if (util::Error err = util::CopyFile(*env.Fs, legacy_path, new_path)) {
    env.Io->Logf("Copying of the {} failed: {}", description, err);
  }
}

util::Error IsImplicitlyRunningAsRoot(Env& env, const EnvOptions& options,
                                      const ConfigFileV1& config, const util::OsUser& user) {
  if (options.SkipUserCheck || user.Uid != "0") return {};
  util::Result<std::string> sudo_uid = commander::CmdPrintenv(env.BackgroundCtx, env.Exec, "SUDO_UID");
  return IsImplicitlyRunningAsRootWithSudoUID(env, options, config, user, sudo_uid.ok() ? *sudo_uid : "");
}

util::Error IsImplicitlyRunningAsRootWithSudoUID(Env& env, const EnvOptions& options, const ConfigFileV1& config,
                                                 const util::OsUser& user, const std::string& sudo_uid) {
  if (options.SkipUserCheck || user.Uid != "0" || sudo_uid.empty()) return {};
  if (config.User == "root") return {};
  return util::Errorf(
      "Traskel does not support running with sudo. Please add 'user = {}' to {} to run Traskel "
      "commands as the root user. See {}",
      util::Quote("root"), env.Paths.ConfigPath, kRunAsRootDocsURL);
}

util::Error IsCorrectUser(Env& env, const EnvOptions& options, const ConfigFileV1& config,
                          const util::OsUser& user) {
  if (options.SkipUserCheck || config.User.empty() || config.User == user.Username) return {};
  return util::Errorf(
      "Traskel is configured to run as user {}. Either run your command as that user or use a "
      "different configuration file. Current config file location: {}",
      config.User, env.Paths.ConfigPath);
}

util::Result<std::string> GetStateFilePath(Env& env, const EnvOptions& options,
                                           const ConfigFileV1& config, const xdg::Dirs& current,
                                           const xdg::Dirs& legacy) {
  if (!options.StateFilePath.Path().empty()) return options.StateFilePath.Path();
  if (!config.StateFile.empty()) return config.StateFile;

  util::Result<std::string> path = current.ResolveData(kStateFileName);
  if (!path.ok()) return path.error();
  if (!util::fs::Exists(*env.Fs, *path)) {
    util::Result<std::string> legacy_path = legacy.ResolveData(kStateFileName);
    if (!legacy_path.ok()) return legacy_path.error();
    CopyDravikDefaultIfExists(env, *legacy_path, *path, "traskel state file");
  }
  util::Result<util::fs::FilePtr> file = env.Fs->OpenFile(*path, O_RDWR | O_CREAT, 0600);
  if (!file.ok()) return util::Wrapf(file.error(), "failed to open state file {}", *path);
  if (util::Error err = (*file)->Close()) {
    return util::Wrapf(err, "unexpected filesystem error while closing state file {}", *path);
  }
  return path;
}

util::Result<std::string> GetSessionDir(io::Logger& io, util::fs::Fs& fs, const xdg::Dirs& dirs) {
  std::string runtime_dir;
  if (util::Result<std::string> dir = dirs.RuntimeDir(); dir.ok()) {
    runtime_dir = *dir;
  } else {
    io.Debugf("{}", dir.error().Message());
    const char* tmpdir = std::getenv("TMPDIR");
    runtime_dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  }

  std::random_device seed;
  std::mt19937_64 rng(seed());
  std::uniform_int_distribution<uint32_t> digits(0, 999999999);
  util::Error err;
  for (int attempt = 0; attempt < kSessionDirAttempts; ++attempt) {
    std::string dir =
        util::fs::Join(runtime_dir, fmt::format("{}{:09d}", kAppName, digits(rng)));
    err = fs.Mkdir(dir, 0700);
    if (!err) return dir;
    if (!util::fs::IsExist(err)) break;
  }
  return util::Wrap(err, "failed to create session directory");
}

std::string GetCacheFilePath(const EnvOptions& options, const ConfigFileV1& config,
                             const xdg::Dirs& dirs) {
  if (!options.CacheFilePath.Path().empty()) return options.CacheFilePath.Path();
  if (!config.CacheFile.empty()) return config.CacheFile;
  util::Result<std::string> path = dirs.ResolveData(kCacheFileName);
  return path.ok() ? *path : "";
}

std::string GetBackupCacheFilePath(Env& env, const EnvOptions& options, const ConfigFileV1& config,
                                   const xdg::Dirs& current, const xdg::Dirs& legacy) {
  if (!options.BackupCacheFilePath.Path().empty()) return options.BackupCacheFilePath.Path();
  if (!config.BackupCacheFile.empty()) return config.BackupCacheFile;
  util::Result<std::string> path = current.ResolveData(kBackupCacheFileName);
  if (!path.ok()) return "";
  if (!util::fs::Exists(*env.Fs, *path)) {
    if (util::Result<std::string> legacy_path = legacy.ResolveData(kBackupCacheFileName);
        legacy_path.ok()) {
      CopyDravikDefaultIfExists(env, *legacy_path, *path, "traskel backup cache file");
    }
  }
  return *path;
}

util::Error Close(Env& env) {
  io::Manager* io = env.Io.get();
  if (env.ConnectionManager) {
    // Not the background context: after an interrupt that one has ended, and
    // the masters must still be stopped (each stop has its own time limit).
    if (util::Error err = env.ConnectionManager->Close(util::Context::Background()); err && io) {
      io->Debugf("Error closing Connection Manager: {}", err);
    }
  }
  if (env.Snapshot && env.Fs && !env.Paths.CacheFilePath.empty()) {
    util::UserInfo owner = util::GetCurrentUserInfo();
    if (util::Error err = env.Snapshot->SaveToDisk(*env.Fs, env.Paths.CacheFilePath, &owner);
        err && io) {
      io->Debugf("failed to save cache file {}", env.Paths.CacheFilePath);
    }
  }
  if (env.Fs && !env.Paths.SessionDir.empty()) {
    if (util::Error err = env.Fs->RemoveAll(env.Paths.SessionDir); err && io) {
      io->Debugf("failed to remove session directory: {}: {}", env.Paths.SessionDir, err);
    }
  }
  return {};
}

}  // namespace traskel::config
