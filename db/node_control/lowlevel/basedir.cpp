// Moving a node's base directory (with every setting that points inside it)
// and the node's NUMA binding file.
#include <regex>

#include "base/core/errors.h"
#include "base/core/textcompat.h"
#include "base/fs/file_helpers.h"
#include "base/io/api.h"
#include "db/node_control/lowlevel/numa_error.h"
#include "db/node_control/lowlevel/stream_query.h"
#include "db/node_control/system/node_files.h"
#include "db/node_control/system/tree_move.h"

namespace traskel::db::node_control::lowlevel {

namespace cnf = dravik::cnf;
namespace fs = base::fs;

namespace {

// Splits a cleaned path at its slashes and drops empty and "." elements: "/data/node1" gives data
// and node1, while "/" and "." give an empty list.
std::vector<std::string> Elements(const std::string& cleaned) {
  std::vector<std::string> out;
  size_t start = cleaned[0] == '/' ? 1 : 0;
  while (start < cleaned.size()) {
    size_t end = cleaned.find('/', start);
    if (end == std::string::npos) end = cleaned.size();
    std::string e = cleaned.substr(start, end - start);
    if (!e.empty() && e != ".") out.push_back(e);
    start = end + 1;
  }
  return out;
}

// The lexical relative path from `base` to `target`, as filepath.Rel forms it.
base::core::Result<std::string> Rel(const std::string& base, const std::string& target) {
  // Cleaned first, so that doubled or trailing slashes do not change the result.
  std::string b = fs::Clean(base), t = fs::Clean(target);
  bool babs = b[0] == '/', tabs = t[0] == '/';
  if (babs != tabs) return base::core::Errorf("Rel: can't make {} relative to {}", target, base);
  std::vector<std::string> be = Elements(b), te = Elements(t);
  size_t i = 0;
  while (i < be.size() && i < te.size() && be[i] == te[i]) ++i;
  // A ".." left in the base stands for a directory whose name the text does not tell, so there is
  // no way back out of it: from "../x" to "a" is an error.
  for (size_t j = i; j < be.size(); ++j) {
    if (be[j] == "..") return base::core::Errorf("Rel: can't make {} relative to {}", target, base);
  }
  std::string rel;
  // One ".." for each base element past the common part, then the rest of the target: from
  // /data/node1 to /data/node10/x gives ../node10/x.
  for (size_t j = i; j < be.size(); ++j) rel += rel.empty() ? ".." : "/..";
  for (size_t j = i; j < te.size(); ++j) rel += (rel.empty() ? "" : "/") + te[j];
  return rel.empty() ? std::string(".") : rel;
}

// Both the write and the matching check take their text from here, so the two agree byte for byte.
// The order of the nodes is kept: {0, 1} gives "--cpunodebind=0,1 --membind=0,1", and {1, 0} a
// different text.
std::string NumaContents(const std::vector<int64_t>& nodes) {
  std::string list;
  for (size_t i = 0; i < nodes.size(); ++i) list += (i ? "," : "") + std::to_string(nodes[i]);
  return "--cpunodebind=" + list + " --membind=" + list;
}

// The file lies in the data directory that the node's config names, so a config that cannot be
// read fails the NUMA commands before they touch a file.
base::core::Result<std::string> NumaFile(ConnectableDaemon& node) {
  auto conf = node.Config();
  if (!conf.ok()) return conf.error();
  return fs::Join(conf->GetManaged(cnf::DataDir), "numactl.cnf");
}

// Only options that bind to NUMA nodes or CPUs: the file belongs to the
// database user, and numactl runs as root with its words.
bool IsBindingOption(const std::string& word) {
  static const std::regex list(
      R"(--(cpunodebind|membind|physcpubind|interleave)=\d+(-\d+)?(,\d+(-\d+)?)*|--preferred=\d+|--localalloc)");
  // The whole word must match: --physcpubind=0-3,5 passes, but --membind=file:/etc/shadow and a
  // bare command path do not.
  return std::regex_match(word, list);
}

}  // namespace

// An empty targetPath keeps the parent and an empty newName keeps the last element, so both empty
// give the old path. Cleaning first drops a trailing slash: /data/node1/ with the target
// /mnt/disk2 becomes /mnt/disk2/node1.
std::string Commands::GetNewBasedirPath(const std::string& basedir, const std::string& newName,
                                        const std::string& targetPath) {
  std::string cleaned = fs::Clean(basedir);
  std::string parent = targetPath.empty() ? fs::Dir(cleaned) : targetPath;
  std::string last = newName.empty() ? fs::Base(cleaned) : newName;
  return fs::Clean(fs::Join(parent, last));
}

base::core::Result<std::string> Commands::GetRelativePathForNestedFile(const std::string& basedir,
                                                                       const std::string& path) {
  auto rel = Rel(basedir, path);
  if (!rel.ok()) return rel.error();
  // For a nested path the relative form is the tail of the path itself, as data/sub in
  // /data/node1/data/sub. One that climbs out begins with "..": /data/node10/x against /data/node1
  // gives ../node10/x, which the path does not contain.
  if (path.find(*rel) == std::string::npos)
    return base::core::MakeError("nested directory is outside of the base directory");
  return rel;
}

// Works in two halves. The checks, the search for settings to change and the clearing of the
// target come while the node may still run; then it is stopped, its tree moved, the new config
// path recorded, the settings rewritten and the node started.
base::core::Error Commands::UpdateNodeBasedir(Env& env, ConnectableDaemon& node, const std::string& newName,
                                              const std::string& targetPath, bool disableAutoRestart,
                                              bool force) const {
  // Asked first, because the store is written only after the directory has moved, when a refusal
  // would come too late.
  if (base::core::Error err = env.State->WriteDryRun()) {
    return base::core::Wrap(err, "user does not have permission to update the node base directory via dravikctl");
  }
  auto conf = node.Config();
  if (!conf.ok()) return base::core::Wrap(conf.error(), "failed to get config of the node");
  std::string oldConfigPath = node.GetConfigPath();
  std::string cleaned = fs::Clean(oldConfigPath);
  std::string oldBase = fs::Dir(cleaned), fileName = fs::Base(cleaned);
  std::string newBase = GetNewBasedirPath(oldBase, newName, targetPath);
  // An unchanged path is a success with nothing done. It has to be caught before the ancestor
  // check below, which would refuse it.
  if (fs::Clean(oldBase) == newBase) return {};
  // The target is cleared when it exists (with --force) and then holds the
  // node: it must be a directory of its own, never the root, one that holds
  // the node or one inside it.
  if (!newName.empty() && (newName == "." || newName == ".." || newName.find('/') != std::string::npos)) {
    return base::core::Errorf("the new base directory name {} must be a single path element",
                              base::core::Quote(newName));
  }
  // With the node in /data/node1, clearing /data would delete the node itself, and /data/node1/x
  // would mean moving the directory into itself.
  if (newBase.empty() || newBase[0] != '/' || newBase == "/" || system::IsSameOrAncestor(newBase, oldBase) ||
      system::IsSameOrAncestor(oldBase, newBase)) {
    return base::core::Errorf(
        "the new base directory {} must be an absolute path outside the current base directory {} "
        "that does not hold it",
        newBase, oldBase);
  }

  // Managed and unmanaged settings go into one map by name, since either kind can hold a path
  // inside the base directory.
  std::map<std::string, std::string> values;
  for (const cnf::Key& key : cnf::ManagedKeyTable()) values[std::string(key.Name)] = conf->GetManaged(key);
  for (const std::string& name : conf->UnmanagedKeys()) values[name] = conf->GetUnmanaged(name);
  std::map<std::string, std::string> moved;
  for (const auto& [key, value] : values) {
    // An error here only means that the value is no path inside the base, such as a port number or
    // /var/log/x; that setting is left as it is.
    auto rel = GetRelativePathForNestedFile(oldBase, value);
    if (rel.ok()) moved[key] = fs::Join(newBase, *rel);
  }

  // Lstat looks at the entry itself, so a link at the target counts as existing even when it
  // points nowhere.
  auto info = env.Fs->Lstat(newBase);
  if (!info.ok() && !fs::IsNotExist(info.error())) return info.error();
  if (info.ok()) {
    std::string first = newBase + " already exists on the host. ";
    if (!force)
      return base::core::MakeError(
          first + "To overwrite the directory contents and continue, re-run the command with --force flag");
    if (env.Io) env.Io->Logf("{}Overwriting the directory contents", first);
    if (base::core::Error err = env.Fs->RemoveAll(newBase))
      return base::core::Wrap(err, "failed to clean up target directory");
  }
  // The node must not use its files while they move. The refusals above return before this point
  // and so leave a running node running.
  if (base::core::Error err = node.Stop(env.BackgroundCtx)) return base::core::Wrap(err, "failed to stop node");
  // A plain rename fails between two file systems, so real directories go through MoveTree; any
  // other Fs moves the tree with its own Rename.
  base::core::Error moveErr = env.Fs->IsOs() ? system::MoveTree(oldBase, newBase) : env.Fs->Rename(oldBase, newBase);
  if (moveErr) return base::core::Wrap(moveErr, "failed to move the directory contents");

  std::string newConfigPath = fs::Join(newBase, fileName);
  if (base::core::Error err =
          env.State->Transaction([&](system::NodeList nodes) -> base::core::Result<system::NodeList> {
            for (auto& n : nodes) {
              // Found by the old path and not by pointer, as the store may hold another object for
              // the same node.
              if (n->GetConfigPath() == oldConfigPath) {
                n->SetConfigPath(newConfigPath);
                break;
              }
            }
            return nodes;
          })) {
    return err;
  }
  // The record given and the store's are one node; keep them in step when
  // they are two objects.
  node.SetConfigPath(newConfigPath);
  // Has to follow the move and the path change, because the config file now lies in the new
  // directory.
  if (base::core::Error err = SetManyInConfig(env.BackgroundCtx, env, node, moved)) {
    return base::core::Wrap(err, "failed to update node config");
  }
  return node.Start(env.BackgroundCtx, disableAutoRestart);
}

base::core::Error Commands::UpdateNumaAssignment(Env& env, ConnectableDaemon& node,
                                                 const NumaAssignment& assignment) const {
  auto path = NumaFile(node);
  if (!path.ok()) return path.error();
  // No assignment and an empty list both remove the file. When there is none, the error of the
  // removal goes to the caller.
  if (assignment && !assignment->empty()) {
    return system::AtomicWriteForUser(*env.Fs, *path, NumaContents(*assignment), 0644, env.UserPtr());
  }
  return env.Fs->Remove(*path);
}

base::core::Result<bool> Commands::CheckIfNumaAssignmentMatches(Env& env, ConnectableDaemon& node,
                                                                const NumaAssignment& assignment) const {
  auto path = NumaFile(node);
  if (!path.ok()) return path.error();
  auto info = env.Fs->Stat(*path);
  if (!info.ok() && !fs::IsNotExist(info.error())) return info.error();
  bool exists = info.ok();
  // No assignment matches only a missing file; a given one needs a file with exactly its text, so
  // 0,1 does not match 1,0.
  if (!assignment) return !exists;
  if (!exists) return false;
  auto bytes = fs::ReadFile(*env.Fs, *path);
  if (!bytes.ok()) return bytes.error();
  return *bytes == NumaContents(*assignment);
}

base::core::Error Commands::HasValidNumaAssigment(Env& env, ConnectableDaemon& node,
                                                  const base::proc::Commander& exec) const {
  auto path = NumaFile(node);
  if (!path.ok()) return path.error();
  auto info = env.Fs->Stat(*path);
  if (!info.ok() && !fs::IsNotExist(info.error())) return info.error();
  if (!info.ok()) return {};
  auto bytes = fs::ReadFile(*env.Fs, *path);
  if (!bytes.ok()) return bytes.error();
  std::string text = *bytes;
  size_t b = text.find_first_not_of(" \t\r\n\f\v"), e = text.find_last_not_of(" \t\r\n\f\v");
  // A blank file is valid like a missing one, and numactl is not run for either.
  if (b == std::string::npos) return {};
  text = text.substr(b, e - b + 1);
  std::vector<std::string> args;
  // Splits at single spaces, so two in a row give an empty word, which the check below refuses.
  for (size_t start = 0;;) {
    size_t sp = text.find(' ', start);
    args.push_back(text.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  // Every word is checked before numactl starts, because it would run a word that is not an option
  // as a command.
  for (const std::string& word : args) {
    if (!IsBindingOption(word)) return base::core::Make<lowlevel::InvalidNumaArgumentsError>();
  }
  // With --show numactl prints the resulting policy instead of starting a program, so the options
  // are tried on this host without launching the server.
  args.push_back("--show");
  if (exec(env.BackgroundCtx, "numactl", args)->Run().err)
    return base::core::Make<lowlevel::InvalidNumaArgumentsError>();
  return {};
}

}  // namespace traskel::db::node_control::lowlevel
