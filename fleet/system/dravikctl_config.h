// Which dravikctl program and configuration file a host uses: the host's
// configured paths, else those of its tar installation, else (where asked)
// the program found on the host's PATH; a missing configuration path comes
// from `dravikctl env`.
#pragma once

#include <string>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/core/result.h"
#include "db/dravikctl/client/client.h"
#include "fleet/system/host.h"
#include "host/connection/connection.h"

namespace traskel::base::io {
class API;
}

namespace traskel::fleet::system {

// The host has no dravikctl program: "failed to find dravikctl on host <id>".
// Callers test for it as the root cause of a failed escalation.
class ErrDravikctlNotInstalled final : public base::core::ErrorInfo {
 public:
  explicit ErrDravikctlNotInstalled(HostPtr host) : host_(std::move(host)) {}
  std::string Message() const override;
  const HostPtr& Host() const { return host_; }

 private:
  HostPtr host_;
};

// The client configuration of `host` reached over `conn`, with `io` as its
// I/O interface. Both configured paths are returned as they are without
// running anything. A tar host takes the program from the current package of
// its package database and the configuration file "dravikctl.hcl" from its
// tar install directory when that exists; other hosts, only with
// `resolve_non_tar`, take the program from the host's PATH (none found: the
// paths stay empty, without error). A configuration path still missing once
// the program is known comes from `dravikctl env`. On failure `partial`
// (when given) gets the paths found so far. The host is not changed.
base::core::Result<db::dravikctl::client::Config> DravikctlConfig(const base::core::ContextPtr& ctx,
                                                                  const host::connection::Connection& conn,
                                                                  const HostPtr& host, base::io::API* io,
                                                                  bool resolve_non_tar,
                                                                  db::dravikctl::client::Config* partial = nullptr);

}  // namespace traskel::fleet::system
