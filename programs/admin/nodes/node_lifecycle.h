// The commands that create, delete, register, unregister, restart and move
// nodes, and the on-demand database snapshot.
#pragma once

#include <string>
#include <vector>

#include "base/flags/numbers.h"
#include "base/flags/text.h"
#include "model/env/env.h"
#include "ops/node_admin/delete_node.h"
#include "ops/node_admin/unregister_node.h"
#include "programs/admin/shape.h"

namespace traskel::programs::admin::nodes {

struct CreateNodeOptions {
  std::string Host;
  bool NoStart = false;
  bool DisableAutoRestart = false;
  base::flags::PflagRequiredString Password;
  base::flags::PflagPort Port;
  base::flags::PflagRequiredString BindAddress;
  base::flags::PflagRequiredString AuditlogsDir;
  base::flags::PflagRequiredString BaseInstallDir;
  base::flags::PflagRequiredString ConfigPath;
  base::flags::PflagRequiredString DataDir;
  base::flags::PflagRequiredString PlancacheDir;
  base::flags::PflagRequiredString TracelogsDir;
  std::string SslFipsMode;
  RoleOption Role;
  base::flags::PflagRequiredString User;
  base::flags::PflagRequiredString UserPassword;
  base::flags::PflagOptionalInt AvailabilityGroup;
  bool ForceMaster = false;
};

struct RegisterNodeOptions {
  std::string Host;
  std::string ConfigPath;
  std::string AuditlogsDir;
  std::string DataDir;
  std::string PlancacheDir;
  std::string TracelogsDir;
  base::flags::PflagPort Port;
  std::string PidFile;
  std::string SslFipsMode;
  base::flags::PflagRequiredString Password;
  bool Force = false;
  bool ReadOnlyCnf = false;
};

struct UpdateNodeBasedirOptions {
  base::flags::PflagDravikID DravikID;
  std::string RenameTo;
  std::string TargetPath;
  bool DisableAutoRestart = false;
  bool Force = false;
};

struct RestartNodeOptions {
  RestartNodeOptions() { DravikID.MinLength = 1; }
  std::string CtlHost;
  base::flags::PflagDravikID DravikID;
  bool All = false;
  bool DisableAutoRestart = false;
  bool Online = false;
  bool Force = false;
  bool Snapshot = false;
};

struct SnapshotDatabaseOptions {
  bool All = false;
  std::vector<std::string> DatabaseNames;
};

// The planned deletion with the question, the success record after it and
// "There are no nodes to delete" when there is nothing to do.
base::core::Error RunDeleteNode(model::env::Env& env, ops::node_admin::DeleteNodeOptions options);
// The same for the planned unregistration ("There are no nodes to
// unregister").
base::core::Error RunUnregisterNode(model::env::Env& env, ops::node_admin::UnregisterNodeOptions options);

Command CreateNode(model::env::Env& env);
Command DeleteNode(model::env::Env& env);
Command UnregisterNode(model::env::Env& env);
Command RegisterNode(model::env::Env& env);
Command UpdateNodeBasedir(model::env::Env& env);
Command RestartNode(model::env::Env& env);
Command SnapshotDatabase(model::env::Env& env);

}  // namespace traskel::programs::admin::nodes
