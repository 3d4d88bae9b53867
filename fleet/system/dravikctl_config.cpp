#include "fleet/system/dravikctl_config.h"

#include "base/fs/paths.h"
#include "base/proc/host_queries.h"
#include "base/proc/look_path.h"
#include "fleet/system/tar.h"

namespace traskel::system {
namespace {

// The configuration path that `dravikctl env` reports.
util::Error ConfigFromEnv(const util::ContextPtr& ctx, const connection::Connection& conn,
                          dravikctl::client::Config& config) {
  dravikctl::client::Client client = dravikctl::client::New(conn, config);
  auto env = client.Env(ctx);
  if (!env.ok()) return env.error();
  config.ConfigPath = env->DravikctlConfig;
  return {};
}

}  // namespace

std::string ErrDravikctlNotInstalled::Message() const {
  return "failed to find dravikctl on host " + (host_ ? host_->ID().String() : std::string());
}

util::Result<dravikctl::client::Config> DravikctlConfig(const util::ContextPtr& ctx,
                                                        const connection::Connection& conn,
                                                        const HostPtr& host, io::API* io,
                                                        bool resolve_non_tar,
                                                        dravikctl::client::Config* partial) {
  dravikctl::client::Config config{host->DravikctlPath(), host->DravikctlConfigPath(), io,
                                   host->Hostname()};
  auto fail = [&](util::Error err) -> util::Result<dravikctl::client::Config> {
    if (partial) *partial = config;
    return err;
  };
  if (!config.BinaryPath.empty() && !config.ConfigPath.empty()) return config;

  if (!host->TarInstallDir().empty()) {
    // The database is read within this call only: it may borrow `conn`.
    std::shared_ptr<const connection::Connection> borrowed(std::shared_ptr<void>(), &conn);
    auto current = HostPackageDB(borrowed, *host).Current(ctx);
    if (!current.ok()) return fail(current.error());
    if (config.BinaryPath.empty()) config.BinaryPath = util::ResolvePath(current->Path, "dravikctl");
    if (config.ConfigPath.empty()) {
      std::string candidate = util::ResolvePath(host->TarInstallDir(), "dravikctl.hcl");
      auto exists = conn.Fs()->Exists(ctx, candidate);
      if (exists.ok() && *exists) {
        config.ConfigPath = candidate;
      } else if (util::Error err = ConfigFromEnv(ctx, conn, config)) {
        return fail(err);
      }
    }
    return config;
  }
  if (!resolve_non_tar) return config;

  if (config.BinaryPath.empty()) {
    auto found = commander::LookPath(ctx, conn.Commander(), "dravikctl");
    if (!found.ok()) return config;
    config.BinaryPath = *found;
  }
  if (config.ConfigPath.empty()) {
    if (util::Error err = ConfigFromEnv(ctx, conn, config)) return fail(err);
  }
  return config;
}

}  // namespace traskel::system
