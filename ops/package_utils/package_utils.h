// Package work on many hosts runs as one unit per host on the worker pool;
// each unit sends one report, and a printer or collector on the command's
// own task turns the reports into one line per host, a summary and the
// command's error.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/concurrency/worker_pool.h"
#include "base/core/channel.h"
#include "fleet/brisel/brisel.h"
#include "fleet/pkg/types.h"
#include "fleet/system/host.h"
#include "model/env/env.h"

namespace traskel::package_utils {

using system::pkg::Metadata;
using system::pkg::PackageInfo;
using system::pkg::Type;

struct InstallReport {
  util::Error err;
  std::string name;  // the package being installed
  std::string hostname;
};

struct HostPackages {
  util::Error err;
  std::vector<PackageInfo> packages;
  system::HostID hostID;
  std::string hostname;
  // The error is the package manager's listing, not the connection's.
  bool listing_failed = false;
};

using InstallReports = util::Channel<InstallReport>;
using HostPackagesReports = util::Channel<HostPackages>;

class Installer {
 public:
  virtual ~Installer() = default;
  virtual util::Error Install(const util::ContextPtr& ctx, config::Env& env,
                              const system::HostPtr& host, Type type, const std::string& path,
                              bool is_preinstalled, bool set_active) = 0;
};

util::ParallelWorkUnit InstallHelper(config::Env& env, system::HostPtr host, Metadata meta,
                                     Installer& installer,
                                     std::shared_ptr<InstallReports> reports, std::string path,
                                     bool is_preinstalled, bool set_active);

// One line per report, the summary; the last failure's error. `failed`, when
// given, gets the names of the hosts whose install failed, in report order.
util::Error PrintInstallReports(config::Env& env, const Metadata& meta, InstallReports& reports,
                                const util::ParallelDoneChan& finished, int hosts,
                                std::vector<std::string>* failed = nullptr);

util::ParallelWorkUnit GetInstalledPackagesHelper(config::Env& env, system::HostPtr host,
                                                  std::shared_ptr<HostPackagesReports> reports,
                                                  Type type);

// What the hosts listed: the packages of every host that answered, each
// host that could not be reached with its error, and the hosts whose
// listing failed (logged and left out of `packages`).
struct CollectedPackages {
  std::map<system::HostID, std::vector<PackageInfo>> packages;
  // In order of arrival: the connections' errors as they came (each names
  // its host), and the failed listings, each wrapped with its host's name.
  std::vector<std::pair<std::string, util::Error>> failures;
  std::vector<std::pair<std::string, util::Error>> unlisted;

  // None when every host was reached; else the first connection error,
  // unchanged. A failed listing is no error.
  util::Error Err() const;
  // As Err; when every host was reached, the failed listings combined: for
  // callers that must never take a host left out for one without packages.
  util::Error ErrWithUnlisted() const;
};

// Reads every report until the pool has finished and none is waiting.
CollectedPackages CollectInstalledPackages(HostPackagesReports& reports,
                                           const util::ParallelDoneChan& finished);

// The installed server packages of `hosts` (each list sorted by name), on
// the pool with the environment's parallelism.
CollectedPackages ListInstalledPackages(const util::ContextPtr& ctx, config::Env& env,
                                        const std::vector<system::HostPtr>& hosts, Type type);

// The display form of a resolved release: "7.3.2", "7.3.2-0123456789 (7.3)",
// with " (channel)" outside production.
std::string FormatVersion(const brisel::ReleaseSpec& given, const brisel::PackageSpec& resolved);

// "host" for one, "hosts" for any other count.
inline const char* HostWord(size_t count) { return count == 1 ? "host" : "hosts"; }

}  // namespace traskel::package_utils
