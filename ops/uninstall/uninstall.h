// Removing server packages on many hosts: one unit per host on the worker
// pool, one report per unit, one line per report and a summary.
#pragma once

#include <memory>
#include <string>

#include "base/concurrency/worker_pool.h"
#include "base/core/channel.h"
#include "fleet/pkg/types.h"
#include "fleet/system/host.h"
#include "model/env/env.h"

namespace traskel::ops::uninstall {

using fleet::pkg::Type;
using fleet::system::HostPtr;
using model::env::Env;

struct UninstallReport {
  base::core::Error err;
  std::string hostname;
};

using Reports = base::core::Channel<UninstallReport>;

class OneRemover {
 public:
  virtual ~OneRemover() = default;
  virtual base::core::Error UninstallOne(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host, Type type,
                                         const std::string& version) = 0;
};

class AllRemover {
 public:
  virtual ~AllRemover() = default;
  virtual base::core::Error UninstallAll(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host,
                                         Type type) = 0;
};

base::concurrency::ParallelWorkUnit OneHelper(Env& env, HostPtr host, Type type, OneRemover& remover,
                                              std::shared_ptr<Reports> reports, std::string version);
base::concurrency::ParallelWorkUnit AllHelper(Env& env, HostPtr host, Type type, AllRemover& remover,
                                              std::shared_ptr<Reports> reports);

// One line per report (also for reports still waiting once the pool has
// finished), the summary; the last failure's error. `version` is empty for
// all versions.
base::core::Error PrintReports(Env& env, Reports& reports, const base::concurrency::ParallelDoneChan& finished,
                               int hosts, const std::string& version);

}  // namespace traskel::ops::uninstall
