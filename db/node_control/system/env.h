// What node operations on a host work with: the node-control environment
// and the node state store, which keeps the host's node list in the node
// metadata file.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/fs/fs.h"
#include "base/fs/userinfo.h"
#include "base/proc/cmd.h"
#include "db/dravikctl/config/config.h"

namespace traskel::base::io {
class API;
}

namespace traskel::db::node_control::system {

class ConnectableDaemon;

// Marks a node operation that has not finished; empty when none is under way.
using TransactionMarker = std::string;
inline const TransactionMarker kCreating = "Creating";
inline const TransactionMarker kDeleting = "Deleting";

using NodeList = std::vector<std::shared_ptr<ConnectableDaemon>>;
using NodeListChange = std::function<base::core::Result<NodeList>(NodeList)>;

// The host's node list. A transaction reads the list, applies the change and
// saves the result as one step; an error of the change saves nothing.
class NodeState {
 public:
  virtual ~NodeState() = default;
  // The registered nodes.
  virtual base::core::Result<NodeList> Read() = 0;
  // The nodes that carry a transaction marker.
  virtual base::core::Result<NodeList> ReadPending() = 0;
  virtual base::core::Error Transaction(const NodeListChange& change) = 0;
  // The same over the nodes that carry a marker.
  virtual base::core::Error TransactionPending(const NodeListChange& change) = 0;
  // Fails exactly when a save would fail for want of permission.
  virtual base::core::Error WriteDryRun() = 0;
};

struct Env {
  dravikctl::config::Paths Paths;
  base::io::API* Io = nullptr;
  base::fs::Fs* Fs = nullptr;
  NodeState* State = nullptr;
  base::proc::Commander Exec;
  // The user that owns node files and runs node processes.
  std::optional<base::fs::UserInfo> User;
  int Parallelism = 1;
  bool StderrLogging = false;
  base::core::ContextPtr BackgroundCtx = base::core::Context::Background();

  const base::fs::UserInfo* UserPtr() const { return User ? &*User : nullptr; }
};

}  // namespace traskel::db::node_control::system
