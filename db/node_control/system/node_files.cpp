/*
 * Creates, writes, compares and removes a node's files, driven by the paths its configuration
 * names. One filter over the managed keys decides which directories belong to a node, and creation
 * and removal both use it. The role file and the .cnf share one write path: a temporary file
 * beside the target is given its owner and mode, filled, flushed and renamed over it. Directories
 * have to be created before either is written, because the temporary file needs its directory.
 * Removal checks each directory against the node's own base directory and the paths of the other
 * nodes before it deletes anything there.
 */
#include "db/node_control/system/node_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "base/core/textcompat.h"
#include "base/fs/file_helpers.h"

namespace traskel::db::node_control::system {

namespace cnf = dravik::cnf;
namespace fs = base::fs;

// Keeps the order of the managed key table and requires both tags. A key that lacks one of them is
// not created for a node, not removed with it, and not counted among the paths other nodes use.
std::vector<cnf::Key> NodeDirectoryKeys() {
  std::vector<cnf::Key> keys;
  for (const cnf::Key& key : cnf::ManagedKeyTable()) {
    if (key.Tags.Has(cnf::KeyTagDir) && key.Tags.Has(cnf::KeyTagInBasedir)) keys.push_back(key);
  }
  return keys;
}

namespace {

bool IsAbsolute(std::string_view p) { return !p.empty() && p[0] == '/'; }

// The missing directories on the way to `path`, outermost first.
std::vector<std::string> MissingDirs(fs::Fs& fsys, const std::string& path) {
  // Climbs from `path` to the first entry that exists and then reverses the list. With only /a
  // present, /a/b/c collects /a/b/c and /a/b and returns /a/b, /a/b/c. Lstat does not follow
  // links, so a dangling link counts as present.
  std::vector<std::string> missing;
  std::string p = fs::Clean(path);
  while (p != "/" && p != "." && !p.empty()) {
    if (fsys.Lstat(p).ok()) break;
    missing.push_back(p);
    p = fs::Dir(p);
  }
  std::reverse(missing.begin(), missing.end());
  return missing;
}

}  // namespace

bool IsSameOrAncestor(std::string_view dir, std::string_view path) {
  std::string d = fs::Clean(dir), p = fs::Clean(path);
  // The root is handled here because the test below looks for a slash right after the prefix: for
  // "/" and "/x" that would be the "x".
  if (d == p || d == "/") return true;
  // The slash keeps siblings apart: /data is an ancestor of /data/x but not of /data2, although
  // both begin with it. The size check comes first so that the index stays within `p`.
  return p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/';
}

base::core::Error CreateNodeDirectories(fs::Fs& fsys, const cnf::Config& node, const base::fs::UserInfo* user,
                                        std::vector<std::string>* made) {
  std::vector<std::string> dirs{fs::Dir(node.ConfigPath())};
  for (const cnf::Key& key : NodeDirectoryKeys()) dirs.push_back(node.GetManaged(key));
  for (const std::string& dir : dirs) {
    // Has to be worked out before the directories are made, as nothing would be missing
    // afterwards.
    std::vector<std::string> missing = MissingDirs(fsys, dir);
    if (base::core::Error err = base::fs::MkDirAndChownAll(fsys, dir, 0750, user)) return err;
    if (made != nullptr) made->insert(made->end(), missing.begin(), missing.end());
  }
  return {};
}

base::core::Error AtomicWriteOwned(fs::Fs& fsys, const std::string& path, std::string_view data, fs::Mode mode,
                                   int64_t uid, int64_t gid) {
  std::string dir = fs::Dir(path);
  // A rename replaces its target in one step only within one filesystem, hence the temporary file
  // in the target's own directory.
  auto tmp = fs::TempFile(fsys, dir, "." + fs::Base(path) + ".tmp");
  if (!tmp.ok()) return tmp.error();
  fs::FilePtr file = std::move(*tmp);
  std::string tmpName = file->Name();
  // Cleans up while the file is still open and passes on the first error; errors of the cleanup
  // itself are dropped.
  auto fail = [&](base::core::Error err) {
    file->Close().Ignore();
    fsys.Remove(tmpName).Ignore();
    return err;
  };
  if (int fd = file->Fd(); fd >= 0) {
    // A negative `uid` keeps the process's owner. The owner is set before the mode because a
    // change of owner can clear the set-user-ID and set-group-ID bits.
    if (uid >= 0 && fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
      return fail(fs::MakePathError("chown", tmpName, errno));
    }
    if (fchmod(fd, mode & 07777) != 0) return fail(fs::MakePathError("chmod", tmpName, errno));
  } else if (base::core::Error err = fsys.Chmod(tmpName, mode)) {
    return fail(err);
  }
  if (base::core::Error err = file->Write(data)) return fail(err);
  // Flushed before the rename, or a crash could leave the new name pointing at missing or partial
  // data.
  if (base::core::Error err = file->Sync()) return fail(err);
  // Does not go through `fail`, which would close the file a second time.
  if (base::core::Error err = file->Close()) {
    fsys.Remove(tmpName).Ignore();
    return err;
  }
  if (base::core::Error err = fsys.Rename(tmpName, path)) {
    fsys.Remove(tmpName).Ignore();
    return err;
  }
  // Flushes the directory entry so that the rename itself survives a crash. An error from here
  // means that `path` already holds the new data, though perhaps not durably.
  return fsys.SyncDir(dir);
}

base::core::Error AtomicWriteForUser(fs::Fs& fsys, const std::string& path, std::string_view data, fs::Mode mode,
                                     const base::fs::UserInfo* user) {
  if (user == nullptr) return base::core::MakeError("Violated invariant: user must not be nil");
  // A process with UID 0 writing for user 999 hands the file over; one already running as 999
  // passes -1 and leaves owner and group as they are. Only the UIDs are compared.
  bool hand = fsys.IsOs() && user->UID != base::fs::GetCurrentUserInfo().UID;
  return AtomicWriteOwned(fsys, path, data, mode, hand ? user->UID : -1, hand ? user->GID : -1);
}

base::core::Error WriteNodeRoleFile(fs::Fs& fsys, const cnf::Config& node, const base::fs::UserInfo* user) {
  std::string path = fs::Join(node.GetManaged(cnf::DataDir), "dravik_role");
  return AtomicWriteForUser(fsys, path, "UNKNOWN", 0644, user);
}

base::core::Error WriteDravikCnf(fs::Fs& fsys, const cnf::Config& node, const base::fs::UserInfo* user) {
  // The text is built before the disk is touched, so a configuration that cannot be rendered
  // leaves the present .cnf as it was.
  auto bytes = cnf::GetCnfBytes(node);
  if (!bytes.ok()) return bytes.error();
  return AtomicWriteForUser(fsys, node.ConfigPath(), *bytes, 0644, user);
}

base::core::Error NodeCollides(const cnf::Config& existing, const cnf::Config& toCreate) {
  if (existing.ConfigPath() == toCreate.ConfigPath()) {
    return base::core::Errorf("colliding config path: {}", toCreate.ConfigPath());
  }
  // Reports the first collision in key order. Keys that are not set compare by their defaults, so
  // two nodes without a port collide on 3306.
  for (const cnf::Key& key : toCreate.ManagedKeys()) {
    if (key.Tags.Has(cnf::KeyTagNonUnique)) continue;
    std::string value = toCreate.GetManaged(key);
    if (existing.GetManaged(key) == value) return base::core::Errorf("colliding {}: {}", key.Name, value);
  }
  return {};
}

bool IsUUID(std::string_view s) {
  // Both wrappings are recognised by total length: 36 characters plus two braces make 38, and plus
  // the nine of "urn:uuid:" make 45.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  } else if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") {
    s = s.substr(9);
  }
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Hyphens separate groups of 8, 4, 4, 4 and 12 digits.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  // Index 14 is the first digit of the third group, which holds the version.
  return s[14] >= '0' && s[14] <= '5';
}

base::core::Error DeleteNodeDirectories(fs::Fs& fsys, const std::string& defaultInstallDir, const cnf::Config& conf,
                                        const std::vector<const cnf::Config*>& others) {
  std::string basedir = fs::Dir(conf.ConfigPath());
  std::string installDir = fs::Clean(defaultInstallDir);
  // Everything another node of the host uses.
  std::vector<std::string> othersPaths;
  for (const cnf::Config* other : others) {
    // The node itself may be in the list. Counting its own paths as another's would protect them
    // all and nothing would be removed.
    if (other == nullptr || other->ConfigPath() == conf.ConfigPath()) continue;
    othersPaths.push_back(other->ConfigPath());
    for (const cnf::Key& key : NodeDirectoryKeys()) othersPaths.push_back(other->GetManaged(key));
  }
  // A path the removal must leave alone: whatever a .cnf says, it never
  // takes the root, the install directory, the node's own base directory
  // with its parents, or anything another node uses.
  auto protectedPath = [&](const std::string& value) {
    if (!IsAbsolute(value)) return true;
    std::string p = fs::Clean(value);
    // With the base directory /i/u, the values /i and /i/u are protected while /i/u/data may go.
    if (p == "/" || p == installDir || IsSameOrAncestor(p, basedir)) return true;
    for (const std::string& used : othersPaths) {
      if (IsSameOrAncestor(p, used)) return true;
    }
    return false;
  };

  std::set<std::string> basedirs;
  // Remembers the parent of a path as a base directory to tidy up, provided it lies directly under
  // the install directory and has a UUID name. The node's directories usually share one parent,
  // which the set keeps once.
  auto noteBase = [&](const std::string& value) {
    std::string p = fs::Dir(value);
    if (fs::Dir(p) == installDir && IsUUID(fs::Base(p))) basedirs.insert(p);
  };
  for (const cnf::Key& key : NodeDirectoryKeys()) {
    std::string value = conf.GetManaged(key);
    // A protected value is skipped without an error, and the remaining keys are still processed.
    if (protectedPath(value)) continue;
    if (base::core::Error err = fsys.RemoveAll(value))
      return base::core::Wrapf(err, "Error deleting directory {}.", value);
    noteBase(value);
  }
  std::string cnfPath = conf.ConfigPath();
  // Comes after the directories, so an error above returns with the .cnf still in place for
  // another attempt.
  if (IsAbsolute(cnfPath)) {
    if (base::core::Error err = fsys.RemoveAll(cnfPath))
      return base::core::Wrapf(err, "Error deleting node config file {}.", cnfPath);
    noteBase(cnfPath);
  }
  for (const std::string& dir : basedirs) {
    if (dir == installDir) continue;
    bool shared = false;
    for (const std::string& used : othersPaths) shared = shared || IsSameOrAncestor(dir, used);
    if (shared) continue;
    auto entries = fsys.ReadDir(dir);
    // A base directory that is gone, unreadable or still holds something is left alone, and that
    // is no error.
    if (!entries.ok() || !entries->empty()) continue;
    if (base::core::Error err = fsys.Remove(dir))
      return base::core::Wrapf(err, "Error deleting base directory {}.", dir);
  }
  return {};
}

}  // namespace traskel::db::node_control::system
