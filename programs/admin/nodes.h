// The commands that start, stop, list and describe nodes and show the
// cluster as the master aggregator sees it.
#pragma once

#include <string>

#include "base/flags/text.h"
#include "model/env/env.h"
#include "programs/admin/shape.h"

namespace traskel::programs::admin {

struct StartNodeOptions {
  std::string CtlHost;
  base::flags::PflagDravikID DravikID;
  bool All = false;
  RoleOption Role;
  bool Force = false;
  bool DisableAutoRestart = false;
};

struct StopNodeOptions {
  std::string CtlHost;
  base::flags::PflagDravikID DravikID;
  bool All = false;
  RoleOption Role;
  bool Force = false;
  bool Snapshot = false;
};

struct ListNodesOptions {
  RoleOption Role;
  ProcessStateOption ProcessState;
  // A plain integer, so a given 0 looks the same as a flag left out.
  int64_t AvailabilityGroup = 0;
  bool Quiet = false;
};

struct DescribeNodeOptions {
  std::string CtlHost;
  base::flags::PflagDravikID DravikID;
  db::dravik::PropertyWrapper Property;
  // This member is built on the address of Property, and PropertyFlag in turn on the address of
  // this one. Both pointers lead into the same object, and a copy or move does not run these
  // initialisers again. Keep the options object in place while its flags are in use, and keep the
  // chain intact when renaming or replacing a member.
  db::dravik::PropertyFlag PropertyTarget{&Property};
  base::flags::PflagEnum PropertyFlag{&PropertyTarget};
  bool All = false;
};

struct ShowOptions {
  std::string CtlHost;
};

namespace nodes {
Command StartNode(model::env::Env& env);
Command StopNode(model::env::Env& env);
Command ListNodes(model::env::Env& env);
Command DescribeNode(model::env::Env& env);
}  // namespace nodes

namespace topology {
Command ShowAggregators(model::env::Env& env);
Command ShowLeaves(model::env::Env& env);
Command ShowCluster(model::env::Env& env);
}  // namespace topology

}  // namespace traskel::programs::admin
