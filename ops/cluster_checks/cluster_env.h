// The tool environment's cluster as the cluster checks reach it: the
// registered hosts, the process's snapshot and the host connectors'
// privileged node-control clients.
#pragma once

#include "ops/cluster_checks/cluster_checks.h"

namespace traskel::model::env {
struct Env;
}

namespace traskel::ops::cluster_checks {

// The checks' view of `env`; it refers to `env`, which must outlive it.
ClusterEnv ClusterEnvOf(model::env::Env& env);

}  // namespace traskel::ops::cluster_checks
