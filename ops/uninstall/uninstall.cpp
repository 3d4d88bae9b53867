/*
 * Removes server packages from hosts in parallel and tells the user how it went. The helpers wrap
 * a remover call into a work unit that sends one report, success or failure, to a shared channel.
 * The printer takes the reports from that channel as they come, then prints a summary based on how
 * many hosts succeeded.
 */
#include "ops/uninstall/uninstall.h"

#include <fmt/format.h>

#include "base/core/interrupt.h"
#include "base/io/manager.h"

namespace traskel::ops::uninstall {

namespace {
const char* HostWord(int count) { return count == 1 ? "host" : "hosts"; }
}  // namespace

// The unit keeps references to env and remover, so both must outlive its run; the channel is held
// through a shared pointer.
base::concurrency::ParallelWorkUnit OneHelper(Env& env, HostPtr host, Type type, OneRemover& remover,
                                              std::shared_ptr<Reports> reports, std::string version) {
  return [&env, host, type, &remover, reports, version](const base::core::ContextPtr& ctx) {
    reports->Send({remover.UninstallOne(ctx, env, host, type, version), host->Hostname()});
  };
}

base::concurrency::ParallelWorkUnit AllHelper(Env& env, HostPtr host, Type type, AllRemover& remover,
                                              std::shared_ptr<Reports> reports) {
  return [&env, host, type, &remover, reports](const base::core::ContextPtr& ctx) {
    reports->Send({remover.UninstallAll(ctx, env, host, type), host->Hostname()});
  };
}

base::core::Error PrintReports(Env& env, Reports& reports, const base::concurrency::ParallelDoneChan& finished,
                               int hosts, const std::string& version) {
  base::io::Manager& io = *env.Io;
  int n = 0, removed = 0;
  base::core::Error last;
  auto print = [&](const UninstallReport& r) {
    // Failures count too, so the number is the order of arrival: with three hosts, the second
    // report prints (2/3) whatever its result.
    ++n;
    if (r.err) {
      last = r.err;
      // A removal that an interrupt stopped is no failure of the host: the
      // interrupted command names the hosts that still hold a package.
      if (base::core::InterruptNoted()) return;
      io.Fail(fmt::format("Failed to uninstall from host {} ({}/{})", r.hostname, n, hosts)).Ignore();
    } else {
      io.Succeed(fmt::format("Successfully uninstalled from host {} ({}/{})", r.hostname, n, hosts))
          .Ignore();
      ++removed;
    }
  };
  while (auto r = reports.Receive(finished.Context())) print(*r);
  // Units may still have left reports in the channel when the first loop ends, so the rest is
  // drained only after all work is done.
  finished.Wait();
  while (auto r = reports.TryReceive()) print(*r);

  // One success is enough for the success summary, even though the returned error still tells of a
  // failure. After an interrupt with nothing removed there is no summary line.
  if (removed > 0 && !version.empty()) {
    io.Succeed(fmt::format("Successfully uninstalled quarneldb-server {} from {} {}", version,
                           removed, HostWord(removed)))
        .Ignore();
  } else if (removed > 0) {
    io.Succeed(fmt::format("Successfully uninstalled all versions of quarneldb-server from {} {}",
                           removed, HostWord(removed)))
        .Ignore();
  } else if (hosts != 0 && !base::core::InterruptNoted()) {
    io.Fail("Failed to uninstall quarneldb-server from any host").Ignore();
  } else if (hosts == 0) {
    io.Succeed("No hosts to uninstall quarneldb-server from").Ignore();
  }
  return last;
}

}  // namespace traskel::ops::uninstall
