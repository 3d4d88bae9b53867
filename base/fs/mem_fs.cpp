// A filesystem in memory: a tree of directories, regular files and symbolic
// links with modes, owners and modification times. It resolves paths as the
// kernel does (symbolic links followed up to 40 times, ".." after links), makes
// no permission checks (as for root), applies the process's file-creation
// mask to new entries and persists nothing, so flushes are no-ops. Relative
// paths are taken from the root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>

#include "base/fs/fs.h"
#include "base/fs/internal.h"

namespace traskel::base::fs {
namespace {

using SysClock = std::chrono::system_clock;

// One struct serves the three kinds of entry, and the type bits in mode decide which of data,
// children and target has meaning. A node doesn't know its own name or parent; the name is the key
// in the parent's children. Nodes are held by shared_ptr, so a file still open in a MemFile
// outlives its removal from the tree.
struct Node {
  Mode mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  SysClock::time_point mtime;
  std::string data;                                        // regular file
  // Ordered by name, which is what gives ReadDir its sorted listing without a sort.
  std::map<std::string, std::shared_ptr<Node>> children;  // directory
  std::string target;                                      // symbolic link

  bool IsDir() const { return S_ISDIR(mode); }
  bool IsLink() const { return S_ISLNK(mode); }

  // The name comes from the caller because the node has none. A directory reports size 0 and a
  // link the length of its target text.
  FileInfo Info(std::string name) const {
    FileInfo info;
    info.name = std::move(name);
    info.mode = mode;
    info.size = S_ISREG(mode) ? data.size() : IsLink() ? target.size() : 0;
    info.mtime = mtime;
    info.uid = uid;
    info.gid = gid;
    return info;
  }
};

using NodePtr = std::shared_ptr<Node>;

// The file-creation mask of the process, read without changing it.
Mode ProcessUmask() {
  // umask(2) can only report the mask by setting a new one, which other threads could notice, so
  // the value is taken from /proc instead.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The mask is printed in octal: for "Umask:\t0022" the text after the colon is "\t0022", and
    // stoul skips the tab and yields 022.
    if (line.rfind("Umask:", 0) == 0) return static_cast<Mode>(std::stoul(line.substr(6), nullptr, 8));
  }
  // Used when the status file can't be opened or has no such line.
  return 022;
}

// State shared by a MemFs and the MemFile handles it opens, each holding a shared_ptr, so a handle
// stays usable after its filesystem object is destroyed. The one mutex guards the nodes as well as
// the handles' offsets and closed flags. The mask is read once, when the tree is built; later
// changes to the process's mask have no effect here.
struct Tree {
  std::mutex mu;
  NodePtr root;
  Mode umask = ProcessUmask();

  // Builds a node that isn't linked in anywhere yet; the caller puts it in a parent's children.
  NodePtr NewNode(Mode type, Mode perm) const {
    auto node = std::make_shared<Node>();
    // With mask 022, a regular file asked for with 0666 gets S_IFREG | 0644. Type bits passed in
    // perm are dropped by 07777.
    node->mode = type | (perm & 07777 & ~umask);
    node->uid = static_cast<uint32_t>(::geteuid());
    node->gid = static_cast<uint32_t>(::getegid());
    node->mtime = SysClock::now();
    return node;
  }
};

// Where a path leads: the directory that holds the final entry, its name and
// the entry itself (none when it does not exist). The root has no parent.
struct Lookup {
  // Null only when the path leads to the root. When node is null, parent is set, so code that
  // creates an entry can use it unchecked after testing node.
  NodePtr parent;
  std::string name;
  NodePtr node;
};

// Empty elements and "." are dropped: "/a//./b/" gives "a", "b". Both the leading and the trailing
// slash are lost, so Resolve has to look at the path itself for them.
std::deque<std::string> SplitPath(std::string_view path) {
  std::deque<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (!elem.empty() && elem != ".") parts.emplace_back(elem);
    i = j + 1;
  }
  return parts;
}

// Resolves `path`; symbolic links are followed on the way and, when
// `follow_last`, at the end. Returns 0 or an errno value.
int Resolve(const Tree& tree, std::string_view path, bool follow_last, Lookup* out) {
  if (path.empty()) return ENOENT;
  // A path ending in a slash, "." or ".." names a directory, so a link in last place must be
  // followed to reach it, whatever the caller asked for.
  const bool wants_dir = path.back() == '/' || Base(path) == "." || Base(path) == "..";
  if (wants_dir) follow_last = true;

  // The directories walked so far, root first. Going up pops this stack, so ".." after a link
  // leads to the parent of the link's target, not to the directory that holds the link. Only
  // directories are pushed, so the top can always be searched.
  std::vector<std::pair<std::string, NodePtr>> stack = {{"/", tree.root}};
  std::deque<std::string> todo = SplitPath(path);
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      // The root entry is never popped: ".." at the root stays there.
      if (stack.size() > 1) stack.pop_back();
      continue;
    }
    const NodePtr& dir = stack.back().second;
    auto it = dir->children.find(name);
    const bool last = todo.empty();
    // A missing last element is a success with a null node, so that callers can create it; a
    // missing element further up is ENOENT.
    if (it == dir->children.end()) {
      if (!last) return ENOENT;
      *out = {dir, name, nullptr};
      return 0;
    }
    NodePtr node = it->second;
    if (node->IsLink() && (!last || follow_last)) {
      // The count runs over the whole resolution, so two links pointing at each other end in ELOOP
      // at the 41st step instead of looping forever.
      if (++links > 40) return ELOOP;
      // An absolute target starts again from the root. A relative one goes on from the directory
      // holding the link, which is still on top because the link was not pushed.
      if (!node->target.empty() && node->target[0] == '/') stack.resize(1);
      std::deque<std::string> target = SplitPath(node->target);
      // The target's elements go before what is left of the path. With /a/l pointing to /x/y,
      // "/a/l/../z" becomes x, y, .., z from the root and ends at /x/z.
      todo.insert(todo.begin(), target.begin(), target.end());
      continue;
    }
    if (last) {
      if (wants_dir && !node->IsDir()) return ENOTDIR;
      *out = {dir, name, node};
      return 0;
    }
    if (!node->IsDir()) return ENOTDIR;
    stack.emplace_back(name, node);
  }
  // The path ended on a directory reached by "..", "." or a link.
  NodePtr parent = stack.size() > 1 ? stack[stack.size() - 2].second : nullptr;
  *out = {parent, stack.back().first, stack.back().second};
  return 0;
}

// An open handle: it works on the node it was opened with, not on the path, so renaming or
// removing the entry doesn't disturb it. Handles on the same node see each other's writes, but
// each has its own offset. Methods take the tree's lock and then test closed_, except Name, which
// reads a fixed string.
class MemFile final : public File {
 public:
  MemFile(std::shared_ptr<Tree> tree, NodePtr node, std::string name, int flags)
      : tree_(std::move(tree)), node_(std::move(node)), name_(std::move(name)), flags_(flags) {}

  const std::string& Name() const override { return name_; }

  core::Result<size_t> Read(char* buffer, size_t size) override {
    std::lock_guard lock(tree_->mu);
    if (closed_) return MakePathError("read", name_, ErrClosed);
    // The access mode is a field, not a set of bits, and O_RDONLY is 0, so it must be masked out
    // and compared.
    if ((flags_ & O_ACCMODE) == O_WRONLY) return MakePathError("read", name_, EBADF);
    if (node_->IsDir()) return MakePathError("read", name_, EISDIR);
    const std::string& data = node_->data;
    // Zero bytes means end of file, also when Seek or a truncation has left the offset past the
    // end.
    if (offset_ >= data.size()) return size_t{0};
    size_t n = std::min<size_t>(size, data.size() - offset_);
    data.copy(buffer, n, offset_);
    offset_ += n;
    return n;
  }

  core::Error Write(std::string_view data) override {
    std::lock_guard lock(tree_->mu);
    if (closed_) return MakePathError("write", name_, ErrClosed);
    if ((flags_ & O_ACCMODE) == O_RDONLY) return MakePathError("write", name_, EBADF);
    std::string& content = node_->data;
    // Done at each write, so an appending handle writes at the current end even after a Seek or a
    // write through another handle.
    if (flags_ & O_APPEND) offset_ = content.size();
    // Fills the gap left by seeking past the end with zero bytes. It also guarantees offset_ <=
    // content.size(), without which the subtraction below would wrap and replace would throw.
    if (offset_ > content.size()) content.resize(offset_, '\0');
    // Overwrites what overlaps and appends the rest: writing "XYZ" at offset 4 of "abcdef"
    // replaces min(3, 2) = 2 bytes and gives "abcdXYZ".
    content.replace(offset_, std::min(data.size(), content.size() - offset_), data);
    offset_ += data.size();
    node_->mtime = SysClock::now();
    return {};
  }

  core::Result<FileInfo> Stat() override {
    std::lock_guard lock(tree_->mu);
    if (closed_) return MakePathError("stat", name_, ErrClosed);
    return node_->Info(Base(name_));
  }

  core::Error Sync() override {
    std::lock_guard lock(tree_->mu);
    if (closed_) return MakePathError("sync", name_, ErrClosed);
    return {};
  }

  core::Error Truncate(uint64_t size) override {
    std::lock_guard lock(tree_->mu);
    if (closed_) return MakePathError("truncate", name_, ErrClosed);
    if ((flags_ & O_ACCMODE) == O_RDONLY || node_->IsDir()) {
      return MakePathError("truncate", name_, EINVAL);
    }
    // Growing pads with zero bytes. The offset stays where it was, as with ftruncate.
    node_->data.resize(size, '\0');
    node_->mtime = SysClock::now();
    return {};
  }

  core::Result<int64_t> Seek(int64_t offset, int whence) override {
    std::lock_guard lock(tree_->mu);
    if (closed_) return MakePathError("seek", name_, ErrClosed);
    int64_t base = 0;
    switch (whence) {
      case SEEK_SET: break;
      case SEEK_CUR: base = static_cast<int64_t>(offset_); break;
      case SEEK_END: base = static_cast<int64_t>(node_->data.size()); break;
      default: return MakePathError("seek", name_, EINVAL);
    }
    // Only a position before the start is refused. With 10 bytes of data, SEEK_END and -3 give 7,
    // while +5 gives 15, and the file grows only if something is then written there.
    if (base + offset < 0) return MakePathError("seek", name_, EINVAL);
    offset_ = static_cast<uint64_t>(base + offset);
    return static_cast<int64_t>(offset_);
  }

  core::Error Close() override {
    std::lock_guard lock(tree_->mu);
    if (closed_) return MakePathError("close", name_, ErrClosed);
    // Only marks the handle; the node is released when the MemFile is destroyed.
    closed_ = true;
    return {};
  }

 private:
  std::shared_ptr<Tree> tree_;
  NodePtr node_;
  std::string name_;
  int flags_;
  uint64_t offset_ = 0;
  bool closed_ = false;
};

// True when `inner` is `outer` or lies below it.
bool Contains(const NodePtr& outer, const Node* inner) {
  if (outer.get() == inner) return true;
  for (const auto& [name, child] : outer->children) {
    if (child->IsDir() && Contains(child, inner)) return true;
  }
  return false;
}

// The mutex is not recursive, so a method that holds it must not call another that locks. Existing
// and Unlink expect the lock to be held, while StatOp and ChownOp take it themselves. MkdirAll
// does not lock, since it hands this object on to a helper that works through the Fs interface.
class MemFs final : public Fs {
 public:
  MemFs() : tree_(std::make_shared<Tree>()) { tree_->root = tree_->NewNode(S_IFDIR, 0755); }

  core::Result<FilePtr> OpenFile(const std::string& path, int flags, Mode perm) override {
    std::lock_guard lock(tree_->mu);
    const bool create = flags & O_CREAT;
    const bool exclusive = create && (flags & O_EXCL);
    const bool writes = (flags & O_ACCMODE) != O_RDONLY;
    Lookup at;
    // With O_CREAT and O_EXCL a link in last place counts as an existing entry, even a dangling
    // one, so it must not be followed.
    bool follow = !exclusive && !(flags & O_NOFOLLOW);
    if (int err = Resolve(*tree_, path, follow, &at)) return MakePathError("open", path, err);
    NodePtr node = at.node;
    if (!node) {
      if (!create) return MakePathError("open", path, ENOENT);
      // A regular file can't be created under a name with a trailing slash. Resolve has already
      // refused the empty path, so back() has a character to read.
      if (path.back() == '/') return MakePathError("open", path, EISDIR);
      node = tree_->NewNode(S_IFREG, perm);
      at.parent->children[at.name] = node;
      at.parent->mtime = node->mtime;
    } else {
      if (exclusive) return MakePathError("open", path, EEXIST);
      // Reached only with O_NOFOLLOW: otherwise the link was followed, or the exclusive case has
      // returned above.
      if (node->IsLink()) return MakePathError("open", path, ELOOP);
      if (node->IsDir() && (writes || (flags & O_TRUNC))) return MakePathError("open", path, EISDIR);
      if ((flags & O_DIRECTORY) && !node->IsDir()) return MakePathError("open", path, ENOTDIR);
      // Truncation needs write access; a regular file opened with O_RDONLY | O_TRUNC keeps its
      // data.
      if ((flags & O_TRUNC) && writes) {
        node->data.clear();
        node->mtime = SysClock::now();
      }
    }
    return FilePtr(std::make_unique<MemFile>(tree_, node, path, flags));
  }

  core::Result<FileInfo> Stat(const std::string& path) override { return StatOp("stat", path, true); }
  core::Result<FileInfo> Lstat(const std::string& path) override { return StatOp("lstat", path, false); }

  core::Result<std::vector<FileInfo>> ReadDir(const std::string& path) override {
    std::lock_guard lock(tree_->mu);
    auto node = Existing("open", path, true);
    if (!node.ok()) return node.error();
    if (!(*node)->IsDir()) return MakePathError("readdirent", path, ENOTDIR);
    std::vector<FileInfo> entries;
    // Links are listed as links, with their own mode and size.
    for (const auto& [name, child] : (*node)->children) entries.push_back(child->Info(name));
    return entries;
  }

  core::Error Mkdir(const std::string& path, Mode perm) override {
    std::lock_guard lock(tree_->mu);
    Lookup at;
    if (int err = Resolve(*tree_, path, false, &at)) return MakePathError("mkdir", path, err);
    // Must come before at.parent is used: for the root the parent is null, but the node exists, so
    // this returns first.
    if (at.node) return MakePathError("mkdir", path, EEXIST);
    NodePtr dir = tree_->NewNode(S_IFDIR, perm);
    at.parent->children[at.name] = dir;
    at.parent->mtime = dir->mtime;
    return {};
  }

  core::Error MkdirAll(const std::string& path, Mode perm) override { return MkdirAllOn(*this, path, perm); }

  core::Error Remove(const std::string& path) override {
    std::lock_guard lock(tree_->mu);
    Lookup at;
    if (int err = Resolve(*tree_, path, false, &at)) return MakePathError("remove", path, err);
    if (!at.node) return MakePathError("remove", path, ENOENT);
    // The root itself can't be removed, however the path spells it.
    if (!at.parent) return MakePathError("remove", path, EBUSY);
    if (at.node->IsDir() && !at.node->children.empty()) {
      return MakePathError("remove", path, ENOTEMPTY);
    }
    Unlink(at);
    return {};
  }

  core::Error RemoveAll(const std::string& path) override {
    if (path.empty()) return {};
    std::lock_guard lock(tree_->mu);
    Lookup at;
    if (int err = Resolve(*tree_, path, false, &at)) {
      // A missing directory on the way means there is nothing to remove, which counts as success.
      if (err == ENOENT) return {};
      return MakePathError("unlinkat", path, err);
    }
    if (!at.node) return {};
    if (!at.parent) return MakePathError("unlinkat", path, EBUSY);
    // Erasing the one entry drops the whole subtree, since parents own their children through
    // shared_ptr; nodes held by open handles live on.
    Unlink(at);
    return {};
  }

  core::Error Rename(const std::string& from, const std::string& to) override {
    std::lock_guard lock(tree_->mu);
    const std::string both = from + " " + to;
    Lookup src, dst;
    if (int err = Resolve(*tree_, from, false, &src)) return MakePathError("rename", both, err);
    if (!src.node) return MakePathError("rename", both, ENOENT);
    if (int err = Resolve(*tree_, to, false, &dst)) return MakePathError("rename", both, err);
    if (!src.parent || !dst.parent) return MakePathError("rename", both, EBUSY);
    // Both names lead to the same entry, so nothing is to be done. Without this, renaming a
    // non-empty directory to itself would fail below with ENOTEMPTY.
    if (src.node == dst.node) return {};
    // Moving /a to /a/b/c would hang a below its own child b: the subtree would be cut off from
    // the root and its shared_ptr cycle never freed.
    if (src.node->IsDir() && Contains(src.node, dst.parent.get())) {
      return MakePathError("rename", both, EINVAL);
    }
    if (dst.node) {
      if (src.node->IsDir() && !dst.node->IsDir()) return MakePathError("rename", both, ENOTDIR);
      if (!src.node->IsDir() && dst.node->IsDir()) return MakePathError("rename", both, EISDIR);
      if (dst.node->IsDir() && !dst.node->children.empty()) {
        return MakePathError("rename", both, ENOTEMPTY);
      }
    }
    NodePtr node = src.node;
    // The checks are all done by now, so a refused rename leaves the tree untouched. The moved
    // node keeps its own mtime; only the two parents change.
    Unlink(src);
    // Assigning over an existing entry releases the replaced file or empty directory.
    dst.parent->children[dst.name] = node;
    dst.parent->mtime = SysClock::now();
    return {};
  }

  // The type bits must survive, since they tell what kind of node this is: 0100644 with perm 0600
  // becomes 0100600. The creation mask is not applied.
  core::Error Chmod(const std::string& path, Mode perm) override {
    std::lock_guard lock(tree_->mu);
    auto node = Existing("chmod", path, true);
    if (!node.ok()) return node.error();
    (*node)->mode = ((*node)->mode & S_IFMT) | (perm & 07777);
    return {};
  }

  core::Error Chown(const std::string& path, uint32_t uid, uint32_t gid) override {
    return ChownOp("chown", path, uid, gid, true);
  }

  core::Error Lchown(const std::string& path, uint32_t uid, uint32_t gid) override {
    return ChownOp("lchown", path, uid, gid, false);
  }

  core::Error Symlink(const std::string& target, const std::string& link) override {
    std::lock_guard lock(tree_->mu);
    const std::string both = target + " " + link;
    Lookup at;
    if (int err = Resolve(*tree_, link, false, &at)) return MakePathError("symlink", both, err);
    if (at.node) return MakePathError("symlink", both, EEXIST);
    NodePtr node = tree_->NewNode(S_IFLNK, 0777);
    node->mode = S_IFLNK | 0777;  // links are not subject to the mask
    // Stored as given and not checked; it is interpreted at each lookup, so it may be relative or
    // point to nothing yet.
    node->target = target;
    at.parent->children[at.name] = node;
    at.parent->mtime = node->mtime;
    return {};
  }

  core::Result<std::string> Readlink(const std::string& path) override {
    std::lock_guard lock(tree_->mu);
    auto node = Existing("readlink", path, false);
    if (!node.ok()) return node.error();
    if (!(*node)->IsLink()) return MakePathError("readlink", path, EINVAL);
    return (*node)->target;
  }

  // Nothing to flush, but a missing path or a non-directory still fails, under the "open"
  // operation as in OsFs.
  core::Error SyncDir(const std::string& path) override {
    std::lock_guard lock(tree_->mu);
    auto node = Existing("open", path, true);
    if (!node.ok()) return node.error();
    if (!(*node)->IsDir()) return MakePathError("open", path, ENOTDIR);
    return {};
  }

  bool IsOs() const override { return false; }

 private:
  // The entry at `path`, which must exist. Called with the lock held.
  core::Result<NodePtr> Existing(const char* op, const std::string& path, bool follow) {
    Lookup at;
    if (int err = Resolve(*tree_, path, follow, &at)) return MakePathError(op, path, err);
    // Resolve treats a missing last entry as success; for these callers it is an error.
    if (!at.node) return MakePathError(op, path, ENOENT);
    return at.node;
  }

  core::Result<FileInfo> StatOp(const char* op, const std::string& path, bool follow) {
    std::lock_guard lock(tree_->mu);
    auto node = Existing(op, path, follow);
    if (!node.ok()) return node.error();
    // The name is taken from the path asked for, so a followed link reports its own name with the
    // target's attributes.
    return (*node)->Info(Base(path));
  }

  core::Error ChownOp(const char* op, const std::string& path, uint32_t uid, uint32_t gid, bool follow) {
    std::lock_guard lock(tree_->mu);
    auto node = Existing(op, path, follow);
    if (!node.ok()) return node.error();
    // As chown(2): -1 keeps the current value.
    if (uid != static_cast<uint32_t>(-1)) (*node)->uid = uid;
    if (gid != static_cast<uint32_t>(-1)) (*node)->gid = gid;
    return {};
  }

  // Removes the name only. The lock must be held and at.parent must not be null, which callers
  // check first.
  static void Unlink(const Lookup& at) {
    at.parent->children.erase(at.name);
    at.parent->mtime = SysClock::now();
  }

  std::shared_ptr<Tree> tree_;
};

}  // namespace

// Each call gives a separate tree holding only a root directory.
std::unique_ptr<Fs> NewMemFs() { return std::make_unique<MemFs>(); }

}  // namespace traskel::base::fs
