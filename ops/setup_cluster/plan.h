// The records of one cluster set-up: the operations it is given
// (`Commander`), the plan of one run (`ActionPlan`) with its node work
// (`NodeActions`), the place of a node (`HostPort`), and the node variable
// defaults that every created node receives.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/text/outline/outline.h"
#include "db/dravikctl/client/args.h"
#include "fleet/pkg/types.h"
#include "fleet/system/host.h"
#include "ops/cluster_config/cluster_config.h"
#include "ops/package_utils/package_utils.h"
#include "ops/uninstall/uninstall.h"

namespace traskel::model::env {
struct Env;
}
namespace traskel::db::dravikctl::client {
class Client;
}
namespace traskel::base::io {
class API;
}

namespace traskel::ops::setup_cluster {

using cluster_config::ClusterConfig;
using fleet::system::HostPtr;
using model::env::Env;

// The package and host-registration operations that the set-up works with;
// `Install` and `UninstallOne` come from the two interfaces it joins.
class Commander : public package_utils::Installer, public uninstall::OneRemover {
 public:
  virtual ~Commander() = default;
  virtual base::core::Result<fleet::pkg::Type> DetectPackageManager(const base::core::ContextPtr& ctx, Env& env,
                                                             const std::vector<HostPtr>& hosts) = 0;
  virtual base::core::Result<std::map<HostPtr, std::string>> GetDefaultInstallDir(
      const base::core::ContextPtr& ctx, Env& env, const std::vector<HostPtr>& hosts) = 0;
  virtual package_utils::CollectedPackages GetInstalledPackages(const base::core::ContextPtr& ctx, Env& env,
                                                                const std::vector<HostPtr>& hosts, fleet::pkg::Type type) = 0;
  virtual base::core::Result<fleet::pkg::Metadata> InspectPackageFile(Env& env, const std::string& path) = 0;
  virtual base::core::Result<fleet::pkg::Metadata> InspectPreinstalledPath(const base::core::ContextPtr& ctx, Env& env,
                                                                    const std::vector<HostPtr>& hosts,
                                                                    const std::string& path) = 0;
  virtual base::core::Result<HostPtr> RegisterHost(Env& env, HostPtr host) = 0;
  virtual base::core::Error UnregisterHosts(Env& env, const std::vector<HostPtr>& hosts) = 0;
  // Removes the server package of `version` that an installation cut short
  // left on `host` (unpacked or half configured: no listing shows it);
  // whether there was one.
  virtual base::core::Result<bool> RemoveUnfinishedInstall(const base::core::ContextPtr&, Env&, const HostPtr&,
                                                           fleet::pkg::Type, const std::string& /*version*/) {
    return false;
  }
};

struct HostPort {
  std::string Hostname;
  int64_t Port = 0;
  // "<hostname>:<port>"
  std::string String() const;
  auto operator<=>(const HostPort&) const = default;
};

// Every node of a description by its host's hostname and its port; a later
// node at the same place replaces an earlier one.
using HostPortNode = std::map<HostPort, cluster_config::Node>;

// A requested node and the registered host it goes to.
struct NodeWithHost {
  HostPtr Host;
  cluster_config::Node Node;
};

// The ID of a node that create-node made (empty when it made none) and the
// error of the creation or of a step after it.
struct CreatedNode {
  std::string ID;
  base::core::Error Err;
};

// The creation of one node: its plan lines and the work itself.
class CreateNodeAction {
 public:
  virtual ~CreateNodeAction() = default;
  virtual base::text::outline::Tree CommitMessage() const = 0;
  // The new node's ID. A failure after the node was created still hands
  // back its ID beside the error, so that an undo can remove it.
  virtual CreatedNode Execute(const base::core::ContextPtr& ctx, const std::string& hostname, db::dravikctl::client::Client& client) = 0;
  virtual int64_t Port() const = 0;
};
using CreateNodeActionPtr = std::shared_ptr<CreateNodeAction>;

// Created stopped, given its variables, then started and given its root
// password.
class CreateWithSetVariablesAction final : public CreateNodeAction {
 public:
  db::dravikctl::client::CreateNodeArgs CreateNoStart;
  std::vector<db::dravikctl::client::UpdateConfigArgs> SetVariables;
  std::optional<db::dravikctl::client::StartNodeArgs> StartNode;
  std::optional<db::dravikctl::client::ChangeRootPasswordArgs> SetPassword;

  base::text::outline::Tree CommitMessage() const override;
  CreatedNode Execute(const base::core::ContextPtr& ctx, const std::string& hostname, db::dravikctl::client::Client& client) override;
  int64_t Port() const override { return CreateNoStart.Port; }
};

class CreateWithoutSetVariablesAction final : public CreateNodeAction {
 public:
  db::dravikctl::client::CreateNodeArgs CreateNode;

  base::text::outline::Tree CommitMessage() const override;
  CreatedNode Execute(const base::core::ContextPtr& ctx, const std::string& hostname, db::dravikctl::client::Client& client) override;
  int64_t Port() const override { return CreateNode.Port; }
};

// What one requested non-master node needs.
struct NodeAction {
  CreateNodeActionPtr Create;
  std::optional<db::dravikctl::client::AddLeafArgs> AddLeaf;
  std::optional<db::dravikctl::client::AddAggregatorArgs> AddAggregator;
};

struct MasterNode {
  CreateNodeActionPtr Create;
  std::optional<db::dravikctl::client::RegisterNodeArgs> RegisterNode;  // never filled by the planner
  HostPtr Host;
  std::optional<db::dravikctl::client::BootstrapAggregatorArgs> BootstrapArgs;
};

// Hosts in the order they were first met, each with its list.
template <class T>
struct PerHost {
  std::vector<std::pair<HostPtr, std::vector<T>>> entries;
  std::vector<T>& operator[](const HostPtr& host);
  bool empty() const { return entries.empty(); }
  size_t Count() const;
};

struct NodeActions {
  std::optional<MasterNode> Master;
  PerHost<CreateNodeActionPtr> NodesToCreate;
  PerHost<db::dravikctl::client::RegisterNodeArgs> NodesToRegister;
  std::vector<db::dravikctl::client::AddLeafArgs> LeavesToAdd;
  std::vector<db::dravikctl::client::AddAggregatorArgs> AggregatorsToAdd;
};

struct ServerInstallation {
  std::vector<HostPtr> ServerHosts;
  std::optional<fleet::pkg::Metadata> PkgMeta;
  std::string PkgPath;
  fleet::pkg::Type PkgType = fleet::pkg::Tar;
  // The hosts that listed a package of this name before the run, active or
  // not: the undo of the installation leaves them alone.
  std::set<std::string> HostsWithPackage;
};

struct ActionPlan {
  std::vector<HostPtr> HostsToRegister;
  ServerInstallation Installation;
  bool RestartCluster = false;
  NodeActions Nodes;
  std::optional<db::dravikctl::client::EnableHighAvailabilityArgs> EnableHA;
  std::optional<db::dravikctl::client::OptimizeArgs> OptimizationArgs;
  bool AssertCleanState = false;
  std::string AssertCleanStateReason;
  std::optional<std::vector<db::dravikctl::client::UpdateConfigArgs>> SetSyncVariables;
  bool SkipValidateEnv = false;
  bool IsPreinstalled = false;
  // Registered hosts that planning gave the default tar install directory;
  // saved before the installation.
  std::vector<HostPtr> TarDirsToSave;
};

// The placeholder of a host's default install directory in variable
// defaults, replaced when the plan runs.
inline constexpr std::string_view kInstallDirPlaceholder = "<install-dir>";

// The node variables every created node receives unless it names them:
// secure_file_priv = "<install-dir>/db_files".
std::vector<std::pair<std::string, std::string>> getLocalVariablesDefaults();

// Every node of every host, in description order, by role.
std::map<db::dravik::Role, std::vector<cluster_config::Node>> GetRoleNodeMap(const ClusterConfig& c);

// The role counts of the cluster after the plan: Master 1 when the existing
// description has one or the plan creates or bootstraps one; leaves and
// aggregators existing plus added.
std::map<db::dravik::Role, int64_t> getFinalNodeCount(const ActionPlan& plan, const ClusterConfig& existing);

// --- the plan text ---

// One section per kind of work, in a fixed order; empty when there is
// nothing to do. Unless skipped, the environment validation shows the
// collectors it will run.
base::text::outline::Tree buildCommitMessage(const ActionPlan& plan);
base::text::outline::Tree getServerInstallTree(const std::vector<HostPtr>& hosts, const std::string& version);
base::text::outline::Tree getOptimizeCommitMessage(const db::dravikctl::client::OptimizeArgs& args);
// The node counts after the plan under its heading; empty when none.
base::text::outline::Tree getFinalClusterState(const ActionPlan& plan, const ClusterConfig& existing);

// --- implementation of the template ---

template <class T>
std::vector<T>& PerHost<T>::operator[](const HostPtr& host) {
  for (auto& [h, list] : entries) {
    if (h == host) return list;
  }
  entries.emplace_back(host, std::vector<T>{});
  return entries.back().second;
}

template <class T>
size_t PerHost<T>::Count() const {
  size_t n = 0;
  for (const auto& e : entries) n += e.second.size();
  return n;
}

}  // namespace traskel::ops::setup_cluster
