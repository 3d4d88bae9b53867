/*
 * Works out an application's cache, config, data and runtime directories. Resolver reads the
 * environment through the commander and stores the base paths in a Dirs; directories are created
 * only when a path is asked for.
 */
#include "util/xdg/xdg.h"

#include "util/commander_util/commander_util.h"

namespace xdg {
namespace {

constexpr util::fs::Mode kDirMode = 0700;

// The variable's value; empty when it is unset or cannot be read.
std::string Getenv(const util::ContextPtr& ctx, const commander::Commander& comm,
                   const std::string& name) {
  util::Result<std::string> value = commander_util::CmdPrintenv(ctx, comm, name);
  return value.ok() ? *value : std::string();
}

}  // namespace

// With home "/h/.config", application "app" and file "a.yml" this creates "/h/.config/app" and
// returns "/h/.config/app/a.yml". The file itself is neither created nor checked.
util::Result<std::string> Dirs::Resolve(const std::string& home, const char* kind,
                                        const std::string& file) const {
  std::string dir = util::fs::Join(home, app_name_);
  if (util::Error err = fs_->MkdirAll(dir, kDirMode)) {
    return util::Wrapf(err, "failed to create {} directory {} for file {}", kind, dir, file);
  }
  return util::fs::Join(dir, file);
}

util::Result<std::string> Dirs::ResolveCache(const std::string& file) const {
  return Resolve(cache_home_, "cache", file);
}
util::Result<std::string> Dirs::ResolveConfig(const std::string& file) const {
  return Resolve(config_home_, "config", file);
}
util::Result<std::string> Dirs::ResolveData(const std::string& file) const {
  return Resolve(data_home_, "data", file);
}

util::Result<std::string> Dirs::RuntimeDir() const {
  // Unlike the other three, this directory has no default below the home directory, so an empty
  // value is an error here rather than in Resolver.
  if (runtime_dir_.empty()) {
    return util::MakeError(
        "cannot resolve runtime dir: XDG_RUNTIME_DIR not set and no override specified");
  }
  if (!util::fs::Exists(*fs_, runtime_dir_)) {
    if (util::Error err = fs_->MkdirAll(runtime_dir_, kDirMode)) {
      return util::Wrapf(err, "failed to create directory {}", runtime_dir_);
    }
  }
  return runtime_dir_;
}

// The returned Dirs keeps a pointer to `fs`, which must therefore outlive it.
Dirs Resolver(const util::ContextPtr& ctx, const commander::Commander& comm, util::fs::Fs& fs,
              const std::string& home, const std::string& app_name) {
  std::string env_home = Getenv(ctx, comm, "HOME");
  std::string cache = Getenv(ctx, comm, "XDG_CACHE_HOME");
  std::string config = Getenv(ctx, comm, "XDG_CONFIG_HOME");
  std::string data = Getenv(ctx, comm, "XDG_DATA_HOME");
  std::string runtime = Getenv(ctx, comm, "XDG_RUNTIME_DIR");

  std::string base = home;
  // The caller's home wins if it can be statted; otherwise HOME takes over. With HOME empty too,
  // the given home stays, even if it is missing or empty.
  if ((home.empty() || !fs.Stat(home).ok()) && !env_home.empty()) base = env_home;
  // A value from the environment is used as it is; only an empty one falls back to a path under
  // `base`.
  if (cache.empty()) cache = util::fs::Join(base, ".cache");
  if (config.empty()) config = util::fs::Join(base, ".config");
  if (data.empty()) data = util::fs::Join(base, ".local/share");
  return Dirs(std::move(cache), std::move(config), std::move(data), std::move(runtime), app_name,
              &fs);
}

}  // namespace xdg
