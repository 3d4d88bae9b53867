#include "ops/host_registration/commands.h"

#include "model/env/env.h"
#include "ops/host_registration/registered_hosts.h"

namespace traskel_config::lowlevel {

using traskel::system::HostPtr;

util::Result<HostPtr> Commands::RegisterHost(traskel::config::Env& env, HostPtr host) {
  auto conn = env.ConnectionManager->Connection(host);
  if (!conn.ok()) return conn.error();
  if (util::Error err = AppendRegisteredHost(*env.State, host)) return err;
  return host;
}

util::Error Commands::UnregisterHosts(traskel::config::Env& env, const std::vector<HostPtr>& hosts) {
  return RemoveRegisteredHosts(*env.State, hosts);
}

io::ActionWithPlan UnregisterHostActionWithPlan(traskel::config::Env& env, UnregisterHostCommands& commands,
                                                UnregisterHostOptions options) {
  HostRemoval parts;
  parts.Io = env.Io.get();
  parts.Snapshot = env.Snapshot.get();
  parts.State = env.State.get();
  parts.Ctx = env.BackgroundCtx;
  parts.Unregister = [&env, &commands](const std::vector<HostPtr>& hosts) {
    return commands.UnregisterHosts(env, hosts);
  };
  return UnregisterHostActionWithPlan(std::move(parts), std::move(options));
}

}  // namespace traskel_config::lowlevel
