// The commands that start, stop, list and describe nodes and show the
// cluster as the master aggregator sees it.
#pragma once

#include <string>

#include "admin/cmd/shape.h"
#include "traskel/config/env/env.h"
#include "util/pflag_text.h"

namespace admin::cmd {

// Filled by flag parsing. CtlHost, DravikID, All and Role are the fields it shares with
// StopNodeOptions.
struct StartNodeOptions {
  std::string CtlHost;
  util::PflagDravikID DravikID;
  bool All = false;
  RoleOption Role;
  bool Force = false;
  bool DisableAutoRestart = false;
};

struct StopNodeOptions {
  std::string CtlHost;
  util::PflagDravikID DravikID;
  bool All = false;
  RoleOption Role;
  bool Force = false;
  bool Snapshot = false;
};

struct ListNodesOptions {
  RoleOption Role;
  ProcessStateOption ProcessState;
  int64_t AvailabilityGroup = 0;
  bool Quiet = false;
};

// PropertyFlag points to PropertyTarget, which points to Property, so parsing the flag writes
// through both into Property. The pointers refer to this very object, so it has to stay in place
// while its flags are in use.
struct DescribeNodeOptions {
  std::string CtlHost;
  util::PflagDravikID DravikID;
  dravik::PropertyWrapper Property;
  // Declared after Property and before PropertyFlag, since members are initialized in declaration
  // order.
  dravik::PropertyFlag PropertyTarget{&Property};
  util::PflagEnum PropertyFlag{&PropertyTarget};
  bool All = false;
};

struct ShowOptions {
  std::string CtlHost;
};

// Each factory takes the environment by reference; keep it alive as long as the command.
AdminCommand StartNode(traskel::config::Env& env);
AdminCommand StopNode(traskel::config::Env& env);
AdminCommand ListNodes(traskel::config::Env& env);
AdminCommand DescribeNode(traskel::config::Env& env);
AdminCommand ShowAggregators(traskel::config::Env& env);
AdminCommand ShowLeaves(traskel::config::Env& env);
AdminCommand ShowCluster(traskel::config::Env& env);

}  // namespace admin::cmd
