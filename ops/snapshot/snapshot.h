// Database snapshots before changes: SNAPSHOT DATABASE, then SYNC_SNAPSHOT
// DATABASE, on the master aggregator for each distributed database of the
// cluster (or each one named), one at a time. Best effort: problems become
// printed lines and a group of the caller's warning tracker, and transient
// server states are retried.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/concurrency/warning_tracker.h"
#include "base/core/context.h"
#include "model/queries/cluster_access.h"

namespace traskel::base::io {
class API;
}

namespace traskel::ops::snapshot {

// Waits between attempts; returns the context's error when it ends first.
using SleepFunc = base::core::SleepFunc;

// `action` names the moment in the failure line ("before stop"; empty for
// none). With `all` every database of this cluster qualifies, else only the
// `databases` named. Never fails; each named database that was not
// snapshotted is reported as not found.
void TakeSnapshots(const base::core::ContextPtr& ctx, base::io::API& io, const model::queries::ClusterAccess& cluster,
                   base::concurrency::WarningTracker& tracker, std::string_view action, bool all,
                   const std::vector<std::string>& databases, const SleepFunc& sleep = base::core::Sleep);

}  // namespace traskel::ops::snapshot
