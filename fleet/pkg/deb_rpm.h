// The deb and rpm package managers of a host: dpkg and dpkg-query, or rpm,
// run through the host's command runner (which must already run as root).
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/pkg/types.h"

namespace traskel::fleet::pkg {

// The lines of `text` that hold more than white space, untrimmed.
std::vector<std::string> nonEmptyLines(std::string_view text);

// Whole-name patterns of installed server packages: each base name followed
// directly by "N.N.N" and an optional "-suffix".
base::core::Result<std::vector<std::string>> getNameRegexes(const std::vector<std::string>& base_names);

// The listings that InstalledVersions runs (the program, then its
// arguments) and what it makes of their output: the installed packages
// whose names match one of the base names, name to version. dpkg's also
// lists a package whose removal did not end, named in `unfinished` too.
std::vector<std::string> DpkgListingCommand();
std::vector<std::string> RPMListingCommand();
base::core::Result<std::map<std::string, std::string>> DpkgListedVersions(std::string_view out,
                                                                          const std::vector<std::string>& base_names,
                                                                          std::set<std::string>* unfinished = nullptr);
base::core::Result<std::map<std::string, std::string>> RPMListedVersions(std::string_view out,
                                                                         const std::vector<std::string>& base_names);

// What the deb and rpm managers share: running a package program with its
// output captured and logged.
class PackageProgramHost : public Manager {
 public:
  PackageProgramHost(base::proc::Commander exec, std::string dravikctl_path, base::io::API* logger,
                     std::string hostname = "")
      : Exec(std::move(exec)),
        DravikctlPath(std::move(dravikctl_path)),
        Logger(logger),
        Hostname(std::move(hostname)) {}

  base::proc::Commander Exec;
  std::string DravikctlPath;
  base::io::API* Logger;
  std::string Hostname;  // names the host in failures

  // Installed packages whose names match one of the base names, name to
  // version: the package program's listing (VersionsQuery) run and read.
  base::core::Result<std::map<std::string, std::string>> InstalledVersions(const base::core::ContextPtr& ctx,
                                                                           const std::vector<std::string>& base_names);
  // The package program's listing of every installed package: the program
  // and its arguments.
  virtual std::vector<std::string> VersionsQuery() const = 0;
  // The packages of that listing's output whose names match one of the
  // base names, name to version.
  virtual base::core::Result<std::map<std::string, std::string>> ParseVersions(
      const std::string& out, const std::vector<std::string>& base_names) = 0;
  // Whether the last InstalledVersions listed `name` for what a removal that
  // did not end left of it.
  virtual bool RemovalUnfinished(const std::string& name) const { return false; }

  base::core::Result<std::vector<PackageInfo>> InstalledPackages(const base::core::ContextPtr& ctx) override;

  base::core::Result<std::string> activeDravikctlPath(const base::core::ContextPtr& ctx);
  base::core::Result<std::string> activeServerPackage(const base::core::ContextPtr& ctx);

 protected:
  struct Ran {
    std::string out;
    std::string err;
  };
  // Runs the program; a failure is logged with both outputs and returned.
  // A program the host lacks fails as "<program> is not installed on
  // <host>", its command line logged at -v.
  base::core::Result<Ran> run(const base::core::ContextPtr& ctx, const std::string& program,
                              const std::vector<std::string>& args);
  // The failure log of `run`, for output that does not parse.
  void LogFailure(const std::string& head, const Ran& ran);
  void LogSuccess(const std::string& head, const Ran& ran);
};

class DpkgHost final : public PackageProgramHost {
 public:
  using PackageProgramHost::PackageProgramHost;

  std::vector<std::string> VersionsQuery() const override;
  // Also lists a package whose removal dpkg did not finish.
  base::core::Result<std::map<std::string, std::string>> ParseVersions(
      const std::string& out, const std::vector<std::string>& base_names) override;
  bool RemovalUnfinished(const std::string& name) const override { return unfinished_.count(name) > 0; }
  base::core::Error Install(const base::core::ContextPtr& ctx, const std::string& path, bool is_preinstalled,
                            bool set_active) override;
  base::core::Result<std::string> Owner(const base::core::ContextPtr& ctx, const std::string& path) override;
  base::core::Error Uninstall(const base::core::ContextPtr& ctx, const std::string& name) override;

 private:
  std::set<std::string> unfinished_;
};

class RPMHost final : public PackageProgramHost {
 public:
  using PackageProgramHost::PackageProgramHost;

  std::vector<std::string> VersionsQuery() const override;
  base::core::Result<std::map<std::string, std::string>> ParseVersions(
      const std::string& out, const std::vector<std::string>& base_names) override;
  base::core::Error Install(const base::core::ContextPtr& ctx, const std::string& path, bool is_preinstalled,
                            bool set_active) override;
  base::core::Result<std::string> Owner(const base::core::ContextPtr& ctx, const std::string& path) override;
  base::core::Error Uninstall(const base::core::ContextPtr& ctx, const std::string& name) override;
};

}  // namespace traskel::fleet::pkg
