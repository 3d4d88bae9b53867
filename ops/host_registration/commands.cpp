/*
 * Connects the host operations to the environment. Registration asks the connection manager about
 * the host first and touches the host state after that, so a refusal leaves the list as it was.
 * Removal goes straight to the state, and the plan-and-action pair reaches it through the passed
 * commands.
 */
#include "ops/host_registration/commands.h"

#include "model/env/env.h"
#include "ops/host_registration/registered_hosts.h"

namespace traskel::ops::host_registration {

using fleet::system::HostPtr;

base::core::Result<HostPtr> Commands::RegisterHost(model::env::Env& env, HostPtr host) {
  auto conn = env.ConnectionManager->Connection(host);
  if (!conn.ok()) return conn.error();
  if (base::core::Error err = AppendRegisteredHost(*env.State, host)) return err;
  return host;
}

base::core::Error Commands::UnregisterHosts(model::env::Env& env, const std::vector<HostPtr>& hosts) {
  return RemoveRegisteredHosts(*env.State, hosts);
}

base::io::ActionWithPlan UnregisterHostActionWithPlan(model::env::Env& env, UnregisterHostCommands& commands,
                                                      UnregisterHostOptions options) {
  HostRemoval parts;
  parts.Io = env.Io.get();
  parts.Snapshot = env.Snapshot.get();
  parts.State = env.State.get();
  parts.Ctx = env.BackgroundCtx;
  // The pointers above are taken now, while this lambda reads env when the action runs, so env
  // must keep the same State in between.
  parts.Unregister = [&env, &commands](const std::vector<HostPtr>& hosts) {
    return commands.UnregisterHosts(env, hosts);
  };
  return UnregisterHostActionWithPlan(std::move(parts), std::move(options));
}

}  // namespace traskel::ops::host_registration
