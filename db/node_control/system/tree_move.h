// Moving a node's directory tree, also to another filesystem.
#pragma once

#include <string>

#include "base/core/result.h"

namespace traskel::db::node_control::system {

// Copies the tree at `source` to `destination` (which must not exist)
// exactly: owners, modes, access and modification times, symbolic links as
// links, hard links as links, FIFOs and devices; nothing is followed. The
// copy stays private to this process (mode 0700 directories) until its
// contents are in place. On failure the partial copy is removed.
base::core::Error CopyTreeExact(const std::string& source, const std::string& destination);

// Renames `source` to `destination`; across filesystems, copies the tree
// exactly and then removes the source. A failed copy leaves the source as
// it was and no destination.
base::core::Error MoveTree(const std::string& source, const std::string& destination);

}  // namespace traskel::db::node_control::system
