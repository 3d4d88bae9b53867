/*
 * Works out an application's cache, config, data and runtime directories from environment
 * variables as a command runner's processes see them. One shell child prints all the variables
 * separated by NULs; the values are split by position, and defaults below the home directory fill
 * the gaps. The resulting Dirs objects only hold paths: directories are created through the Fs
 * later, when a file or the runtime directory is asked for. Several application names, and extra
 * variables of the caller, share the single read.
 */
#include "base/proc/xdg/xdg.h"

#include <iterator>
#include <memory>
#include <string_view>

#include "base/core/stream.h"
#include "base/proc/run_output.h"
#include "base/text/text_format.h"

namespace traskel::base::proc::xdg {
namespace {

constexpr traskel::base::fs::Mode kDirMode = 0700;

// The order matters: FromValues picks the values by index, so a change here needs the same change
// there.
const char* const kVariables[] = {"HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                  "XDG_RUNTIME_DIR"};
constexpr size_t kVariableCount = std::size(kVariables);

// The shell line that prints the values of `names`, each ended by a NUL.
std::string PrintValuesScript(const std::vector<std::string>& names) {
  // For HOME alone the script is printf '%s\0' "${HOME-}". printf repeats its format for each
  // argument, and the "-" makes an unset variable an empty argument, so every name yields exactly
  // one NUL-ended value and positions stay aligned. Names go in unquoted and must be plain
  // variable names.
  std::string script = "printf '%s\\0'";
  for (const std::string& name : names) script += " \"${" + name + "-}\"";
  return script;
}

// The values of `names` in order, read by one child. A read that fails
// counts as unset (empty) for every name.
std::vector<std::string> ReadVariables(const core::ContextPtr& ctx, const proc::Commander& comm,
                                       const std::vector<std::string>& names) {
  // Sized up front, so a failed run or a short answer leaves the remaining values empty and
  // callers can index every name.
  std::vector<std::string> values(names.size());
  proc::CmdPtr cmd = comm(ctx, "sh", {"-c", PrintValuesScript(names)});
  auto out = std::make_shared<core::LimitedWriter>(proc::kErrorOutputLimit);  // five paths
  cmd->SetStdout(out);
  if (!cmd->Run().ok()) return values;
  const std::string all = out->str();
  std::string_view text = all;
  // For three names, "/root", NUL, NUL, "/c", NUL splits into "/root", "" and "/c". A last piece
  // without its NUL is taken as it stands.
  for (size_t i = 0; i < names.size() && !text.empty(); ++i) {
    size_t end = text.find('\0');
    values[i] = text::TrimSpace(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return values;
}

// `values` must point to at least the five entries of kVariables, in that order.
Dirs FromValues(traskel::base::fs::Fs& fs, const std::string& home, const std::string& app_name,
                const std::string* values) {
  std::string env_home = values[0];
  std::string cache = values[1];
  std::string config = values[2];
  std::string data = values[3];
  std::string runtime = values[4];
  std::string base = home;
  // An empty `home` counts as missing without a Stat. When HOME is empty too, `home` is kept even
  // though it was not found.
  if ((home.empty() || !fs.Stat(home).ok()) && !env_home.empty()) base = env_home;
  if (cache.empty()) cache = traskel::base::fs::Join(base, ".cache");
  if (config.empty()) config = traskel::base::fs::Join(base, ".config");
  if (data.empty()) data = traskel::base::fs::Join(base, ".local/share");
  return Dirs(std::move(cache), std::move(config), std::move(data), std::move(runtime), app_name,
              &fs);
}

}  // namespace

// Makes the application's directory but not the file, nor any subdirectory named in `file`. It
// needs the Fs given at construction; a default-constructed Dirs has none.
core::Result<std::string> Dirs::Resolve(const std::string& home, const char* kind, const std::string& file) const {
  std::string dir = traskel::base::fs::Join(home, app_name_);
  if (core::Error err = fs_->MkdirAll(dir, kDirMode)) {
    return core::Wrapf(err, "failed to create {} directory {} for file {}", kind, dir, file);
  }
  return traskel::base::fs::Join(dir, file);
}

core::Result<std::string> Dirs::ResolveCache(const std::string& file) const {
  return Resolve(cache_home_, "cache", file);
}
core::Result<std::string> Dirs::ResolveConfig(const std::string& file) const {
  return Resolve(config_home_, "config", file);
}
core::Result<std::string> Dirs::ResolveData(const std::string& file) const { return Resolve(data_home_, "data", file); }

core::Result<std::string> Dirs::RuntimeDir() const {
  if (runtime_dir_.empty()) {
    return core::MakeError("cannot resolve runtime dir: XDG_RUNTIME_DIR not set and no override specified");
  }
  // An existing path is returned untouched, so its mode is not changed to 0700. An overriding
  // directory takes the same route.
  if (!traskel::base::fs::Exists(*fs_, runtime_dir_)) {
    if (core::Error err = fs_->MkdirAll(runtime_dir_, kDirMode)) {
      return core::Wrapf(err, "failed to create directory {}", runtime_dir_);
    }
  }
  return runtime_dir_;
}

Dirs Resolver(const core::ContextPtr& ctx, const proc::Commander& comm, traskel::base::fs::Fs& fs,
              const std::string& home, const std::string& app_name) {
  // One name in gives one Dirs out, so front() has an element; it is copied out before the
  // temporary vector goes away.
  return Resolvers(ctx, comm, fs, home, {app_name}).front();
}

std::vector<Dirs> Resolvers(const core::ContextPtr& ctx, const proc::Commander& comm, traskel::base::fs::Fs& fs,
                            const std::string& home, const std::vector<std::string>& app_names) {
  return Resolvers(ctx, comm, fs, home, app_names, {}, nullptr);
}

std::vector<Dirs> Resolvers(const core::ContextPtr& ctx, const proc::Commander& comm, traskel::base::fs::Fs& fs,
                            const std::string& home, const std::vector<std::string>& app_names,
                            const std::vector<std::string>& extra, std::vector<std::string>* extra_values) {
  // The same five values serve every name.
  std::vector<std::string> names(std::begin(kVariables), std::end(kVariables));
  // The extras go after the fixed five, which keeps indexes 0 to 4 valid for FromValues and puts
  // the first extra at index 5.
  names.insert(names.end(), extra.begin(), extra.end());
  std::vector<std::string> values = ReadVariables(ctx, comm, names);
  // `values` has an entry for each name even when the read failed, so this range is always valid;
  // without extras it is empty.
  if (extra_values) extra_values->assign(values.begin() + kVariableCount, values.end());
  std::vector<Dirs> dirs;
  for (const std::string& app_name : app_names) {
    dirs.push_back(FromValues(fs, home, app_name, values.data()));
  }
  return dirs;
}

}  // namespace traskel::base::proc::xdg
