/*
 * Fills in a client configuration for one host in stages, where a path that is already set is kept
 * and a later stage looks only for what is still empty. A host with a tar install directory is
 * settled from its package database and that directory, and returns before the PATH lookup. Both
 * routes end by asking the program itself for a missing configuration path, so the program's path
 * has to be known first.
 */
#include "fleet/system/dravikctl_config.h"

#include <fmt/format.h>

#include "base/fs/paths.h"
#include "base/proc/host_queries.h"
#include "base/proc/look_path.h"
#include "fleet/system/tar.h"

namespace traskel::fleet::system {
namespace {

// The configuration path that `dravikctl env` reports.
base::core::Error ConfigFromEnv(const base::core::ContextPtr& ctx, const host::connection::Connection& conn,
                                db::dravikctl::client::Config& config) {
  // The client is built from `config` as it stands, so BinaryPath has to be filled in before this
  // call.
  db::dravikctl::client::Client client = db::dravikctl::client::New(conn, config);
  auto env = client.Env(ctx);
  if (!env.ok()) return env.error();
  config.ConfigPath = env->DravikctlConfig;
  return {};
}

}  // namespace

std::string ErrDravikctlNotInstalled::Message() const {
  return "failed to find dravikctl on host " + (host_ ? host_->ID().String() : std::string());
}

base::core::Result<db::dravikctl::client::Config> DravikctlConfig(const base::core::ContextPtr& ctx,
                                                                  const host::connection::Connection& conn,
                                                                  const HostPtr& host, base::io::API* io,
                                                                  bool resolve_non_tar,
                                                                  db::dravikctl::client::Config* partial) {
  db::dravikctl::client::Config config{host->DravikctlPath(), host->DravikctlConfigPath(), io, host->Hostname()};
  // Captures `config` by reference, so `partial` gets the paths known at the moment of failure; on
  // success it is left untouched.
  auto fail = [&](base::core::Error err) -> base::core::Result<db::dravikctl::client::Config> {
    if (partial) *partial = config;
    return err;
  };
  if (!config.BinaryPath.empty() && !config.ConfigPath.empty()) return config;

  if (!host->TarInstallDir().empty()) {
    // The database is read within this call only: it may borrow `conn`.
    std::shared_ptr<const host::connection::Connection> borrowed(std::shared_ptr<void>(), &conn);
    // Read even when the program path is configured: a tar host with "/x/d" but no current package
    // still fails here.
    auto current = HostPackageDB(borrowed, *host).Current(ctx);
    // A run cut short between a version's install and its current mark, or
    // an uninstall of the last version, leaves no version current; nothing
    // that needs the node-control program works on the host until an
    // install there makes one current.
    if (!current.ok() && current.error().Is(fleet::pkg::tar::ErrNoCurrentPackage)) {
      return fail(base::core::WrapWithMessage(
          current.error(), fmt::format("{} on host {}: an install there ('plenk-deploy install --host {} --file-path "
                                       "TARBALL') makes the version it installs current",
                                       current.error().Message(), host->Hostname(), host->Hostname())));
    }
    if (!current.ok()) return fail(current.error());
    // A current package at "/opt/t/v1" gives "/opt/t/v1/dravikctl".
    if (config.BinaryPath.empty()) config.BinaryPath = base::fs::ResolvePath(current->Path, "dravikctl");
    if (config.ConfigPath.empty()) {
      std::string candidate = base::fs::ResolvePath(host->TarInstallDir(), "dravikctl.hcl");
      auto exists = conn.Fs()->Exists(ctx, candidate);
      // A failed existence check counts as a missing file and leads to `dravikctl env`.
      if (exists.ok() && *exists) {
        config.ConfigPath = candidate;
      } else if (base::core::Error err = ConfigFromEnv(ctx, conn, config)) {
        return fail(err);
      }
    }
    return config;
  }
  if (!resolve_non_tar) return config;

  if (config.BinaryPath.empty()) {
    auto found = base::proc::LookPath(ctx, conn.Commander(), "dravikctl");
    // Returning here also keeps `env` from being run without a program; a configured ConfigPath is
    // still handed back.
    if (!found.ok()) return config;
    config.BinaryPath = *found;
  }
  if (config.ConfigPath.empty()) {
    if (base::core::Error err = ConfigFromEnv(ctx, conn, config)) return fail(err);
  }
  return config;
}

}  // namespace traskel::fleet::system
