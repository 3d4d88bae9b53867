// The per-user XDG directories (cache, config, data, runtime) of one
// application name, and the files the programs keep in them.
//
// The variables are read by running `printenv` through a command runner, so
// every read shows in the command log and is answered by the environment the
// runner's processes see.
#pragma once

#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/fs/fs.h"
#include "base/proc/cmd.h"

namespace traskel::base::proc::xdg {

// The resolved directories of one application name. The application's
// directory below each home is made (mode 0700, with parents) only when a
// file of it is asked for.
class Dirs {
 public:
  Dirs() = default;
  Dirs(std::string cache_home, std::string config_home, std::string data_home, std::string runtime_dir,
       std::string app_name, traskel::base::fs::Fs* fs)
      : cache_home_(std::move(cache_home)),
        config_home_(std::move(config_home)),
        data_home_(std::move(data_home)),
        runtime_dir_(std::move(runtime_dir)),
        app_name_(std::move(app_name)),
        fs_(fs) {}

  // "<home>/<app>/<file>" after making "<home>/<app>". Failure: "failed to
  // create cache directory <dir> for file <file>: <cause>" (config, data).
  core::Result<std::string> ResolveCache(const std::string& file) const;
  core::Result<std::string> ResolveConfig(const std::string& file) const;
  core::Result<std::string> ResolveData(const std::string& file) const;

  // The runtime directory, made (mode 0700, with parents) when missing.
  // Unset: "cannot resolve runtime dir: XDG_RUNTIME_DIR not set and no
  // override specified".
  core::Result<std::string> RuntimeDir() const;
  void OverrideRuntimeDir(std::string dir) { runtime_dir_ = std::move(dir); }

  const std::string& CacheHome() const { return cache_home_; }
  const std::string& ConfigHome() const { return config_home_; }
  const std::string& DataHome() const { return data_home_; }
  // Empty when XDG_RUNTIME_DIR is unset and nothing overrides it.
  const std::string& RuntimeDirSetting() const { return runtime_dir_; }
  const std::string& AppName() const { return app_name_; }

 private:
  core::Result<std::string> Resolve(const std::string& home, const char* kind, const std::string& file) const;

  std::string cache_home_;
  std::string config_home_;
  std::string data_home_;
  std::string runtime_dir_;
  std::string app_name_;
  traskel::base::fs::Fs* fs_ = nullptr;
};

// Resolves the directories of `app_name`. The home is `home` (the account's
// home directory); only when it cannot be stat'ed and HOME is non-empty is
// HOME used. HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and
// XDG_RUNTIME_DIR are read by one child through `comm` (`sh -c "printf
// '%s\0' "${HOME-}" ..."`, shown in the command log); a failed read or an
// empty value counts as unset. Defaults: home/.cache,
// home/.config, home/.local/share, no runtime directory. `fs` must outlive
// the result.
Dirs Resolver(const core::ContextPtr& ctx, const proc::Commander& comm, traskel::base::fs::Fs& fs,
              const std::string& home, const std::string& app_name);

// Resolver for several application names at once, from the one read of the
// five variables.
std::vector<Dirs> Resolvers(const core::ContextPtr& ctx, const proc::Commander& comm, traskel::base::fs::Fs& fs,
                            const std::string& home, const std::vector<std::string>& app_names);
// The same, with the variables `extra` read by the same child: their values
// (empty when unset or when the read fails) in order in `extra_values`.
std::vector<Dirs> Resolvers(const core::ContextPtr& ctx, const proc::Commander& comm, traskel::base::fs::Fs& fs,
                            const std::string& home, const std::vector<std::string>& app_names,
                            const std::vector<std::string>& extra, std::vector<std::string>* extra_values);

}  // namespace traskel::base::proc::xdg
