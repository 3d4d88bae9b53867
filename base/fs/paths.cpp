/*
 * Turns paths into absolute, joined or relative form and picks names out of them, mostly by text
 * alone. The filesystem is consulted in just two places: AbsPath asks for the working directory,
 * and ResolveFirstPath stats its candidates. RelativePath rests on Rel, which compares cleaned
 * paths element by element, so links are not taken into account.
 */
#include "base/fs/paths.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/core/textcompat.h"
#include "base/fs/fs.h"
#include "base/text/text_format.h"

namespace traskel::base::fs {
namespace {

// filepath.Rel: the relative path, or nothing when one of the two is absolute
// and the other not, or when the base climbs above the target's root.
std::optional<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = traskel::base::fs::Clean(basepath);
  std::string targ = traskel::base::fs::Clean(targpath);
  if (targ == base) return ".";
  // An empty base matches no element, so a relative target comes back whole.
  if (base == ".") base.clear();
  bool base_slashed = !base.empty() && base[0] == '/';
  bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return std::nullopt;
  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    // b0 and t0 mark the start of the first elements not yet matched. For "/a/b" and "/a/c/d" the
    // loop stops at "b" against "c" with both at 3, and the result is "../c/d". It ends because
    // equal paths have returned above.
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A ".." left over in the base can't be undone without knowing the name of the directory it
  // left.
  if (base.compare(b0, bi - b0, "..") == 0) return std::nullopt;
  if (b0 != bl) {
    std::string out = "..";
    // One ".." stands for the first leftover element, and each further slash adds another.
    for (size_t i = b0; i < bl; ++i) {
      if (base[i] == '/') out += "/..";
    }
    if (t0 != tl) out += "/" + targ.substr(t0);
    return out;
  }
  return targ.substr(t0);
}

}  // namespace

core::Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return traskel::base::fs::Clean(path);
  std::string cwd(4096, '\0');
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    // ERANGE means the buffer was too small. It doubles from 4096 and the last size tried is 2
    // MiB.
    if (errno != ERANGE || cwd.size() > (1u << 20)) return core::Errorf("getwd: {}", core::ErrnoText(errno));
    cwd.resize(cwd.size() * 2);
  }
  // Cuts the buffer at the terminator, so the zero bytes after it don't end up in the path.
  cwd.resize(std::char_traits<char>::length(cwd.data()));
  return traskel::base::fs::Join(cwd, path);
}

core::Result<std::string> ResolveFirstPath(traskel::base::fs::Fs& fs, const std::vector<std::string>& candidates) {
  std::vector<std::string> tried;
  for (const std::string& c : candidates) {
    if (c.empty()) continue;
    if (fs.Stat(c).ok()) return c;
    tried.push_back(c);
  }
  return core::Errorf(
      "Failed to locate the following files: {}. Please make sure that at least one of these "
      "files exists and is accessible to the current user.",
      text::ListElements(tried));
}

std::string ResolvePath(std::string_view base, std::string_view path) {
  if (path.empty()) return traskel::base::fs::Join(base, "");
  std::string clean = traskel::base::fs::Clean(path);
  if (clean[0] == '/') return clean;
  return traskel::base::fs::Join(base, clean);
}

std::string RelativePath(std::string_view base, std::string_view path) {
  auto rel = Rel(base, path);
  // The slash is part of the test so that a name such as "..x" doesn't count as climbing out.
  if (!rel || rel->rfind("../", 0) == 0) return std::string(path);
  return *rel;
}

core::Result<std::string> ExtractFilename(std::string_view path, std::string_view suffix,
                                          std::string_view description) {
  // The extension is that of the path as it is (none after a trailing
  // slash); the name is the last element without it.
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Searched in the last element only, so a dot in a directory name doesn't count.
  // "dir/job.tar.gz" has the extension ".gz", dot included, and with that suffix yields "job.tar".
  size_t dot = last.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : last.substr(dot);
  if (ext != suffix) return core::Errorf("{} is not a valid {}", core::Quote(path), description);
  std::string name = traskel::base::fs::Base(path);
  if (name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
    name.resize(name.size() - ext.size());
  }
  return name;
}

}  // namespace traskel::base::fs
