/*
 * Finds executables through the operating system or through an Fs. Both ways check a name with "/"
 * directly and give other names to SearchPath, which knows nothing of files and works through the
 * join and check functions it is handed. The Fs overload with IfMissing takes its directories from
 * PATH, calls the one with a directory list and may turn its "not found" into an empty string.
 */
#include "base/proc/look_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/core/textcompat.h"
#include "base/fs/file_helpers.h"

namespace traskel::base::proc {
namespace {

bool IsRegularExecutable(const std::string& path) {
  // stat follows symbolic links, so a link to an executable counts. One execute bit of the three
  // is enough, whoever it is for: 0700 & 0111 is 0100.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::vector<std::string> ProcessPath() {
  const char* path = std::getenv("PATH");
  // An unset PATH is treated like an empty one and gives no directories.
  return SplitPathList(path ? path : "");
}

core::Error FindExecutable(traskel::base::fs::Fs& fs, const std::string& path) {
  auto info = fs.Stat(path);
  if (!info.ok()) return info.error();
  if (!info->IsDir() && (info->mode & 0111) != 0) return {};
  return traskel::base::fs::ErrPermission;
}

std::string JoinClean(const std::string& dir, const std::string& file) { return traskel::base::fs::Join(dir, file); }

}  // namespace

std::vector<std::string> SplitPathList(std::string_view path) {
  std::vector<std::string> dirs;
  // Without this return an empty value would give one empty entry, which SearchPath reads as the
  // current directory.
  if (path.empty()) return dirs;
  for (;;) {
    size_t colon = path.find(':');
    // "a::b" gives "a", "" and "b", and "a:" gives "a" and "". At the last entry colon is npos, so
    // substr takes the rest.
    dirs.emplace_back(path.substr(0, colon));
    if (colon == std::string_view::npos) return dirs;
    path.remove_prefix(colon + 1);
  }
}

std::optional<FoundExecutable> SearchPath(
    const std::string& file, const std::vector<std::string>& dirs,
    const std::function<std::string(const std::string& dir, const std::string& file)>& join,
    const std::function<bool(const std::string& path)>& executable) {
  for (const std::string& entry : dirs) {
    std::string dir = entry.empty() ? "." : entry;
    std::string candidate = join(dir, file);
    if (executable(candidate)) return FoundExecutable{std::move(candidate), std::move(dir)};
  }
  return std::nullopt;
}

core::Result<std::string> LookPath(const std::string& file) {
  if (file.find('/') != std::string::npos) {
    if (IsRegularExecutable(file)) return file;
    struct stat st;
    // The check above gives only yes or no, so a second stat finds the reason: its own errno,
    // EISDIR for a directory, or EACCES for anything else that was turned down.
    int e = stat(file.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : EACCES);
    return core::Errorf("exec: {}: {}", core::Quote(file), core::ErrnoText(e));
  }
  auto found = SearchPath(
      file, ProcessPath(), [](const std::string& dir, const std::string& name) { return dir + "/" + name; },
      IsRegularExecutable);
  if (!found) return core::Errorf("exec: {}: executable file not found in $PATH", core::Quote(file));
  // The search has already stopped at its first hit, so an executable in a relative directory
  // hides one in a later absolute directory and the look-up fails. An empty entry arrives here as
  // ".", so dir has a first character.
  if (found->dir[0] != '/') {
    return core::Errorf("exec: {}: cannot run executable found relative to current directory", core::Quote(file));
  }
  return found->path;
}

core::Result<std::string> LookPath(traskel::base::fs::Fs& fs, const std::vector<std::string>& dirs,
                                   const std::string& file) {
  if (file.find('/') != std::string::npos) {
    if (core::Error err = FindExecutable(fs, file)) return core::Make<traskel::base::fs::ExecError>(file, err);
    return file;
  }
  auto found = SearchPath(file, dirs, JoinClean,
                          [&fs](const std::string& path) { return !FindExecutable(fs, path); });
  if (!found) return core::Make<traskel::base::fs::ExecError>(file, traskel::base::fs::ErrExecNotFound);
  return found->path;
}

core::Result<std::string> LookPath(traskel::base::fs::Fs& fs, const std::string& file, IfMissing missing) {
  auto path = LookPath(fs, ProcessPath(), file);
  if (!path.ok() && missing == IfMissing::kEmpty) {
    auto* exec = path.error().As<traskel::base::fs::ExecError>();
    // Only the "not found" cause becomes an empty string; a name with "/" that fails its check
    // still returns its error.
    if (exec && exec->Cause().Is(traskel::base::fs::ErrExecNotFound)) return std::string();
  }
  return path;
}

}  // namespace traskel::base::proc
