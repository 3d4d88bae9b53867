/*
 * Maps a package format to what depends on it (index names, display text, a manager for one host)
 * and settles which format applies. The format can come from the programs found on the host, from
 * the user's answer to a prompt, or from the text a flag value has stored. Detection refuses to
 * pick when both programs exist, which leaves the choice to one of the other two sources. A
 * separate pair of functions marks and recognises errors that left the host as it was.
 */
#include "fleet/pkg/types.h"

#include <algorithm>
#include <cctype>

#include "base/io/manager.h"
#include "base/proc/host_queries.h"
#include "base/proc/look_path.h"
#include "base/text/text_format.h"
#include "fleet/pkg/deb_rpm.h"
#include "fleet/pkg/tar_host.h"

namespace traskel::fleet::pkg {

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

// This text is not flag input: "Dpkg" lowers to "dpkg", which PflagPackageType::Set refuses, as it
// wants "deb".
std::string Type::String() const {
  switch (kind_) {
    case Kind::Dpkg: return "Dpkg";
    case Kind::RPM: return "RPM";
    case Kind::Tar: return "Tar";
  }
  return "";
}

// `host` and `conn` are dereferenced unchecked, so neither may be null. The tar manager takes over
// the connection itself; the other two are given only its Commander.
std::unique_ptr<Manager> Type::Manager(const system::HostPtr& host, host::connection::ConnectionPtr conn,
                                       base::io::API* io) const {
  switch (kind_) {
    case Kind::Dpkg: return std::make_unique<DpkgHost>(conn->Commander(), host->DravikctlPath(), io, host->Hostname());
    case Kind::RPM: return std::make_unique<RPMHost>(conn->Commander(), host->DravikctlPath(), io, host->Hostname());
    case Kind::Tar: return std::make_unique<TarHost>(*host, std::move(conn), io);
  }
  return nullptr;
}

base::core::Result<Type> Detect(const base::core::ContextPtr& ctx, const base::proc::Commander& comm) {
  auto rpm = base::proc::LookPath(ctx, comm, "rpm");
  auto dpkg = base::proc::LookPath(ctx, comm, "dpkg");
  // Must precede the single checks, or a host with both programs would be taken for an RPM host.
  if (rpm.ok() && dpkg.ok()) return ErrMultiplePackageManagers;
  if (rpm.ok()) return RPM;
  if (dpkg.ok()) return Dpkg;
  return base::core::Errorf("could not find dpkg or rpm\ndpkg: {}\nrpm: {}", dpkg.error().Message(),
                            rpm.error().Message());
}

base::core::Result<Type> PromptPackageSelection(base::io::Manager& io) {
  if (auto err = io.Println(
          "Multiple package managers found on the system. Please choose which format to use.")) {
    return err;
  }
  auto choice = io.PromptSelectOneOf({"tar", "deb", "rpm"});
  if (!choice.ok()) return base::core::Wrap(choice.error(), "failed to select package type");
  if (*choice == "tar") return Tar;
  if (*choice == "deb") return Dpkg;
  // Only "rpm" is left of the options offered above; a new option needs its own branch before this
  // line.
  return RPM;
}

base::core::Error PflagPackageType::Set(std::string_view text) {
  std::string lower = base::text::Lower(text);
  if (lower != "deb" && lower != "rpm" && lower != "tar") {
    return base::core::Errorf("must specify one of \"{}\", \"{}\", or \"{}\"", "deb", "rpm", "tar");
  }
  // Reached only by a listed word, so an empty value_ means no Set has succeeded yet.
  value_ = std::move(lower);
  return {};
}

std::optional<Type> PflagPackageType::PackageManager() const {
  if (value_ == "deb") return Dpkg;
  if (value_ == "rpm") return RPM;
  if (value_ == "tar") return Tar;
  return std::nullopt;
}

base::core::Error Unchanged(const base::core::Error& err) {
  // An error already marked is returned as it is, so repeated calls don't stack wrappers.
  if (!err || LeftHostUnchanged(err)) return err;
  return base::core::Make<HostUnchanged>(err);
}

bool LeftHostUnchanged(const base::core::Error& err) { return err.As<HostUnchanged>() != nullptr; }

}  // namespace traskel::fleet::pkg
