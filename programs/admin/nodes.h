// The commands that start, stop, list and describe nodes and show the
// cluster as the master aggregator sees it.
#pragma once

#include <string>

#include "base/flags/text.h"
#include "model/env/env.h"
#include "programs/admin/shape.h"

namespace admin::cmd {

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

struct DescribeNodeOptions {
  std::string CtlHost;
  util::PflagDravikID DravikID;
  dravik::PropertyWrapper Property;
  dravik::PropertyFlag PropertyTarget{&Property};
  util::PflagEnum PropertyFlag{&PropertyTarget};
  bool All = false;
};

struct ShowOptions {
  std::string CtlHost;
};

Command StartNode(traskel::config::Env& env);
Command StopNode(traskel::config::Env& env);
Command ListNodes(traskel::config::Env& env);
Command DescribeNode(traskel::config::Env& env);
Command ShowAggregators(traskel::config::Env& env);
Command ShowLeaves(traskel::config::Env& env);
Command ShowCluster(traskel::config::Env& env);

}  // namespace admin::cmd
