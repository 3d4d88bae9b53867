// Preparing a newly registered host's operating system for the database, as
// root on the host: kernel settings in a sysctl file, transparent huge pages
// switched off now and, through a boot unit and its script, at every boot,
// and resource limits for the database's user.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/core/context.h"
#include "base/core/docs.h"
#include "base/core/result.h"
#include "host/connection/connection.h"

namespace traskel::base::io {
class API;
}

namespace traskel::fleet::os_config {


inline constexpr const char* kSysctlDropInPath = "/etc/sysctl.d/90-quarnel.conf";
inline constexpr const char* kSysctlConfPath = "/etc/sysctl.conf";
inline constexpr const char* kThpDefragPath = "/sys/kernel/mm/transparent_hugepage/defrag";
inline constexpr const char* kThpEnabledPath = "/sys/kernel/mm/transparent_hugepage/enabled";
inline constexpr const char* kLimitsConfPath = "/etc/security/limits.conf";
inline constexpr const char* kNproc6Path = "/etc/security/limits.d/90-nproc.conf";
inline constexpr const char* kNproc7Path = "/etc/security/limits.d/20-nproc.conf";
inline constexpr const char* kServiceName = "quarnelConfigOS";
inline constexpr const char* kServicePath = "/etc/systemd/system/quarnelConfigOS.service";
inline constexpr const char* kServiceScriptPath = "/etc/quarnelConfigOS";
// Where the warnings send users who must finish a step by hand.
inline constexpr const char* kDocsURL =
    TRASKEL_DOCS_BASE "/db/latest/deploy/system-requirements-and-recommendations/";

// How the configuration reaches its host: first root privilege, then the
// host's connection (which keeps the runner it was made with, so it is asked
// for only after the escalation).
class HostAccess {
 public:
  virtual ~HostAccess() = default;
  // Makes later commands on the host run as root; `reason` is shown when a
  // sudo password is asked for.
  virtual base::core::Error SetRootPrivilege(const base::core::ContextPtr& ctx, std::string_view reason) = 0;
  virtual base::core::Result<host::connection::ConnectionPtr> Connection() = 0;
};

// A connection that already runs its commands as root (the local host of a
// root process, a host logged in to as root).
class RootConnection final : public HostAccess {
 public:
  explicit RootConnection(host::connection::ConnectionPtr conn) : conn_(std::move(conn)) {}
  base::core::Error SetRootPrivilege(const base::core::ContextPtr& ctx, std::string_view reason) override { return {}; }
  base::core::Result<host::connection::ConnectionPtr> Connection() override { return conn_; }

 private:
  host::connection::ConnectionPtr conn_;
};

// Shows the plan and, once it is confirmed, configures the host. Fails only
// when the plan is refused (the refusal error), root privilege cannot be had
// or the connection cannot be had, each after a warning; every later step
// only warns when it fails, so registration always goes on.
base::core::Error ConfigureOs(const base::core::ContextPtr& ctx, base::io::API& io, HostAccess& host);

// Reads `path` with a privileged read (a missing file fails), merges `text`
// into it with CreateConfigData and writes the result back with a privileged
// write, root-owned with `perm`.
base::core::Error SetupContent(const base::core::ContextPtr& ctx, const host::connection::Connection& conn,
                               const std::string& path, std::string_view text, host::connection::Mode perm);

// The host's distribution, upper case ("CENTOS", "UBUNTU", "DEBIAN" for
// every distribution like Debian), and its version ("7", "8.4"), from
// /etc/os-release or, when that is missing or empty, `lsb_release -a`.
struct OsVersion {
  std::string name;
  std::string version;
};
base::core::Result<OsVersion> GetOsVersion(const base::core::ContextPtr& ctx, const host::connection::Connection& conn);

// The limits file for the database's user: the nproc file of CentOS or Red
// Hat 6 or 7 where the host has it, /etc/security/limits.conf otherwise.
std::string GetUlimitFilePath(const base::core::ContextPtr& ctx, const host::connection::Connection& conn);

}  // namespace traskel::fleet::os_config
