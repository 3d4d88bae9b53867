/*
 * Decides whether a new host may join the registered ones, cheapest checks first. Locality and
 * hostname are compared in memory; only then is the new host's key fingerprint computed and
 * compared with those of the registered hosts, one pool unit for each. The units report over a
 * shared channel that ParallelCheck drains while it shows progress, and the first conflict
 * received ends the wait. The caller then cancels the pool and waits for it, because the units
 * hold references to the caller's arguments.
 */
#include "fleet/system/conflicts.h"

#include "base/concurrency/done_chan.h"
#include "base/concurrency/worker_pool.h"
#include "base/io/api.h"
#include "fleet/system/fingerprint.h"

namespace traskel::fleet::system {
namespace {

// A host without credentials gives port 0.
int PortOf(const Host& host) { return host.Credentials() ? host.Credentials()->Port : 0; }

void WarnNoFingerprint(base::io::API& io, const std::string& hostname, const base::core::Error& err) {
  io.Println(fmt::format(
                 "failed to calculate unique fingerprint for host {}, skipping host-key based "
                 "uniqueness check; please ensure that all registered hosts are unique; error = {}",
                 hostname, err.Message()))
      .Ignore();
}

// The waiting half of the check: the first real error of the units, the
// pool's completion, or the end of `ctx`, whichever comes first. Either end
// closes the channel; a unit's report is always taken before the pool
// completes, so completion loses none.
base::core::Error ParallelCheck(const base::core::ContextPtr& ctx, base::io::API& io,
                                const std::shared_ptr<base::core::Channel<base::core::Error>>& errs,
                                const base::concurrency::ParallelDoneChan& done) {
  io.Spin("Performing host checks").Ignore();
  // Both subscriptions are named so that they last as long as the receive loop. The callbacks hold
  // their own reference to the channel.
  base::core::Subscription on_done = done.Context()->OnDone([errs] { errs->Close(); });
  base::core::Subscription on_end = ctx->OnDone([errs] { errs->Close(); });
  while (std::optional<base::core::Error> result = errs->Receive()) {
    // An empty error is a unit's report that it has finished, not a result to return.
    if (!*result) continue;
    io.StopSpin();
    io.Fail("Host check failed.").Ignore();
    return *result;
  }
  // The channel closes both on completion and when `ctx` ends, so the loop's end alone does not
  // tell them apart. Without this test an interrupted check would be announced as successful.
  if (base::core::Error err = ctx->Err()) {
    io.StopSpin();
    io.Fail(fmt::format("Aborting ({})", err.Message())).Ignore();
    return err;
  }
  io.StopSpin();
  io.Succeed("Successfully performed host check. No duplicate hosts found.").Ignore();
  return {};
}

}  // namespace

// Two empty strings do not count as equal, so a path unset on both hosts is not taken for a shared
// one.
bool IsNonEmptyAndEqual(std::string_view a, std::string_view b) { return !a.empty() && a == b; }

// With install directories /a and /b and no other paths set, this is true. If both hosts also name
// /bin/x as their dravikctl path, it is false, because they share that file.
bool IsTarAndConfiguredSeparately(const Host& a, const Host& b) {
  return !a.TarInstallDir().empty() && !b.TarInstallDir().empty() &&
         a.TarInstallDir() != b.TarInstallDir() &&
         !IsNonEmptyAndEqual(a.DravikctlPath(), b.DravikctlPath()) &&
         !IsNonEmptyAndEqual(a.DravikctlConfigPath(), b.DravikctlConfigPath());
}

base::core::Error CheckHostForConflicts(const base::core::ContextPtr& ctx, base::io::API& io,
                                        const base::proc::Commander& exec, int workers,
                                        bool allow_duplicate_fingerprints, const Host& host,
                                        const std::vector<HostPtr>& hosts) {
  if (hosts.empty()) return {};
  for (const HostPtr& h : hosts) {
    // Both tests run for one registered host before the next is looked at, so the order of `hosts`
    // decides which conflict is reported.
    if (host.IsLocal() && h->IsLocal()) {
      return base::core::Errorf(
          "existing local host found: {}. Traskel only supports having a single host designated "
          "as \"localhost\". Use `plenk-traskel-config list-hosts` to get the list of registered "
          "hosts",
          h->Hostname());
    }
    if (h->Hostname() == host.Hostname()) {
      return base::core::Errorf("duplicate hostname: {}", h->Hostname());
    }
  }
  // The flag waives only the fingerprint comparison; the local-host and hostname rules above hold
  // regardless.
  if (allow_duplicate_fingerprints) return {};

  // Computed once, before any unit starts, since every unit compares against it. A failure here
  // leaves nothing to compare, so it gives a warning and no conflict.
  auto fingerprint = GetHostFingerprint(ctx, exec, host.Hostname(), PortOf(host));
  if (!fingerprint.ok()) {
    WarnNoFingerprint(io, host.Hostname(), fingerprint.error());
    return {};
  }

  // The units run under a context of this call, so that they all end (their
  // keyscans killed) before it returns, whatever the outcome.
  auto [pool_ctx, cancel_pool] = base::core::WithCancel(ctx);
  auto cancel = base::concurrency::NewDoneChan();
  base::concurrency::ErrorChan errs;
  std::vector<base::concurrency::ParallelWorkUnit> units;
  const std::string new_hostname = host.Hostname();
  for (const HostPtr& h : hosts) {
    // `h`, the hostname and the fingerprint are copied into the unit, while `io`, `exec` and
    // `host` are references that stay valid only because of the wait at the end.
    units.push_back([&io, &exec, &host, h, new_hostname, new_fp = *fingerprint, cancel,
                     sender = errs.Sender()](const base::core::ContextPtr& unit_ctx) {
      auto fp = GetHostFingerprint(unit_ctx, exec, h->Hostname(), PortOf(*h));
      if (!fp.ok()) {
        // A keyscan killed by cancellation also fails; these tests keep it from being reported as
        // a fingerprint problem once the outcome is settled.
        if (!cancel->Closed() && !unit_ctx->Done()) {
          WarnNoFingerprint(io, h->Hostname(), fp.error());
        }
      } else if (*fp == new_fp && !IsTarAndConfiguredSeparately(*h, host)) {
        sender->Send(
            base::core::Errorf("host {} has the same ssh host keys as {}, traskel doesn't "
                               "support registering the same host twice. Please confirm that "
                               "those hosts are indeed different and are not using identical "
                               "SSH host keys; see {} for more info. If you understand the "
                               "risks of duplicate hosts and are sure that the above hosts "
                               "are not the same then you may re-run this command with the "
                               "--allow-duplicate-host-fingerprints flag.",
                               new_hostname, h->Hostname(), kDuplicateFingerprintDocsURL));
      }
      // Sent on every path, so a conflicting unit sends twice: its error first, then this empty
      // report.
      sender->Send(base::core::Error());
    });
  }
  base::concurrency::ParallelDoneChan done =
      base::concurrency::ParallelExecuteWithCancel(pool_ctx, workers, std::move(units), cancel);
  base::core::Error err = ParallelCheck(ctx, io, errs.Sender(), done);
  // `cancel` is closed before the context is cancelled, so a unit whose keyscan is cut short finds
  // it closed and prints no warning. Nothing receives after ParallelCheck returns, so the channel
  // is closed as well before the wait. The wait must come last: until it returns, units may still
  // use the referenced arguments.
  cancel->Close();
  cancel_pool();
  errs.channel().Close();
  done.Wait();
  return err;
}

}  // namespace traskel::fleet::system
