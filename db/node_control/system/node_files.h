// A node's files on its host: its directories (handed to the database
// user), its role file and .cnf, the collision of two nodes' settings, and
// the removal of a node's files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/fs/fs.h"
#include "base/fs/userinfo.h"
#include "db/dravik/cnf/cnf.h"

namespace traskel::db::node_control::system {

// Managed keys that name a node directory inside its base directory.
std::vector<dravik::cnf::Key> NodeDirectoryKeys();

// The base directory and every node directory, made (mode 0750) and handed
// to `user` where missing. `made`, when given, receives the directories this
// call created, outermost first.
base::core::Error CreateNodeDirectories(base::fs::Fs& fs, const dravik::cnf::Config& node,
                                        const base::fs::UserInfo* user, std::vector<std::string>* made = nullptr);
// DATADIR/dravik_role with "UNKNOWN", owned by `user`.
base::core::Error WriteNodeRoleFile(base::fs::Fs& fs, const dravik::cnf::Config& node, const base::fs::UserInfo* user);
// The .cnf (with the managed-file header), owned by `user`.
base::core::Error WriteDravikCnf(base::fs::Fs& fs, const dravik::cnf::Config& node, const base::fs::UserInfo* user);

// "colliding config path: <path>" or "colliding <key>: <value>" when the two
// nodes share a .cnf path or the value of a key that must be unique.
base::core::Error NodeCollides(const dravik::cnf::Config& existing, const dravik::cnf::Config& toCreate);

// Removes the node's directories, its .cnf and its base directory when that
// is an emptied UUID-named directory under `defaultInstallDir`. Never
// removes "/", a relative path, the default install directory, the base
// directory or one of its ancestors, nor a directory that one of `others`
// (the host's other registered nodes) names or holds. Links are removed,
// never followed.
base::core::Error DeleteNodeDirectories(base::fs::Fs& fs, const std::string& defaultInstallDir,
                                        const dravik::cnf::Config& conf,
                                        const std::vector<const dravik::cnf::Config*>& others = {});

// Whether `text` is a UUID in text form (optionally in braces or after
// "urn:uuid:"), version 0 to 5.
bool IsUUID(std::string_view text);

// Replaces `path` with `data` through an exclusive temporary file in the same
// directory, flushed and renamed over it. The temporary file gets `mode` and
// the owner `uid`:`gid` through its open descriptor, before any data, so no
// link planted at either name is ever followed. On a filesystem without
// descriptors the owner is left alone.
base::core::Error AtomicWriteOwned(base::fs::Fs& fs, const std::string& path, std::string_view data,
                                   base::fs::Mode mode, int64_t uid, int64_t gid);
// The same, handing the file to `user` (as Chown would: only when the user's
// ID differs from the process's) or keeping the process's owner.
base::core::Error AtomicWriteForUser(base::fs::Fs& fs, const std::string& path, std::string_view data,
                                     base::fs::Mode mode, const base::fs::UserInfo* user);

// Whether `dir` is `path` or one of its ancestors (both cleaned, absolute).
bool IsSameOrAncestor(std::string_view dir, std::string_view path);

}  // namespace traskel::db::node_control::system
