// Collection across hosts: one work unit per host (in this process for the
// local host, through a copy of this program on remote hosts, with the
// metadata collectors for a virtual host) and one for the global collectors,
// merged into one report archive; or earlier collect-local archives merged
// into one.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "fleet/system/host.h"
#include "model/env/env.h"
#include "ops/report/driver/writer.h"
#include "ops/report/schema/registry.h"

namespace traskel::ops::report::driver {

struct CollectOptions {
  schema::Registry* Registry = nullptr;  // the collector registry with the user's selection
  std::string OutputPath;                // empty: the default name in the working directory
  std::vector<std::string> Hosts;        // empty: every registered host
  std::string MergePath;                 // a directory of archives to merge instead of collecting
  std::string TempDir;                   // here and on the remote hosts; empty: the system's
  std::string RemoteTempDir;             // kept for the deprecated flag; not read here
};

// Writes the report and returns its path. `executable` is this program (it
// is copied to remote hosts); `mask` masks names and addresses.
base::core::Result<std::string> Collect(model::env::Env& tool, const CollectOptions& options,
                                        const std::string& executable, bool mask);

std::vector<fleet::system::HostPtr> FilterHosts(const std::vector<fleet::system::HostPtr>& hosts,
                                                const schema::Registry& registry);
base::core::Result<std::vector<fleet::system::HostPtr>> ResolveHosts(model::env::Env& tool,
                                                                     const CollectOptions& options);

// The temporary archive of one host, made by the kind of host, in
// `local_dir` on this machine when set (else in the --temp-dir).
base::core::Result<std::string> CollectFromHost(const base::core::ContextPtr& ctx, model::env::Env& tool,
                                                const CollectOptions& options, const fleet::system::HostPtr& host,
                                                const std::string& executable, const std::string& local_dir = "");

// "report-2021-03-04T150405" for the local time of `t`.
std::string ReportName(std::chrono::system_clock::time_point t);

}  // namespace traskel::ops::report::driver
