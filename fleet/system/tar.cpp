/*
 * Lets the tar package database work on a host's files through the connection to that host, and
 * stops a tar installation when a host has nowhere to put it. HostPackageDB wraps the connection
 * in an adapter and hands that to the database, whose reads, writes and listings are then
 * forwarded to the connection's file system. Renaming is the exception, as its route depends on
 * the kind of connection.
 */
#include "fleet/system/tar.h"

#include <fmt/format.h>

#include "base/proc/run_output.h"

namespace traskel::fleet::system {
namespace {

class ConnectionContextFs final : public pkg::tar::ContextFs {
 public:
  // `local_` is computed from `conn_` after the move, which works because members are initialised
  // in declaration order. Keep `conn_` declared first. The cast gives null for a connection that
  // is not local, and Rename branches on that.
  explicit ConnectionContextFs(std::shared_ptr<const host::connection::Connection> conn)
      : conn_(std::move(conn)), local_(dynamic_cast<const host::connection::LocalConnection*>(conn_.get())) {}

  base::core::Result<bool> Exists(const base::core::ContextPtr& ctx, const std::string& path) override {
    return conn_->Fs()->Exists(ctx, path);
  }
  base::core::Error MkdirAll(const base::core::ContextPtr& ctx, const std::string& path, base::fs::Mode mode) override {
    return conn_->Fs()->MkdirAll(ctx, path, mode);
  }
  base::core::Result<std::string> ReadFile(const base::core::ContextPtr& ctx, const std::string& path) override {
    return conn_->Fs()->ReadFile(ctx, path);
  }
  base::core::Error WriteFile(const base::core::ContextPtr& ctx, const std::string& path, std::string_view data,
                              base::fs::Mode mode) override {
    return conn_->Fs()->WriteFile(ctx, path, data, mode);
  }
  base::core::Error Remove(const base::core::ContextPtr& ctx, const std::string& path) override {
    return conn_->Fs()->Remove(ctx, path);
  }
  base::core::Result<std::vector<std::string>> ListFiles(const base::core::ContextPtr& ctx,
                                                         const std::string& dir) override {
    auto listing = conn_->Fs()->ListDir(ctx, dir);
    if (!listing.ok()) return listing.error();
    // Passes on the listing's files alone, moved out because the listing is discarded here.
    return std::move(listing->files);
  }
  base::core::Error Rename(const base::core::ContextPtr& ctx, const std::string& from, const std::string& to) override {
    if (local_) return local_->FileSystem()->Rename(from, to);
    // `mv -f -- from to` without a remote terminal: it reads nothing, and a
    // terminal session that follows a transfer over the same SSH master at
    // once may lose its exit status.
    base::proc::CmdPtr cmd = conn_->Commander()(ctx, "mv", {"-f", "--", from, to});
    cmd->SetBinaryOutput();
    // Just the error matters to the caller; whatever mv printed to standard output is dropped.
    return base::proc::RunAndGetOutput(*cmd).err;
  }

 private:
  // Shared ownership keeps the connection alive for as long as the database holds the adapter.
  // `local_` points into the same object and owns nothing.
  std::shared_ptr<const host::connection::Connection> conn_;
  const host::connection::LocalConnection* local_;
};

}  // namespace

base::core::Error CheckHostsHaveTarInstallDir(const std::vector<HostPtr>& hosts, std::string_view package) {
  size_t missing = 0;
  for (const HostPtr& h : hosts) {
    // Counts on past the first hit because the message gives a ratio: two of three hosts without a
    // directory read as "2/3 hosts". An empty list gives no error.
    if (h->TarInstallDir().empty()) ++missing;
  }
  if (missing == 0) return {};
  return base::core::Errorf(
      "Unable to install tar package {} on {}/{} hosts because they are missing a "
      "\"tar-install-dir\".\n"
      "In order to install a tar package onto a host you must register that host with the "
      "\"--tar-install-dir\" flag.\n"
      "For example: plenk-traskel-config register-host --host foobar --tar-install-dir "
      "/path/to/directory\n"
      "\n"
      "To learn more about this feature refer to our documentation: {}\n",
      package, missing, hosts.size(), kTarInstallDocsURL);
}

std::shared_ptr<pkg::tar::ContextFs> NewConnectionContextFs(std::shared_ptr<const host::connection::Connection> conn) {
  return std::make_shared<ConnectionContextFs>(std::move(conn));
}

pkg::tar::PackageDB HostPackageDB(std::shared_ptr<const host::connection::Connection> conn, const Host& host) {
  return pkg::tar::NewPackageDB(NewConnectionContextFs(std::move(conn)), host.TarInstallState());
}

}  // namespace traskel::fleet::system
