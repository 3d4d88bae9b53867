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

namespace io {
class API;
}

namespace dravikctl::system {

class ConnectableDaemon;

// Marks a node operation that has not finished; empty when none is under way.
using TransactionMarker = std::string;
inline const TransactionMarker kCreating = "Creating";
inline const TransactionMarker kDeleting = "Deleting";

using NodeList = std::vector<std::shared_ptr<ConnectableDaemon>>;
using NodeListChange = std::function<util::Result<NodeList>(NodeList)>;

// The host's node list. A transaction reads the list, applies the change and
// saves the result as one step; an error of the change saves nothing.
class NodeState {
 public:
  virtual ~NodeState() = default;
  // The registered nodes.
  virtual util::Result<NodeList> Read() = 0;
  // The nodes that carry a transaction marker.
  virtual util::Result<NodeList> ReadPending() = 0;
  virtual util::Error Transaction(const NodeListChange& change) = 0;
  // The same over the nodes that carry a marker.
  virtual util::Error TransactionPending(const NodeListChange& change) = 0;
  // Fails exactly when a save would fail for want of permission.
  virtual util::Error WriteDryRun() = 0;
};

struct Env {
  config::Paths Paths;
  io::API* Io = nullptr;
  util::fs::Fs* Fs = nullptr;
  NodeState* State = nullptr;
  commander::Commander Exec;
  // The user that owns node files and runs node processes.
  std::optional<util::UserInfo> User;
  int Parallelism = 1;
  bool StderrLogging = false;
  util::ContextPtr BackgroundCtx = util::Context::Background();

  const util::UserInfo* UserPtr() const { return User ? &*User : nullptr; }
};

}  // namespace dravikctl::system
