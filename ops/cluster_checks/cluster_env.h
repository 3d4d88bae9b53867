// The tool environment's cluster as the cluster checks reach it: the
// registered hosts, the process's snapshot and the host connectors'
// privileged node-control clients.
#pragma once

#include "ops/cluster_checks/cluster_checks.h"

namespace traskel::config {
struct Env;
}

namespace traskel::cluster_checks {

// The checks' view of `env`; it refers to `env`, which must outlive it.
ClusterEnv ClusterEnvOf(config::Env& env);

}  // namespace traskel::cluster_checks
