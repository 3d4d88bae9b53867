// Creating, deleting, registering, unregistering, starting and stopping the
// nodes of this host, with transaction markers in the node state store so
// that an interrupted create or delete can be finished later.
#include <algorithm>

#include "base/core/textcompat.h"
#include "base/fs/file_helpers.h"
#include "base/io/api.h"
#include "db/dravik/errors.h"
#include "db/node_control/lowlevel/stream_query.h"
#include "db/node_control/system/node_files.h"
#include "db/node_control/system/process.h"

namespace traskel::db::node_control::lowlevel {

namespace cnf = dravik::cnf;
namespace fs = base::fs;
using system::LocalNode;
using system::NodeList;

namespace {

base::core::Error NotFound(const std::string& cnfPath) {
  return base::core::Errorf("Node with config path {} not found", cnfPath);
}

std::shared_ptr<LocalNode> NewLocalNode(Env& env, const cnf::Config& conf, int port, const std::string& password,
                                        const system::TransactionMarker& marker) {
  system::LocalNodeOptions o;
  o.Endpoint.Host = conf.GetManaged(cnf::BindAddress);
  o.Endpoint.Port = port;
  o.Endpoint.User = "root";
  o.Endpoint.Password = password;
  o.Logger = env.Io;
  o.Exec = env.Exec;
  o.Fs = env.Fs;
  if (env.User) o.User = *env.User;
  o.ConfigPath = conf.ConfigPath();
  o.BinaryPath = fs::Join(env.Paths.RootPath, "dravikd");
  o.StderrLogging = env.StderrLogging;
  o.Marker = marker;
  return std::make_shared<LocalNode>(o);
}

// Takes the entry out of the store and leaves files alone. It uses TransactionPending because its
// callers, a failed create and the garbage collection, deal with entries that still carry a
// marker.
base::core::Error RemoveEntry(Env& env, const std::string& cnfPath) {
  return env.State->TransactionPending([&](NodeList nodes) -> base::core::Result<NodeList> {
    auto it = std::find_if(nodes.begin(), nodes.end(), [&](auto& n) { return n->GetConfigPath() == cnfPath; });
    if (it == nodes.end()) return NotFound(cnfPath);
    nodes.erase(it);
    return nodes;
  });
}

// The configurations of the host's other registered nodes, whose files a
// removal must leave alone. Nodes whose .cnf cannot be read name nothing.
std::vector<cnf::ConfigFile> OtherConfigs(Env& env, const std::string& cnfPath) {
  std::vector<cnf::ConfigFile> out;
  auto nodes = env.State->Read();
  if (!nodes.ok()) return out;
  for (auto& n : *nodes) {
    // The node being removed is left out, or its own files would count as in use by another node.
    if (n->GetConfigPath() == cnfPath) continue;
    if (auto conf = n->Config(); conf.ok()) out.push_back(std::move(*conf));
  }
  return out;
}

base::core::Error DeleteFiles(Env& env, const cnf::Config& conf) {
  std::vector<cnf::ConfigFile> others = OtherConfigs(env, conf.ConfigPath());
  std::vector<const cnf::Config*> ptrs;
  // The pointers refer to elements of others, which must not grow or go away until the deletion is
  // done.
  for (auto& o : others) ptrs.push_back(&o);
  return system::DeleteNodeDirectories(*env.Fs, env.Paths.DefaultInstallDir, conf, ptrs);
}

}  // namespace

// Saves the entry with a marker, makes the directories and files, asks for the version, and clears
// the marker last. The port is parsed before all this, so a bad one leaves nothing behind.
// Collisions are not looked for here; callers run CheckNodeCollision first.
base::core::Result<std::string> Commands::CreateNode(const base::core::ContextPtr& ctx, Env& env,
                                                     const cnf::ConfigFile& conf) const {
  auto port = base::core::Atoi(conf.GetManaged(cnf::Port));
  if (!port.ok()) return port.error();
  auto node = NewLocalNode(env, conf, static_cast<int>(*port), "", system::kCreating);
  // The entry is saved before the first directory is made. If the program ends in between, the
  // marked entry is what lets CollectGarbage find and remove the remains.
  if (base::core::Error err = env.State->Transaction([&](NodeList nodes) -> base::core::Result<NodeList> {
        nodes.push_back(node);
        return nodes;
      })) {
    return err;
  }

  // What this call makes, so that a failure takes away that and no more:
  // the directories it created, and the files it wrote where none were.
  std::vector<std::string> made;
  std::string roleFile = fs::Join(conf.GetManaged(cnf::DataDir), "dravik_role");
  // Both tests must run before anything is made; afterwards it could not be told whether a file
  // was there already.
  bool roleExisted = env.Fs->Lstat(roleFile).ok();
  bool cnfExisted = env.Fs->Lstat(conf.ConfigPath()).ok();
  // From here on each step runs only if the ones before it succeeded, and the first error is kept
  // for the clean-up.
  base::core::Error failed = system::CreateNodeDirectories(*env.Fs, conf, env.UserPtr(), &made);
  if (!failed) failed = system::WriteNodeRoleFile(*env.Fs, conf, env.UserPtr());
  if (!failed) failed = system::WriteDravikCnf(*env.Fs, conf, env.UserPtr());
  if (!failed) {
    failed = base::fs::BestEffortParallelCopy(*env.Fs, fs::Join(env.Paths.RootPath, "plancache"),
                                              conf.GetManaged(cnf::PlancacheDir), env.UserPtr(), env.Parallelism);
  }
  if (!failed) {
    // A server program that cannot tell its version counts as a failed create, and the files are
    // taken away again.
    auto version = node->Version(ctx);
    if (!version.ok()) failed = version.error();
  }

  if (failed) {
    // Tells whether a path lies in a directory that this call made. Such a file goes away with its
    // directory and needs no removal of its own.
    auto insideMade = [&](const std::string& path) {
      return std::any_of(made.begin(), made.end(), [&](auto& d) { return system::IsSameOrAncestor(d, path); });
    };
    base::core::Error removal;
    // Removes in reverse order of making, so that a directory inside another goes first, and stops
    // at the first error.
    for (auto it = made.rbegin(); it != made.rend() && !removal; ++it) removal = env.Fs->RemoveAll(*it);
    if (!removal && !cnfExisted && !insideMade(conf.ConfigPath())) removal = env.Fs->RemoveAll(conf.ConfigPath());
    if (!removal && !roleExisted && !insideMade(roleFile)) removal = env.Fs->RemoveAll(roleFile);
    // Returns before the entry is removed. It keeps its marker, so the remains can still be
    // collected later.
    if (removal) {
      return base::core::Wrapf(removal, "Error deleting directories after create node failure: {}", failed.Message());
    }
    if (base::core::Error err = RemoveEntry(env, conf.ConfigPath())) {
      return base::core::Wrapf(err, "Error updating node metadata file after create node failure: {}",
                               failed.Message());
    }
    return base::core::Wrap(failed, "Error creating node");
  }

  // Clearing the marker is what completes the create. If this fails, the files stay and the saved
  // entry is still marked as being created.
  if (base::core::Error err = env.State->TransactionPending([&](NodeList nodes) -> base::core::Result<NodeList> {
        auto it = std::find_if(nodes.begin(), nodes.end(),
                               [&](auto& n) { return n->GetConfigPath() == conf.ConfigPath(); });
        if (it == nodes.end()) return NotFound(conf.ConfigPath());
        (*it)->SetTransactionMarker("");
        return nodes;
      })) {
    return base::core::Wrap(err, "Error updating node metadata file after create node success");
  }
  return node->DravikID("");
}

// Compares the new configuration with that of each registered node and returns the first
// collision. A registered node whose .cnf cannot be read fails the check, since nothing can be
// said about what it uses.
base::core::Error Commands::CheckNodeCollision(Env& env, const cnf::Config& conf) const {
  auto nodes = env.State->Read();
  if (!nodes.ok()) return nodes.error();
  for (auto& n : *nodes) {
    auto existing = n->Config();
    if (!existing.ok()) return existing.error();
    if (base::core::Error err = system::NodeCollides(*existing, conf)) return err;
  }
  return {};
}

// Works in two transactions. The first saves the deleting marker, so that an interruption leaves a
// sign of the unfinished work; the second removes the files and then the entry. A path that is not
// registered fails in the first, before any file is touched.
base::core::Error Commands::DeleteNode(Env& env, const std::string& cnfPath) const {
  if (base::core::Error err = env.State->Transaction([&](NodeList nodes) -> base::core::Result<NodeList> {
        auto it = std::find_if(nodes.begin(), nodes.end(), [&](auto& n) { return n->GetConfigPath() == cnfPath; });
        if (it == nodes.end()) return NotFound(cnfPath);
        (*it)->SetTransactionMarker(system::kDeleting);
        return nodes;
      })) {
    return base::core::Wrap(err, "Error updating node metadata file in preparation to delete node");
  }
  return env.State->TransactionPending([&](NodeList nodes) -> base::core::Result<NodeList> {
    for (auto it = nodes.begin(); it != nodes.end(); ++it) {
      auto conf = (*it)->Config();
      if (!conf.ok()) return conf.error();
      if (conf->ConfigPath() != cnfPath) continue;
      // The files go before the entry: an error returns here with the entry still in the list.
      // DeleteFiles reads the state store, so the store must allow a read while this transaction
      // is open.
      if (base::core::Error err = DeleteFiles(env, *conf)) return base::core::Wrap(err, "Error deleting node");
      nodes.erase(it);
      return nodes;
    }
    return NotFound(cnfPath);
  });
}

// Finishes an interrupted create or delete. The .cnf is what names the node's directories, so when
// it cannot be read just the file itself is removed and the directories stay.
base::core::Error Commands::CollectGarbage(Env& env, ConnectableDaemon& deleteNode) const {
  auto conf = deleteNode.Config();
  if (!conf.ok()) {
    base::core::Error err = env.Fs->Remove(deleteNode.GetConfigPath());
    // The file may be gone already from the earlier attempt, and that is no error.
    if (err && !fs::IsNotExist(err)) {
      return base::core::Wrapf(err, "error deleting node config file {}", deleteNode.GetConfigPath());
    }
  } else if (base::core::Error err = DeleteFiles(env, *conf)) {
    return err;
  }
  // Comes last, so that a failure above leaves the entry in place and the collection can be run
  // again.
  return RemoveEntry(env, deleteNode.GetConfigPath());
}

// Takes up a node that already exists. The comparison with the running server, the collision check
// and the ownership check come before the .cnf is written, and the entry is saved last, so a
// refusal by one of them adds no node.
base::core::Result<std::string> Commands::RegisterNode(const base::core::ContextPtr& ctx, Env& env,
                                                       dravik::Connectable& node, const cnf::ConfigFile& conf,
                                                       const std::string& password, bool enableOnlineChecks,
                                                       bool readOnlyCnf) const {
  // Asked first, so that a caller who cannot save the entry learns it before a directory or the
  // .cnf is changed.
  if (base::core::Error err = env.State->WriteDryRun()) {
    return base::core::Wrap(err, "User does not have permission to register node to dravikctl");
  }
  std::string portText = conf.GetManaged(cnf::Port);
  if (enableOnlineChecks) {
    auto conn = node.Connect(ctx);
    if (!conn.ok()) {
      const dravik::MySQLError* server = system::ServerErrorOf(conn.error());
      // No server error in the chain means that no server answered, and the node is reported as
      // offline. 1045 is MySQL's code for a refused login and gets a message about the password.
      if (server == nullptr) return ErrOfflineNode;
      if (server->Number == 1045) {
        return base::core::Errorf(
            "dravikctl cannot connect to node on port {} due to an authentication error. When registering a node, "
            "make sure to specify the node's current database root password.",
            portText);
      }
      return base::core::Wrapf(conn.error(), "dravikctl cannot connect to local node on port {}", portText);
    }
    for (const cnf::Key& key : conf.ManagedKeys()) {
      // Only settings that name a directory or a file are compared with the server; a difference
      // in other settings does not stop the registration.
      if (!key.Tags.Has(cnf::KeyTagDir) && !key.Tags.Has(cnf::KeyTagFile)) continue;
      auto row = (*conn)->QueryRow(ctx, "SELECT @@" + std::string(key.Name), {});
      if (!row.ok()) return row.error();
      std::optional<std::string> value = row->empty() ? std::nullopt : (*row)[0];
      // The server may report no audit log directory. For the other keys a NULL counts as empty
      // text and contradicts a path in the .cnf.
      if (key == cnf::AuditlogsDir && !value) continue;
      std::string running = value.value_or("");
      std::string want = conf.GetManaged(key);
      // The texts are compared as they are, so "/a/data" and "/a/data/" would count as different.
      if (running != want) {
        return base::core::Errorf(
            "dravikctl will not register a node on port {} with {}={} because it contradicts the node currently "
            "running on port {} with {}={}.",
            portText, key.Name, want, portText, key.Name, running);
      }
    }
  }
  auto nodes = env.State->Read();
  if (!nodes.ok()) return nodes.error();
  for (auto& n : *nodes) {
    auto existing = n->Config();
    if (!existing.ok()) return existing.error();
    if (base::core::Error err = system::NodeCollides(*existing, conf)) return err;
  }
  for (const cnf::Key& key : system::NodeDirectoryKeys()) {
    std::string dir = conf.GetManaged(key);
    if (key == cnf::AuditlogsDir) {
      // Of the node's directories just this one is made when it is missing. An error other than
      // "does not exist" ends the registration.
      auto info = env.Fs->Stat(dir);
      if (!info.ok() && !fs::IsNotExist(info.error())) return info.error();
      if (!info.ok()) {
        if (base::core::Error err = base::fs::MkDirAndChownAll(*env.Fs, dir, 0750, env.UserPtr())) return err;
      }
    }
    // Ownership is checked on the operating system's filesystem only, and over the whole tree
    // under each directory.
    if (env.Fs->IsOs()) {
      if (base::core::Error err = base::fs::UnsafeAssertUIDGidAll(*env.Fs, dir, env.UserPtr())) {
        return base::core::Wrapf(err, "Failed to verify that the directory tree at {} is owned by {}", dir,
                                 base::fs::UserInfoString(env.UserPtr()));
      }
    }
  }
  if (!readOnlyCnf) {
    if (base::core::Error err = system::WriteDravikCnf(*env.Fs, conf, env.UserPtr())) return err;
  }
  auto port = base::core::Atoi(portText);
  if (!port.ok()) return port.error();
  // The marker is empty because a registered node is complete from the start, unlike one that
  // CreateNode has just begun.
  auto record = NewLocalNode(env, conf, static_cast<int>(*port), password, "");
  if (base::core::Error err = env.State->Transaction([&](NodeList list) -> base::core::Result<NodeList> {
        list.push_back(record);
        return list;
      })) {
    return err;
  }
  return record->DravikID(readOnlyCnf ? conf.GetManaged(cnf::DataDir) : "");
}

// Drops entries from the store and touches neither files nor processes. With all set, the set of
// paths is not looked at. Without it, a null set removes nothing, and a path that matches no node
// is passed over without an error.
base::core::Error Commands::UnregisterNode(Env& env, const base::text::StringSet* unregisterSet, bool all) const {
  if (base::core::Error err = env.State->WriteDryRun()) {
    return base::core::Wrap(err, "user does not have permission to unregister node in dravikctl");
  }
  return env.State->Transaction([&](NodeList nodes) -> base::core::Result<NodeList> {
    if (all) return NodeList{};
    NodeList kept;
    for (auto& n : nodes) {
      if (unregisterSet == nullptr || !unregisterSet->Has(n->GetConfigPath())) kept.push_back(n);
    }
    return kept;
  });
}

// Starting and stopping are left to the node itself; the state store is not changed by either.
base::core::Error Commands::StartNode(const base::core::ContextPtr& ctx, Env&, ConnectableDaemon& node,
                                      bool disableRestart) const {
  return node.Start(ctx, disableRestart);
}

base::core::Error Commands::StopNode(const base::core::ContextPtr& ctx, Env&, ConnectableDaemon& node) const {
  return node.Stop(ctx);
}

}  // namespace traskel::db::node_control::lowlevel
