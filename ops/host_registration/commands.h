// The only code that changes the registered-host list. Commands receive it
// through the two narrow interfaces, so that another program (plenk-deploy's
// cluster set-up and destroy-cluster) hands in the same operations.
#pragma once

#include <vector>

#include "base/core/error.h"
#include "base/core/result.h"
#include "base/io/action_with_plan.h"
#include "fleet/system/host.h"
#include "ops/host_registration/unregister_host.h"

namespace traskel::model::env {
struct Env;
}

namespace traskel::ops::host_registration {

class RegisterHostCommands {
 public:
  virtual ~RegisterHostCommands() = default;
  // Stores a host that the caller has checked and connected; returns it.
  virtual base::core::Result<fleet::system::HostPtr> RegisterHost(model::env::Env& env,
                                                                  fleet::system::HostPtr host) = 0;
};

class UnregisterHostCommands {
 public:
  virtual ~UnregisterHostCommands() = default;
  // Removes every registered host with the hostname of one of `hosts`.
  virtual base::core::Error UnregisterHosts(model::env::Env& env, const std::vector<fleet::system::HostPtr>& hosts) = 0;
};

class Commands final : public RegisterHostCommands, public UnregisterHostCommands {
 public:
  // Appends the host to the host state in one transaction. A host without a
  // connection ("no connection available for host ...") is not stored: the
  // caller connects first. Looks for no conflicts; callers check first.
  base::core::Result<fleet::system::HostPtr> RegisterHost(model::env::Env& env, fleet::system::HostPtr host) override;
  // One transaction that drops the hosts of those hostnames.
  base::core::Error UnregisterHosts(model::env::Env& env, const std::vector<fleet::system::HostPtr>& hosts) override;
};

// The removal of hosts over the environment: its I/O manager, snapshot, host
// state and background context, removing through `commands`. `env` and
// `commands` must outlive the pair.
base::io::ActionWithPlan UnregisterHostActionWithPlan(model::env::Env& env, UnregisterHostCommands& commands,
                                                      UnregisterHostOptions options);

}  // namespace traskel::ops::host_registration
