// The SSH master of each remote host: started and tested on the host's
// first use, stopped all at once on Close.
#include <string>
#include <thread>
#include <vector>

#include "base/core/errors.h"
#include "base/io/api.h"
#include "fleet/connection_manager/manager.h"

namespace traskel::fleet::connection_manager::detail {

Manager::~Manager() {
  // Masters still running go with the manager (each is killed).
  std::lock_guard lock(mu_);
  masters_.clear();
}

base::core::Error Manager::Close(const base::core::ContextPtr& ctx) {
  std::map<HostID, std::unique_ptr<host::ssh::ControlMaster>> masters;
  {
    std::lock_guard lock(mu_);
    masters.swap(masters_);
  }
  // All at once, each under its own deadline.
  std::vector<base::core::Error> stopped(masters.size());
  std::vector<std::thread> stops;
  size_t i = 0;
  for (auto& [id, master] : masters) {
    stops.emplace_back([&, i, m = master.get()] {
      auto [stop_ctx, cancel] = timeout_(ctx, kStepTimeout);
      stopped[i] = m->Stop(stop_ctx);
      cancel();
    });
    ++i;
  }
  for (auto& t : stops) t.join();
  std::vector<base::core::Error> errors;
  i = 0;
  for (auto& [id, master] : masters) {
    if (stopped[i]) {
      errors.push_back(base::core::Wrapf(stopped[i], "failed to stop SSH master of host {}", id.String()));
    }
    ++i;
  }
  // A master that failed to stop is killed as it goes.
  masters.clear();
  return base::core::Combine(errors);
}

base::core::Error Manager::Connect(const base::core::ContextPtr& ctx, const HostPtr& host) {
  return ConnectAlso(ctx, host, std::string(), nullptr);
}

base::core::Error Manager::ConnectAlso(const base::core::ContextPtr& ctx, const HostPtr& host, const std::string& also,
                                       std::optional<std::string>* also_out) {
  if (host->IsLocal()) return {};
  // Units asking for one host wait for its one set-up; other hosts go on.
  std::lock_guard host_lock(HostLock(host));
  std::string socket;
  host::ssh::ControlMaster* earlier = nullptr;
  {
    std::lock_guard lock(mu_);
    auto known = masters_.find(host->ID());
    if (known != masters_.end()) {
      if (!untested_.erase(host->ID())) return {};
      earlier = known->second.get();
    }
  }
  // A master of an earlier run: kept while its host answers over it.
  base::core::Error stale;
  if (earlier) {
    auto [test_ctx, cancel] = timeout_(ctx, kRetestTimeout);
    base::core::Result<Facts> answered = Probe(test_ctx, earlier->Execer()(exec_), /*round_trip=*/true);
    cancel();
    if (answered.ok()) return {};
    stale = answered.error();
    io_.Logf("The SSH connection to host {} did not answer its test ({}): it is ended and opened again",
             host->Hostname(), stale.Message());
    // Killed as it goes (at the end of this block): a master whose host
    // stopped answering would hold a graceful stop for its whole deadline.
    std::unique_ptr<host::ssh::ControlMaster> ended;
    {
      std::lock_guard lock(mu_);
      auto known = masters_.find(host->ID());
      if (known != masters_.end()) {
        ended = std::move(known->second);
        masters_.erase(known);
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    ++open_count_;
    socket = socket_dir_ + "/" + std::to_string(open_count_) + ".socket";
  }
  base::core::Error opened = StartMaster(ctx, host, socket, also, also_out);
  if (opened && stale) {
    return base::core::Wrapf(opened, "host {} no longer answers over its earlier SSH connection, and a new one failed",
                             host->Hostname());
  }
  return opened;
}

void Manager::RetestMasters() {
  std::lock_guard lock(mu_);
  for (const auto& [id, master] : masters_) untested_.insert(id);
}

base::core::Error Manager::StartMaster(const base::core::ContextPtr& ctx, const HostPtr& host,
                                       const std::string& socket, const std::string& also,
                                       std::optional<std::string>* also_out) {
  host::ssh::SSHHostConfig settings;
  settings.Host = host->Hostname();
  if (const system::Credentials* creds = host->Credentials()) {
    settings.User = creds->Username;
    settings.Host = creds->Host;
    settings.Port = creds->Port;
    settings.PrivateKeyPath = creds->IdentityFile;
  }
  if (ssh_binary_path_.empty()) {
    return base::core::MakeError(
        "could not find ssh client binary on $PATH.  Install an ssh client to connect to "
        "remote hosts");
  }

  auto master = std::make_unique<host::ssh::ControlMaster>(&interactive_, exec_, ssh_binary_path_, socket, settings,
                                                           max_ssh_sessions_per_host_);
  auto [start_ctx, cancel] = timeout_(ctx, kStepTimeout);
  if (base::core::Error err = master->Start(start_ctx)) {
    cancel();
    return err;
  }
  io_.Logf("Testing SSH configuration for {}", host->Hostname());
  base::core::Result<Facts> probed = Probe(start_ctx, master->Execer()(exec_), /*round_trip=*/true, also, also_out);
  cancel();
  if (!probed.ok()) {
    base::core::Error tested = probed.error();
    // The untested master is not kept; it gets its own time to stop.
    auto [stop_ctx, stop_cancel] = timeout_(ctx, kStepTimeout);
    master->Stop(stop_ctx).Ignore();
    stop_cancel();
    return base::core::Wrapf(tested, "Error while testing SSH connection to host {}", host->Hostname());
  }
  std::lock_guard lock(mu_);
  masters_.emplace(host->ID(), std::move(master));
  // The login's answers serve until the host is escalated.
  facts_[{host->ID(), std::string()}] = std::move(*probed);
  return {};
}

}  // namespace traskel::fleet::connection_manager::detail
