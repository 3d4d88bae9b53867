// Collection in this process: the selected collectors of one host, the
// cluster-wide (global) collectors, the Kubernetes metadata collectors of a
// virtual host and the archive that records why a unit failed, each written
// into a report archive of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/io/api.h"
#include "base/text/outline/outline.h"
#include "fleet/system/host.h"
#include "model/env/env.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/driver/writer.h"
#include "ops/report/schema/registry.h"
#include "ops/report/schema/schema.h"

namespace traskel::ops::report::driver {

// The most the `dravikctl` runs of one host's collection take together. Each
// read has the 60 s of a read-only run, so a host that holds every one to
// its bound would hold its collection for the length of all its reads (an
// hour and more); past this bound each run still under way is stopped and
// the later ones fail at once, naming it, and the collectors that need no
// node-control program go on.
inline constexpr std::chrono::minutes kHostNodeControlBound{20};

// What one collection needs of the tool environment.
struct Env {
  base::io::API* Io = nullptr;
  base::proc::Commander Exec;
  base::fs::Fs* Fs = nullptr;
  // Empty: the node-control client chooses.
  std::string DravikctlPath;
  std::string DravikctlConfigPath;
  std::string Version;
  std::string CommitHash;
  const model::env::Paths* Paths = nullptr;
  const model::config::HostState* State = nullptr;
  // The most the node-control runs of one host's collection take together
  // (kHostNodeControlBound unless a test shortens it).
  std::chrono::milliseconds NodeControlWithin = kHostNodeControlBound;
};

// The record over the tool environment, printing through `io`; the
// node-control paths stay empty.
Env DriverEnvFromTool(model::env::Env& tool, base::io::API* io);

struct SingleCollectorResult {
  std::string ID;
  schema::CollectorOutputPtr Output;  // may be present with Err
  base::core::Error Err;              // the collector's own failure
};
// Runs collector `id` of `index` with its option values, showing a spinner
// and a success or failure line through env.Io.
SingleCollectorResult RunSingleCollector(const base::core::ContextPtr& ctx, const Env& env,
                                         const schema::Registry& registry, const schema::CollectorEnv& collector_env,
                                         const collectors::IndexMap& index, const std::string& id);

// Refuses a host name under which a report cannot keep the host's files: a
// folder of that name, which the archive reader takes only when it is not
// ".", "..", nor holds a "/" (an empty name is the local host's own).
base::core::Error CheckReportHostName(const std::string& host);

// Runs every selected collector and writes it under `host`. A collector's
// failure is its .error entry; a body that cannot be read in full adds its
// reason to that collector's .error and collection goes on; only a failure
// to write the archive stops it. A `host` that CheckReportHostName refuses
// runs nothing.
base::core::Error RunCollectLocal(const base::core::ContextPtr& ctx, const Env& env, const schema::Registry& registry,
                                  const collectors::IndexMap& index, ReportWriter& writer, const std::string& host);
// Runs every global collector, written under globalInfo.
base::core::Error RunCollectGlobal(const base::core::ContextPtr& ctx, const Env& env, const schema::Registry& registry,
                                   const collectors::IndexMap& index, ReportWriter& writer);

// The driver's units. Each returns the path of a temporary archive in
// `temp_dir` (else the system's temporary directory). A failure to close the
// archive fails the unit: a truncated archive never passes as collected.
base::core::Result<std::string> CollectGlobal(const base::core::ContextPtr& ctx, model::env::Env& tool,
                                              const schema::Registry& registry, const std::string& temp_dir);
base::core::Result<std::string> CollectLocalHelper(const base::core::ContextPtr& ctx, model::env::Env& tool,
                                                   const schema::Registry& registry, const fleet::system::HostPtr& host,
                                                   const std::string& temp_dir);
base::core::Result<std::string> CollectKubeMetadataHelper(const base::core::ContextPtr& ctx, model::env::Env& tool,
                                                          const schema::Registry& registry, const std::string& host,
                                                          const std::string& temp_dir);
// An archive holding only the `collectionErrors` record of `unit_err`, under
// `host` (globalInfo when `global`).
base::core::Result<std::string> CollectError(const base::core::ContextPtr& ctx, model::env::Env& tool,
                                             const std::string& host, const std::string& temp_dir,
                                             const base::core::Error& unit_err, bool global);

// "collect-local" with the registry's flags, then --hostname,
// --dravikctl-config-path, --dravikctl-path and --output-path where set.
std::string MakeGeneratedByLocal(const schema::Registry& registry, const std::string& output_path,
                                 const Env& env, const std::string& host);

// The absolute path of the running program, every link resolved.
base::core::Result<std::string> ExecutablePath();

// What a collection with `registry` runs, as an outline.
base::text::outline::Tree CollectorsDryRun(const schema::Registry& registry);
std::string CollectorsUserPrompt(const schema::Registry& registry);

}  // namespace traskel::ops::report::driver
