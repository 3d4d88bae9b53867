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

namespace traskel::ops::package_utils {

using fleet::pkg::Metadata;
using fleet::pkg::PackageInfo;
using fleet::pkg::Type;

struct InstallReport {
  base::core::Error err;
  std::string name;  // the package being installed
  std::string hostname;
};

struct HostPackages {
  base::core::Error err;
  std::vector<PackageInfo> packages;
  fleet::system::HostID hostID;
  std::string hostname;
  // The error is the package manager's listing, not the connection's.
  bool listing_failed = false;
};

using InstallReports = base::core::Channel<InstallReport>;
using HostPackagesReports = base::core::Channel<HostPackages>;

class Installer {
 public:
  virtual ~Installer() = default;
  virtual base::core::Error Install(const base::core::ContextPtr& ctx, model::env::Env& env,
                                    const fleet::system::HostPtr& host, Type type, const std::string& path,
                                    bool is_preinstalled, bool set_active) = 0;
};

base::concurrency::ParallelWorkUnit InstallHelper(model::env::Env& env, fleet::system::HostPtr host, Metadata meta,
                                                  Installer& installer, std::shared_ptr<InstallReports> reports,
                                                  std::string path, bool is_preinstalled, bool set_active);

// One line per report, the summary; the last failure's error. `failed`, when
// given, gets the names of the hosts whose install failed, in report order.
base::core::Error PrintInstallReports(model::env::Env& env, const Metadata& meta, InstallReports& reports,
                                      const base::concurrency::ParallelDoneChan& finished, int hosts,
                                      std::vector<std::string>* failed = nullptr);

base::concurrency::ParallelWorkUnit GetInstalledPackagesHelper(model::env::Env& env, fleet::system::HostPtr host,
                                                               std::shared_ptr<HostPackagesReports> reports, Type type);

// What the hosts listed: the packages of every host that answered, each
// host that could not be reached with its error, and the hosts whose
// listing failed (logged and left out of `packages`).
struct CollectedPackages {
  std::map<fleet::system::HostID, std::vector<PackageInfo>> packages;
  // In order of arrival: the connections' errors as they came (each names
  // its host), and the failed listings, each wrapped with its host's name.
  std::vector<std::pair<std::string, base::core::Error>> failures;
  std::vector<std::pair<std::string, base::core::Error>> unlisted;

  // None when every host was reached; else the first connection error,
  // unchanged. A failed listing is no error.
  base::core::Error Err() const;
  // As Err; when every host was reached, the failed listings combined: for
  // callers that must never take a host left out for one without packages.
  base::core::Error ErrWithUnlisted() const;
};

// Reads every report until the pool has finished and none is waiting.
CollectedPackages CollectInstalledPackages(HostPackagesReports& reports,
                                           const base::concurrency::ParallelDoneChan& finished);

// The installed server packages of `hosts` (each list sorted by name), on
// the pool with the environment's parallelism.
CollectedPackages ListInstalledPackages(const base::core::ContextPtr& ctx, model::env::Env& env,
                                        const std::vector<fleet::system::HostPtr>& hosts, Type type);

// The display form of a resolved release: "7.3.2", "7.3.2-0123456789 (7.3)",
// with " (channel)" outside production.
std::string FormatVersion(const fleet::brisel::ReleaseSpec& given, const fleet::brisel::PackageSpec& resolved);

// "host" for one, "hosts" for any other count.
inline const char* HostWord(size_t count) { return count == 1 ? "host" : "hosts"; }

}  // namespace traskel::ops::package_utils
