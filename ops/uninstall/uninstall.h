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

namespace deploy::uninstall {

using traskel::config::Env;
using traskel::system::HostPtr;
using traskel::system::pkg::Type;

struct UninstallReport {
  util::Error err;
  std::string hostname;
};

using Reports = util::Channel<UninstallReport>;

class OneRemover {
 public:
  virtual ~OneRemover() = default;
  virtual util::Error UninstallOne(const util::ContextPtr& ctx, Env& env, const HostPtr& host,
                                   Type type, const std::string& version) = 0;
};

class AllRemover {
 public:
  virtual ~AllRemover() = default;
  virtual util::Error UninstallAll(const util::ContextPtr& ctx, Env& env, const HostPtr& host,
                                   Type type) = 0;
};

util::ParallelWorkUnit OneHelper(Env& env, HostPtr host, Type type, OneRemover& remover,
                                 std::shared_ptr<Reports> reports, std::string version);
util::ParallelWorkUnit AllHelper(Env& env, HostPtr host, Type type, AllRemover& remover,
                                 std::shared_ptr<Reports> reports);

// One line per report (also for reports still waiting once the pool has
// finished), the summary; the last failure's error. `version` is empty for
// all versions.
util::Error PrintReports(Env& env, Reports& reports, const util::ParallelDoneChan& finished,
                         int hosts, const std::string& version);

}  // namespace deploy::uninstall
