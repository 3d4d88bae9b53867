// Server package formats (deb, rpm, tar), the package manager of one host
// for a format, and how a host's format is found or chosen.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/core/result.h"
#include "base/flags/value.h"
#include "base/proc/cmd.h"
#include "fleet/system/host.h"
#include "host/connection/connection.h"

namespace traskel::base::io {
class API;
class Manager;
}  // namespace traskel::base::io

namespace traskel::fleet::pkg {

// One installed server package of a host.
struct PackageInfo {
  std::string Name;  // what Manager::Owner gives and Manager::Uninstall takes
  std::string Version;
  bool Active = false;  // holds the host's active dravikctl
  // What a removal that did not end (the package program stopped half-way)
  // left of the package; removing it again finishes that removal.
  bool RemovalUnfinished = false;

  bool operator==(const PackageInfo&) const = default;
};

// The package manager of one host (not the I/O manager).
class Manager {
 public:
  virtual ~Manager() = default;
  // Puts the package at `path` on the host into service: a package file, or
  // with `is_preinstalled` a directory that holds the unpacked package.
  // `set_active` asks that it become the host's active version.
  virtual base::core::Error Install(const base::core::ContextPtr& ctx, const std::string& path, bool is_preinstalled,
                                    bool set_active) = 0;
  virtual base::core::Result<std::vector<PackageInfo>> InstalledPackages(const base::core::ContextPtr& ctx) = 0;
  // The identifier of the installed package that holds the file at `path`.
  virtual base::core::Result<std::string> Owner(const base::core::ContextPtr& ctx, const std::string& path) = 0;
  // Removes the package named as InstalledPackages names it.
  virtual base::core::Error Uninstall(const base::core::ContextPtr& ctx, const std::string& name) = 0;
};

// A package format. Values compare with EQ (or ==).
class Type {
 public:
  enum class Kind { Dpkg, RPM, Tar };

  constexpr explicit Type(Kind kind) : kind_(kind) {}

  bool EQ(const Type& other) const { return kind_ == other.kind_; }
  bool operator==(const Type& other) const { return EQ(other); }
  Kind kind() const { return kind_; }

  // The package's name in the release index, and in indexes of the older
  // naming.
  std::string GetBriselPackageName() const;
  std::string GetOldBriselPackageName() const;
  // The manager of this format for `host` over `conn`; `io` must outlive it.
  std::unique_ptr<pkg::Manager> Manager(const system::HostPtr& host, host::connection::ConnectionPtr conn,
                                        base::io::API* io) const;
  // The serialised form: the same as String; never fails.
  base::core::Result<std::string> MarshalText() const { return String(); }
  // Whether installing, listing and removing packages needs root.
  bool NeedsRoot() const { return kind_ != Kind::Tar; }
  // "Dpkg", "RPM", "Tar".
  std::string String() const;

 private:
  Kind kind_;
};

inline constexpr Type Dpkg{Type::Kind::Dpkg};
inline constexpr Type RPM{Type::Kind::RPM};
inline constexpr Type Tar{Type::Kind::Tar};

// What identifies a package to install.
struct Metadata {
  std::string Name;  // package name (deb, rpm) or top-level directory (tar)
  std::string Version;
  pkg::Type Type = Dpkg;
};

// An installation that failed before it changed the host (its package
// program is missing, the package never reached it): the host holds what it
// held before. Its message is its cause's.
class HostUnchanged final : public base::core::ErrorInfo {
 public:
  explicit HostUnchanged(base::core::Error cause) : base::core::ErrorInfo(std::move(cause)) {}
  std::string Message() const override { return Cause().Message(); }
};
// `err` (no error stays none) marked as leaving the host unchanged.
base::core::Error Unchanged(const base::core::Error& err);
bool LeftHostUnchanged(const base::core::Error& err);

inline const base::core::Error ErrMultiplePackageManagers =
    base::core::NewSentinel("both dpkg and rpm package managers found on the host");
// Returned in place of ErrMultiplePackageManagers where no prompt may be shown.
inline const base::core::Error ErrMultiplePackagesHelp = base::core::NewSentinel(
    "both dpkg and rpm package managers found on the host. Please re-run the command with "
    "--force-package-format and specify which package format to use");
inline constexpr std::string_view kForcePackageFormatDescription =
    "Specify 'deb', 'rpm', or 'tar' package format. Required if you have both dpkg and rpm "
    "package managers found on the host";

// The host's package program: RPM or Dpkg; ErrMultiplePackageManagers when
// the host has both. Never Tar: a tar host is one with a tar install
// directory.
base::core::Result<Type> Detect(const base::core::ContextPtr& ctx, const base::proc::Commander& comm);

// Asks the user to choose between tar, deb and rpm.
base::core::Result<Type> PromptPackageSelection(base::io::Manager& io);

// The value of a --force-package-format option: empty, or "deb", "rpm" or
// "tar".
class PflagPackageType final : public base::flags::FlagValue {
 public:
  // The value-type word of flag help.
  std::string Type() const override { return "{deb, rpm, tar}"; }
  std::string String() const override { return value_; }
  // Stores the text in lower case; refuses anything but deb, rpm and tar
  // and keeps the earlier value then.
  base::core::Error Set(std::string_view text) override;
  // The format named, or none when the option was not given.
  std::optional<pkg::Type> PackageManager() const;

 private:
  std::string value_;
};

}  // namespace traskel::fleet::pkg
