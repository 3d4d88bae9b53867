/*
 * Builds the per-host work units for installing and listing packages, and turns their reports into
 * output, results and errors. A unit runs on the worker pool and sends its outcome into a shared
 * channel; the reading side runs on the caller's task, so the counters and result maps need no
 * lock. Both readers go through `ReadAll`, which ends only once the pool has finished and the
 * channel is drained. Connection errors and listing errors stay apart all the way, because callers
 * treat them differently. `FormatVersion` stands alone and only builds text.
 */
#include "ops/package_utils/package_utils.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/core/errors.h"
#include "base/io/manager.h"

namespace traskel::ops::package_utils {

// `env` and `installer` are captured by reference and must outlive the unit's run; the channel is
// shared, and the other arguments are copied. The installer's error travels in the report, so a
// failed host does not stop the others from here.
base::concurrency::ParallelWorkUnit InstallHelper(model::env::Env& env, fleet::system::HostPtr host, Metadata meta,
                                                  Installer& installer, std::shared_ptr<InstallReports> reports,
                                                  std::string path, bool is_preinstalled, bool set_active) {
  return [&env, host, meta, &installer, reports, path, is_preinstalled, set_active](const base::core::ContextPtr& ctx) {
    base::core::Error err = installer.Install(ctx, env, host, meta.Type, path, is_preinstalled, set_active);
    reports->Send({err, meta.Name, host->Hostname()});
  };
}

namespace {

// Calls `fn` with every report until the pool has finished and none waits.
template <class T, class Fn>
void ReadAll(base::core::Channel<T>& reports, const base::concurrency::ParallelDoneChan& finished, Fn fn) {
  while (auto report = reports.Receive(finished.Context())) fn(*report);
  // The loop above stops when the pool's context ends, which can leave reports queued. After the
  // wait no unit can send any more, so the loop below takes the rest without blocking.
  finished.Wait();
  while (auto report = reports.TryReceive()) fn(*report);
}

}  // namespace

// `hosts` is the expected total, used for the "(n/total)" counters and to choose the summary; it
// does not decide when reading ends. With several failures the returned error is the one that
// arrived last.
base::core::Error PrintInstallReports(model::env::Env& env, const Metadata& meta, InstallReports& reports,
                                      const base::concurrency::ParallelDoneChan& finished, int hosts,
                                      std::vector<std::string>* failed) {
  base::io::Manager& io = *env.Io;
  std::string spin = fmt::format("Installing {} on {} hosts", meta.Name, hosts);
  io.Spin(spin).Ignore();
  int n = 0, installed = 0;
  base::core::Error last;
  ReadAll(reports, finished, [&](const InstallReport& r) {
    ++n;
    if (r.err) {
      io.Fail(fmt::format("Failed to install {} on host {} ({}/{})", r.name, r.hostname, n, hosts))
          .Ignore();
      last = r.err;
      if (failed) failed->push_back(r.hostname);
    } else {
      io.Succeed(fmt::format("Installed {} on host {} ({}/{})", r.name, r.hostname, n, hosts))
          .Ignore();
      ++installed;
    }
    // The spinner is started again after each result line, until `StopSpin` at the end.
    io.Spin(spin).Ignore();
  });
  // One success is enough for this summary, even when other hosts failed: with 3 hosts and 1
  // failure it says "2 hosts", and the failure still comes back as the error.
  if (installed > 0) {
    io.Succeed(fmt::format("Successfully installed on {} {}", installed, HostWord(installed)))
        .Ignore();
  } else if (hosts != 0) {
    io.Fail(fmt::format("Failed to install {} on any host", meta.Name)).Ignore();
  } else {
    io.Succeed(fmt::format("No hosts to install {} on", meta.Name)).Ignore();
  }
  io.StopSpin();
  return last;
}

// Sends exactly one report on each path: connection error, listing error or sorted packages. `env`
// is held by reference and must outlive the unit.
base::concurrency::ParallelWorkUnit GetInstalledPackagesHelper(model::env::Env& env, fleet::system::HostPtr host,
                                                               std::shared_ptr<HostPackagesReports> reports,
                                                               Type type) {
  return [&env, host, reports, type](const base::core::ContextPtr& ctx) {
    auto conn = env.ConnectionManager->Connection(host);
    if (!conn.ok()) {
      // `listing_failed` keeps its default of false here, which is what marks this error as the
      // connection's for the collector.
      reports->Send({conn.error(), {}, host->ID(), host->Hostname()});
      return;
    }
    auto manager = type.Manager(host, *conn, env.Io.get());
    auto packages = manager->InstalledPackages(ctx);
    if (!packages.ok()) {
      env.Io->Logf("Error getting installed packages for host {}: {}", host->Hostname(),
                   packages.error().Message());
      env.Io->Debugf("Traceback:\n{}\n{}\n", packages.error().Message(),
                     packages.error().StackText());
      // Left out of the packages; a caller that must not guess sees it.
      reports->Send({packages.error(), {}, host->ID(), host->Hostname(), true});
      return;
    }
    // Names compare as plain text, not as versions: "quarneldb-server7.3.10" sorts before
    // "quarneldb-server7.3.2" because '1' is less than '2'.
    std::sort(packages->begin(), packages->end(),
              [](const PackageInfo& a, const PackageInfo& b) { return a.Name < b.Name; });
    reports->Send({{}, std::move(*packages), host->ID(), host->Hostname()});
  };
}

base::core::Error CollectedPackages::Err() const {
  return failures.empty() ? base::core::Error() : failures.front().second;
}

// A connection error takes precedence, and the failed listings are then not mentioned. They are
// combined only when `failures` is empty.
base::core::Error CollectedPackages::ErrWithUnlisted() const {
  if (base::core::Error err = Err()) return err;
  std::vector<base::core::Error> errs;
  for (const auto& [hostname, err] : unlisted) errs.push_back(err);
  return base::core::Combine(errs);
}

CollectedPackages CollectInstalledPackages(HostPackagesReports& reports,
                                           const base::concurrency::ParallelDoneChan& finished) {
  CollectedPackages collected;
  ReadAll(reports, finished, [&](HostPackages& r) {
    if (r.err && !r.listing_failed) {
      // The connection's own error, which names the host.
      collected.failures.emplace_back(r.hostname, r.err);
      return;
    }
    if (r.err) {
      collected.unlisted.emplace_back(
          r.hostname, base::core::Wrapf(r.err, "could not get the installed packages of host {}", r.hostname));
      return;
    }
    // A host that answered with no packages still gets an entry, an empty list, so a missing key
    // means the host failed or did not report.
    collected.packages[r.hostID] = std::move(r.packages);
  });
  return collected;
}

// The units refer to `env`, which holds because collecting waits for the pool to finish before
// this returns.
CollectedPackages ListInstalledPackages(const base::core::ContextPtr& ctx, model::env::Env& env,
                                        const std::vector<fleet::system::HostPtr>& hosts, Type type) {
  auto reports = std::make_shared<HostPackagesReports>();
  std::vector<base::concurrency::ParallelWorkUnit> units;
  for (const auto& host : hosts) units.push_back(GetInstalledPackagesHelper(env, host, reports, type));
  auto finished = base::concurrency::ParallelExecuteWithCancel(ctx, env.Parallelism, std::move(units),
                                                               base::concurrency::NewDoneChan());
  return CollectInstalledPackages(*reports, finished);
}

// With version 7.3.2 and hash 0123456789abcdef, `full` is "7.3.2-0123456789". A tag of "7.3"
// matches neither the version nor `full`, so it is shown in brackets after `full`, and a "dev"
// channel is added last: "7.3.2-0123456789 (7.3) (dev)".
std::string FormatVersion(const fleet::brisel::ReleaseSpec& given, const fleet::brisel::PackageSpec& resolved) {
  // A hash shorter than ten characters is taken whole.
  std::string hash = resolved.CommitHash.substr(0, std::min<size_t>(10, resolved.CommitHash.size()));
  std::string full = resolved.Version + "-" + hash;
  std::string text;
  // An unset release, "latest" or the exact version adds nothing to the resolved version, so the
  // hash is left out.
  if (!given.IsSet() || given.Tag == "latest" || given.Tag == resolved.Version) {
    text = resolved.Version;
  } else if (given.Tag == full) {
    text = given.Tag;
  } else {
    text = fmt::format("{} ({})", full, given.Tag);
  }
  if (resolved.Channel == "production") return text;
  return fmt::format("{} ({})", text, resolved.Channel);
}

}  // namespace traskel::ops::package_utils
