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

namespace admin::cmd {

struct CreateNodeOptions {
  std::string Host;
  bool NoStart = false;
  bool DisableAutoRestart = false;
  util::PflagRequiredString Password;
  util::PflagPort Port;
  util::PflagRequiredString BindAddress;
  util::PflagRequiredString AuditlogsDir;
  util::PflagRequiredString BaseInstallDir;
  util::PflagRequiredString ConfigPath;
  util::PflagRequiredString DataDir;
  util::PflagRequiredString PlancacheDir;
  util::PflagRequiredString TracelogsDir;
  std::string SslFipsMode;
  RoleOption Role;
  util::PflagRequiredString User;
  util::PflagRequiredString UserPassword;
  util::PflagOptionalInt AvailabilityGroup;
  bool ForceMaster = false;
};

struct RegisterNodeOptions {
  std::string Host;
  std::string ConfigPath;
  std::string AuditlogsDir;
  std::string DataDir;
  std::string PlancacheDir;
  std::string TracelogsDir;
  util::PflagPort Port;
  std::string PidFile;
  std::string SslFipsMode;
  util::PflagRequiredString Password;
  bool Force = false;
  bool ReadOnlyCnf = false;
};

struct UpdateNodeBasedirOptions {
  util::PflagDravikID DravikID;
  std::string RenameTo;
  std::string TargetPath;
  bool DisableAutoRestart = false;
  bool Force = false;
};

struct RestartNodeOptions {
  RestartNodeOptions() { DravikID.MinLength = 1; }
  std::string CtlHost;
  util::PflagDravikID DravikID;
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
util::Error RunDeleteNode(traskel::config::Env& env, lowlevel::DeleteNodeOptions options);
// The same for the planned unregistration ("There are no nodes to
// unregister").
util::Error RunUnregisterNode(traskel::config::Env& env, lowlevel::UnregisterNodeOptions options);

Command CreateNode(traskel::config::Env& env);
Command DeleteNode(traskel::config::Env& env);
Command UnregisterNode(traskel::config::Env& env);
Command RegisterNode(traskel::config::Env& env);
Command UpdateNodeBasedir(traskel::config::Env& env);
Command RestartNode(traskel::config::Env& env);
Command SnapshotDatabase(traskel::config::Env& env);

}  // namespace admin::cmd
