// configure-monitoring (the exporter of the monitored cluster), and
// start-monitoring and stop-monitoring (the monitoring database and the
// pipelines of the storing cluster).
#pragma once

#include "base/proc/host_probes.h"
#include "model/env/env.h"
#include "programs/admin/shape.h"

namespace admin::cmd {

Command ConfigureMonitoring(traskel::config::Env& env);
// `resolver` looks the exporter host up for the reachability check.
Command StartMonitoring(traskel::config::Env& env, util::Resolver& resolver);
Command StopMonitoring(traskel::config::Env& env);

}  // namespace admin::cmd
