// configure-monitoring (the exporter of the monitored cluster), and
// start-monitoring and stop-monitoring (the monitoring database and the
// pipelines of the storing cluster).
#pragma once

#include "base/proc/host_probes.h"
#include "model/env/env.h"
#include "programs/admin/shape.h"

namespace traskel::programs::admin::sql {

Command ConfigureMonitoring(model::env::Env& env);
// `resolver` looks the exporter host up for the reachability check.
Command StartMonitoring(model::env::Env& env, base::proc::Resolver& resolver);
Command StopMonitoring(model::env::Env& env);

}  // namespace traskel::programs::admin::sql
