/*
 * Builds a plan and an action that share one list of hosts. The plan picks the hosts, counts their
 * nodes and fills the list; the action reads it, so it depends on the plan having run before. The
 * list and the removal's inputs sit behind shared pointers, which keeps them alive after the
 * building function has returned.
 */
#include "ops/host_registration/unregister_host.h"

#include <fmt/core.h>
#include <fmt/format.h>

#include <memory>

#include "base/io/api.h"
#include "base/text/outline/outline.h"
#include "base/text/shellquote.h"
#include "model/cluster/snapshot.h"
#include "model/config/state.h"
#include "ops/host_registration/register_args.h"

namespace traskel::ops::host_registration {
namespace {

using fleet::system::HostPtr;

const char* HostWord(size_t count) { return count == 1 ? "host" : "hosts"; }

}  // namespace

// Each argument is quoted on its own before the joining spaces go in, so a path with spaces stays
// one argument.
std::string RegisterHostCommandLine(const fleet::system::Host& host) {
  return fmt::format("plenk-traskel-config register-host {}",
                     fmt::join(base::text::ShellquoteMany(GetRegisterHostArgs(host)), " "));
}

base::io::ActionWithPlan UnregisterHostActionWithPlan(HostRemoval parts, UnregisterHostOptions options) {
  // Filled by the plan, read by the action: the action removes exactly the
  // hosts of the confirmed plan.
  auto planned = std::make_shared<std::vector<HostWithNodeCount>>();
  auto shared = std::make_shared<HostRemoval>(std::move(parts));

  base::io::Plan plan = [shared, planned, options]() -> base::core::Result<base::text::outline::MaybeTree> {
    // A plan that runs again starts afresh; otherwise its hosts would be in the list twice and the
    // action would count them double.
    planned->clear();
    std::vector<HostPtr> hosts;
    if (!options.Host.empty()) {
      auto host = shared->Snapshot->LookupHost(options.Host);
      if (!host.ok()) return host.error();
      hosts.push_back(*host);
    } else {
      hosts = shared->State->Read();
    }
    if (hosts.empty()) return base::text::outline::MaybeTree();

    base::text::outline::Tree lines;
    for (const HostPtr& host : hosts) {
      // A failed listing leaves -1, which shows as an unknown number of nodes. It is logged and
      // does not stop the removal, so a host that cannot be reached can still be unregistered.
      NodeCount count = -1;
      auto nodes = shared->Snapshot->ListNodesOnHost(shared->Ctx, host);
      if (nodes.ok()) {
        count = static_cast<NodeCount>(nodes->size());
      } else {
        shared->Io->Logf("Unable to list nodes on host {}, error occurred: {}", host->Hostname(),
                         nodes.error().Message());
      }
      planned->emplace_back(host, count);
      lines.Add(fmt::format("{} ({})", host->Hostname(), ShowNodeCount(count)));
    }
    return base::text::outline::MaybeTree(
        base::text::outline::Outline({"Traskel will unregister the following hosts:", lines}));
  };

  base::io::Action action = [shared, planned, options]() -> base::core::Error {
    base::io::API& io = *shared->Io;
    const size_t n = planned->size();
    io.Spin(fmt::format("Removing {} {}", n, HostWord(n))).Ignore();
    std::vector<HostPtr> hosts;
    // The removal gets the hosts themselves, without the wrappers that carry the counts.
    for (const HostWithNodeCount& h : *planned) hosts.push_back(h.Unwrap());
    // An error returns before the success line and the re-register lines, since those would
    // describe a removal that did not happen.
    if (base::core::Error err = shared->Unregister(hosts)) {
      io.Fail(fmt::format("Failed to unregister {}", HostWord(n))).Ignore();
      return err;
    }
    io.Succeed(fmt::format("Successfully unregistered {} {}", n, HostWord(n))).Ignore();
    if (options.HideUndoActionHelp) return {};
    io.Println("If you want to re-register the hosts use the following commands:\n").Ignore();
    // The hosts come from the planned list, so their details are still at hand after they have
    // left the state.
    for (const HostPtr& host : hosts) io.Println(RegisterHostCommandLine(*host)).Ignore();
    io.Println("").Ignore();
    return {};
  };

  return base::io::ActionWithPlan(std::move(action), std::move(plan));
}

}  // namespace traskel::ops::host_registration
