// Hosts with tar installations: the guard before a tar package is installed,
// and the tar package database of a host seen through the host's connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/docs.h"
#include "base/core/error.h"
#include "fleet/pkg/tar/context_fs.h"
#include "fleet/pkg/tar/package_db.h"
#include "fleet/system/host.h"
#include "host/connection/connection.h"

namespace traskel::fleet::system {

// The documentation page on tar installations that the guard names.
inline constexpr std::string_view kTarInstallDocsURL =
    TRASKEL_DOCS_BASE "/db/latest/deploy/tar-installations/";

// Refuses, with a message that says how to register the hosts, when any of
// `hosts` has no tar install directory.
base::core::Error CheckHostsHaveTarInstallDir(const std::vector<HostPtr>& hosts, std::string_view package);

// The connection's file operations as the tar package database needs them.
// A replacement is renamed into place in this process for a local
// connection, and with `mv -f` through the connection's command runner
// otherwise. Each operation takes a fresh file system of the connection.
std::shared_ptr<pkg::tar::ContextFs> NewConnectionContextFs(std::shared_ptr<const host::connection::Connection> conn);

// The host's tar package database (at its TarInstallState) over `conn`.
pkg::tar::PackageDB HostPackageDB(std::shared_ptr<const host::connection::Connection> conn, const Host& host);

}  // namespace traskel::fleet::system
