#include "fleet/system/tar.h"

#include <fmt/format.h>

#include "base/proc/run_output.h"

namespace traskel::system {
namespace {

class ConnectionContextFs final : public pkg::tar::ContextFs {
 public:
  explicit ConnectionContextFs(std::shared_ptr<const connection::Connection> conn)
      : conn_(std::move(conn)),
        local_(dynamic_cast<const connection::LocalConnection*>(conn_.get())) {}

  util::Result<bool> Exists(const util::ContextPtr& ctx, const std::string& path) override {
    return conn_->Fs()->Exists(ctx, path);
  }
  util::Error MkdirAll(const util::ContextPtr& ctx, const std::string& path,
                       util::fs::Mode mode) override {
    return conn_->Fs()->MkdirAll(ctx, path, mode);
  }
  util::Result<std::string> ReadFile(const util::ContextPtr& ctx,
                                     const std::string& path) override {
    return conn_->Fs()->ReadFile(ctx, path);
  }
  util::Error WriteFile(const util::ContextPtr& ctx, const std::string& path, std::string_view data,
                        util::fs::Mode mode) override {
    return conn_->Fs()->WriteFile(ctx, path, data, mode);
  }
  util::Error Remove(const util::ContextPtr& ctx, const std::string& path) override {
    return conn_->Fs()->Remove(ctx, path);
  }
  util::Error Rename(const util::ContextPtr& ctx, const std::string& from,
                     const std::string& to) override {
    if (local_) return local_->FileSystem()->Rename(from, to);
    // `mv -f -- from to` without a remote terminal: it reads nothing, and a
    // terminal session that follows a transfer over the same SSH master at
    // once may lose its exit status.
    commander::CmdPtr cmd = conn_->Commander()(ctx, "mv", {"-f", "--", from, to});
    cmd->SetBinaryOutput();
    return commander::RunAndGetOutput(*cmd).err;
  }

 private:
  std::shared_ptr<const connection::Connection> conn_;
  const connection::LocalConnection* local_;
};

}  // namespace

util::Error CheckHostsHaveTarInstallDir(const std::vector<HostPtr>& hosts,
                                        std::string_view package) {
  size_t missing = 0;
  for (const HostPtr& h : hosts) {
    if (h->TarInstallDir().empty()) ++missing;
  }
  if (missing == 0) return {};
  return util::Errorf(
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

std::shared_ptr<pkg::tar::ContextFs> NewConnectionContextFs(
    std::shared_ptr<const connection::Connection> conn) {
  return std::make_shared<ConnectionContextFs>(std::move(conn));
}

pkg::tar::PackageDB HostPackageDB(std::shared_ptr<const connection::Connection> conn,
                                  const Host& host) {
  return pkg::tar::NewPackageDB(NewConnectionContextFs(std::move(conn)), host.TarInstallState());
}

}  // namespace traskel::system
