#include "fleet/pkg/types.h"

#include <algorithm>
#include <cctype>

#include "base/io/manager.h"
#include "base/proc/host_queries.h"
#include "base/proc/look_path.h"
#include "fleet/pkg/deb_rpm.h"
#include "fleet/pkg/tar_host.h"

namespace traskel::system::pkg {

std::string Type::GetBriselPackageName() const {
  switch (kind_) {
    case Kind::Dpkg: return "quarneldb-server-deb";
    case Kind::RPM: return "quarneldb-server-rpm";
    case Kind::Tar: return "quarneldb-server-tar";
  }
  return "";
}

std::string Type::GetOldBriselPackageName() const {
  switch (kind_) {
    case Kind::Dpkg: return "dravik-server-deb";
    case Kind::RPM: return "dravik-server-rpm";
    case Kind::Tar: return "dravik-server-tar";
  }
  return "";
}

std::string Type::String() const {
  switch (kind_) {
    case Kind::Dpkg: return "Dpkg";
    case Kind::RPM: return "RPM";
    case Kind::Tar: return "Tar";
  }
  return "";
}

std::unique_ptr<Manager> Type::Manager(const HostPtr& host, connection::ConnectionPtr conn,
                                       io::API* io) const {
  switch (kind_) {
    case Kind::Dpkg: return std::make_unique<DpkgHost>(conn->Commander(), host->DravikctlPath(), io, host->Hostname());
    case Kind::RPM: return std::make_unique<RPMHost>(conn->Commander(), host->DravikctlPath(), io, host->Hostname());
    case Kind::Tar: return std::make_unique<TarHost>(*host, std::move(conn), io);
  }
  return nullptr;
}

util::Result<Type> Detect(const util::ContextPtr& ctx, const commander::Commander& comm) {
  auto rpm = commander::LookPath(ctx, comm, "rpm");
  auto dpkg = commander::LookPath(ctx, comm, "dpkg");
  if (rpm.ok() && dpkg.ok()) return ErrMultiplePackageManagers;
  if (rpm.ok()) return RPM;
  if (dpkg.ok()) return Dpkg;
  return util::Errorf("could not find dpkg or rpm\ndpkg: {}\nrpm: {}", dpkg.error().Message(),
                      rpm.error().Message());
}

util::Result<Type> PromptPackageSelection(io::Manager& io) {
  if (auto err = io.Println(
          "Multiple package managers found on the system. Please choose which format to use.")) {
    return err;
  }
  auto choice = io.PromptSelectOneOf({"tar", "deb", "rpm"});
  if (!choice.ok()) return util::Wrap(choice.error(), "failed to select package type");
  if (*choice == "tar") return Tar;
  if (*choice == "deb") return Dpkg;
  return RPM;
}

util::Error PflagPackageType::Set(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower != "deb" && lower != "rpm" && lower != "tar") {
    return util::Errorf("must specify one of \"{}\", \"{}\", or \"{}\"", "deb", "rpm", "tar");
  }
  value_ = std::move(lower);
  return {};
}

std::optional<Type> PflagPackageType::PackageManager() const {
  if (value_ == "deb") return Dpkg;
  if (value_ == "rpm") return RPM;
  if (value_ == "tar") return Tar;
  return std::nullopt;
}

util::Error Unchanged(const util::Error& err) {
  if (!err || LeftHostUnchanged(err)) return err;
  return util::Make<HostUnchanged>(err);
}

bool LeftHostUnchanged(const util::Error& err) { return err.As<HostUnchanged>() != nullptr; }

}  // namespace traskel::system::pkg
