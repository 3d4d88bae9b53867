/*
 * Starts and stops a cluster's nodes one role group at a time, with the hosts of a group handled
 * in parallel. RunUnits creates one unit per host, which tries systemd first and dravikctl second
 * and sends a single report over a channel; PrintReports reads that channel on the calling thread
 * and turns the reports into lines and one error. A group has to finish without error before the
 * next begins, and a start also polls the group's nodes until they are connectable. The public
 * entry points at the end only supply the real NodeControl factory.
 */
#include "ops/start_stop/start_stop.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <set>
#include <utility>

#include "base/concurrency/worker_pool.h"
#include "base/core/channel.h"
#include "base/core/errors.h"
#include "base/core/textcompat.h"
#include "base/io/api.h"
#include "base/text/textwrap/textwrap.h"
#include "fleet/systemd_client/systemd_client.h"

namespace traskel::ops::start_stop {
namespace {

using Record = db::dravikctl::outputv1::Node;

// A unit's single report; an empty `err` means the host succeeded.
struct StartNodeResult {
  base::core::Error err;
  std::string hostname;
};

const char* RoleName(db::dravik::Role role) {
  switch (role) {
    case db::dravik::Role::Master: return "Master";
    case db::dravik::Role::Aggregator: return "Aggregator";
    case db::dravik::Role::Leaf: return "Leaf";
    default: return "Unknown";
  }
}

// The role name and a blank, or nothing for Unknown (start texts only).
std::string StartRoleText(db::dravik::Role role) {
  return role == db::dravik::Role::Unknown ? "" : std::string(RoleName(role)) + " ";
}

// Counts node IDs, not hosts: two hosts with three IDs and one give 4. A role whose hosts have no
// IDs counts as 0 and is skipped by the callers.
size_t CountNodes(const model::cluster::HostNodeIDs& hosts) {
  size_t count = 0;
  for (const auto& [host, ids] : hosts) count += ids.size();
  return count;
}

const char* Plural(size_t count, const char* one, const char* many) {
  return count == 1 ? one : many;
}

// The full ID for `id` among the host's nodes, and whether it runs.
base::core::Result<std::pair<std::string, bool>> IsNodeRunning(
    const std::map<std::string, db::dravik::ProcessState>& states, const std::string& id) {
  // An exact match wins before prefixes are tried, so with nodes "AB" and "ABC" the ID "AB" is not
  // ambiguous.
  auto exact = states.find(id);
  const std::pair<const std::string, db::dravik::ProcessState>* found = exact != states.end() ? &*exact : nullptr;
  if (!found) {
    // The map is sorted, so all IDs with this prefix follow one another from lower_bound. For "A1"
    // among "A1F0", "A1F9" and "B2", the first is taken and the second raises the error.
    for (auto it = states.lower_bound(id); it != states.end() && it->first.starts_with(id); ++it) {
      if (found) return base::core::Errorf("multiple nodes matched {}", it->first);
      found = &*it;
    }
  }
  if (!found) return base::core::Errorf("failed to find a node with node ID {}", id);
  // Only these two states give an answer; any other is an error, as the systemd calls need a
  // definite yes or no.
  if (found->second == db::dravik::ProcessState::Running) return std::pair{found->first, true};
  if (found->second == db::dravik::ProcessState::Stopped) return std::pair{found->first, false};
  return base::core::Errorf("failed to check the state of the node with node ID {}", id);
}

enum class Action { kStart, kStop };

// The systemd road, for a host whose client exists and whose node states
// can be read. Returns true when the host is done (the error is its result),
// false when the dravikctl road must take over.
bool TrySystemd(const base::core::ContextPtr& ctx, NodeControl& control, const std::vector<std::string>& ids,
                base::io::API* io, Action action, bool disable_auto_restart, base::core::Error* result) {
  if (base::core::Error err = control.FindSystemdClient(ctx)) {
    io->Logf("Failed to find plenk-systemd-client: {}", err.Message());
    return false;
  }
  auto listed = control.ListNodes(ctx);
  // An unreadable listing is no failure of the host yet: the dravikctl road gets its try.
  if (!listed.ok()) return false;
  std::map<std::string, db::dravik::ProcessState> states;
  for (const Record& node : *listed) states[node.DravikID] = node.ProcessState;

  base::core::Error err;
  // Goes node by node and stops at the first error; nodes handled before it stay as they are.
  for (const std::string& id : ids) {
    auto state = IsNodeRunning(states, id);
    if (!state.ok()) {
      // An ID that matches no node, or several, becomes the host's result and does not lead to the
      // dravikctl road.
      err = state.error();
      break;
    }
    const auto& [full_id, running] = *state;
    // From here on the resolved full ID is used, so an abbreviated entry in `ids` still addresses
    // the right service.
    const bool service_running = control.IsServiceRunning(ctx, full_id);
    if (action == Action::kStart) {
      std::vector<std::string> args;
      if (disable_auto_restart) args.push_back("--disable-auto-restart");
      err = control.SystemdStartNode(ctx, running, service_running, full_id, args);
    } else {
      err = control.SystemdStopNode(ctx, running, service_running, full_id);
    }
    if (err) break;
  }
  // Missing systemctl rights are the one error that hands the host over. `result` stays untouched,
  // and the dravikctl road then receives all of `ids`, including nodes already handled here.
  if (err && err.As<fleet::systemd_client::SystemCtlPermissionsDenied>()) {
    io->Warn(
          "Failed to stop nodes via plenk-systemd-client. Retrying the operation by running "
          "dravikctl directly.")
        .Ignore();
    return false;
  }
  *result = std::move(err);
  return true;
}

// One host's complete work, run on a worker thread. The NodeControl made here lives for this call
// only.
base::core::Error StartStopHelperSystemd(const base::core::ContextPtr& ctx, const NodeControlFactory& factory,
                                         const fleet::system::HostPtr& host, const std::vector<std::string>& ids,
                                         base::io::API* io, Action action, bool disable_auto_restart, bool verbose) {
  // A host entry without IDs has nothing to start or stop (and no first
  // node for a verbose start).
  if (ids.empty()) return {};
  auto made = factory(ctx, host);
  if (!made.ok()) return made.error();
  NodeControl& control = **made;

  base::core::Error result;
  if (TrySystemd(ctx, control, ids, io, action, disable_auto_restart, &result)) return result;

  if (action == Action::kStop) return control.StopNodes(ctx, ids);
  std::vector<std::string> rest = ids;
  // APIVersion is asked only for a verbose start. Below 18 the verbose call is skipped and all IDs
  // go to StartNodes together.
  if (verbose && control.APIVersion(ctx) >= 18) {
    std::vector<std::string> lines;
    // Only the first node starts verbosely: with IDs a, b and c, a is started alone, then b and c
    // in one call.
    base::core::Error err = control.StartNodeVerbose(ctx, ids.front(), disable_auto_restart, &lines);
    if (!lines.empty()) {
      std::string joined;
      for (const auto& line : lines) joined += line;
      io->Println(base::text::textwrap::Dedent(fmt::format("\ndravikctl output:\n{}", joined))).Ignore();
    }
    // A failed first node ends the host's start before the others are tried. With a single ID
    // nothing is left, and returning here keeps StartNodes from being called with an empty list.
    if (err || ids.size() == 1) return err;
    rest.erase(rest.begin());
  }
  return control.StartNodes(ctx, rest, disable_auto_restart);
}

// Each unit copies the shared pointer, so the channel stays valid for a unit even after this
// struct is gone. The destructor closes it on every way out of a role's turn, early error returns
// included.
struct Reports {
  std::shared_ptr<base::core::Channel<StartNodeResult>> channel =
      std::make_shared<base::core::Channel<StartNodeResult>>(0);
  ~Reports() { channel->Close(); }
};

// Runs one unit per host of the role; the reports arrive on `reports`.
base::concurrency::ParallelDoneChan RunUnits(const base::core::ContextPtr& ctx, const NodeControlFactory& factory,
                                             const model::cluster::HostNodeIDs& hosts, base::io::API* io, Action action,
                                             int parallelism, bool disable_auto_restart,
                                             std::set<std::string>* verbose_done, const Reports& reports) {
  std::vector<base::concurrency::ParallelWorkUnit> units;
  for (const auto& [host, ids] : hosts) {
    bool verbose = false;
    // insert().second is true only for a hostname not seen before, so a host with both leaves and
    // an aggregator gets one verbose start. This runs on the calling thread before the units
    // start, so the set needs no lock.
    if (verbose_done) verbose = verbose_done->insert(host->Hostname()).second;
    // Captures by value, so a unit owns its copies of the factory, the host and the IDs and does
    // not refer back to the map.
    units.push_back([=, ch = reports.channel](const base::core::ContextPtr& unit_ctx) {
      base::core::Error err =
          StartStopHelperSystemd(unit_ctx, factory, host, ids, io, action, disable_auto_restart, verbose);
      // Sent on failure as well as success, so that every host that was handled is counted in the
      // progress numbers.
      ch->Send(StartNodeResult{std::move(err), host->Hostname()});
    });
  }
  // Never closed: every unit of a role runs.
  return base::concurrency::ParallelExecuteWithCancel(ctx, parallelism, std::move(units),
                                                      base::concurrency::NewDoneChan());
}

// The hosts' lines as their reports come, then the count of hosts done. An
// end of `ctx` (an interrupt) is the result as it is: the units it cut short
// get no failure line of their own and no count is printed, since the run
// did not complete.
base::core::Error PrintReports(const base::core::ContextPtr& ctx, base::io::API* io, const Reports& reports,
                               const base::concurrency::ParallelDoneChan& finished, size_t host_count,
                               db::dravik::Role role, Action action) {
  const bool start = action == Action::kStart;
  // A stop spells out "Unknown", a start leaves it out: "Stopped Unknown nodes on h" but "Started
  // nodes on h".
  const std::string role_text = start ? StartRoleText(role) : std::string(RoleName(role)) + " ";
  const char* word = role == db::dravik::Role::Master ? "node" : "nodes";
  // The role's error is its last failure; with several, each host's cause
  // is kept, as the failure lines name the hosts only.
  std::vector<base::core::Error> failures;
  size_t n = 0, succeeded = 0;
  while (auto report = reports.channel->Receive(finished.Context())) {
    // Numbers follow the order of arrival, not of the map: of three hosts, the first to report
    // prints (1/3). Failed hosts advance the number too.
    ++n;
    if (report->err) {
      if (ctx->Err()) continue;
      io->Fail(fmt::format("Failed to {} {}node on {} ({}/{})", start ? "start" : "stop", role_text,
                           report->hostname, n, host_count))
          .Ignore();
      failures.push_back(report->err);
      continue;
    }
    io->Succeed(fmt::format("{} {}{} on {} ({}/{})", start ? "Started" : "Stopped", role_text, word,
                            report->hostname, n, host_count))
        .Ignore();
    ++succeeded;
  }
  // Waits for the units before judging the run, so an interrupt that came with the last reports is
  // still seen by the check below.
  finished.Wait();
  if (ctx->Err()) return ctx->Err();
  // Printed even when other hosts failed: with two of three successful it says "2 hosts", and the
  // error is still returned.
  if (succeeded > 0) {
    io->Succeed(fmt::format("Successfully {} {}{} on {} {}", start ? "started" : "stopped",
                            role_text, word, succeeded, Plural(succeeded, "host", "hosts")))
        .Ignore();
  }
  // Without failures this has to come out as no error, since the callers end the whole run on any
  // error.
  return base::core::Combine(failures);
}

// A lasting empty map, so that HostsOf can return a reference for a role that is absent.
const model::cluster::RoleMap::mapped_type kNoHosts;

// The reference points into `roles` when the role is there, so it is valid only as long as that
// map is.
const model::cluster::HostNodeIDs& HostsOf(const model::cluster::RoleMap& roles, db::dravik::Role role) {
  auto it = roles.find(role);
  return it == roles.end() ? kNoHosts : it->second;
}

}  // namespace

// Goes through the roles from the master down. A role that fails returns at once, so after a
// failed aggregator host the leaves are not asked to stop.
base::core::Error StopClusterWith(const base::core::ContextPtr& ctx, base::io::API* io,
                                  const NodeControlFactory& control, const model::cluster::RoleMap& roles,
                                  int parallelism) {
  for (auto role :
       {db::dravik::Role::Master, db::dravik::Role::Aggregator, db::dravik::Role::Leaf, db::dravik::Role::Unknown}) {
    const model::cluster::HostNodeIDs& hosts = HostsOf(roles, role);
    const size_t count = CountNodes(hosts);
    // Also avoids printing a "Stopped" line for a role that has nothing to stop.
    if (count == 0) continue;
    const char* word = Plural(count, "node", "nodes");
    io->Spin(fmt::format("Stopping {} {}", RoleName(role), word)).Ignore();
    Reports reports;
    auto finished = RunUnits(ctx, control, hosts, io, Action::kStop, parallelism, false, nullptr,
                             reports);
    if (base::core::Error err = PrintReports(ctx, io, reports, finished, hosts.size(), role, Action::kStop)) {
      return err;
    }
    io->Succeed(fmt::format("Stopped {} {}", RoleName(role), word)).Ignore();
  }
  return {};
}

// Takes the leaves first and the master after the aggregators, and waits for each group to be
// connectable before starting the next.
base::core::Error StartClusterWith(const base::core::ContextPtr& ctx, base::io::API* io,
                                   const NodeControlFactory& control, const model::cluster::RoleMap& roles,
                                   int parallelism, bool disable_auto_restart, std::chrono::milliseconds tick,
                                   std::set<std::string>* verbose_hosts) {
  // Stands in when the caller passes no set; it lasts for this call, so the verbose start is still
  // limited to one per host across the roles.
  std::set<std::string> own;
  std::set<std::string>& verbose_done = verbose_hosts ? *verbose_hosts : own;
  for (auto role :
       {db::dravik::Role::Leaf, db::dravik::Role::Aggregator, db::dravik::Role::Master, db::dravik::Role::Unknown}) {
    const model::cluster::HostNodeIDs& hosts = HostsOf(roles, role);
    const size_t count = CountNodes(hosts);
    if (count == 0) continue;
    const std::string role_text = StartRoleText(role);
    const char* word = Plural(count, "node", "nodes");
    io->Spin(fmt::format("Starting {}{}", role_text, word)).Ignore();
    Reports reports;
    auto finished = RunUnits(ctx, control, hosts, io, Action::kStart, parallelism,
                             disable_auto_restart, &verbose_done, reports);
    if (base::core::Error err = PrintReports(ctx, io, reports, finished, hosts.size(), role, Action::kStart)) {
      return err;
    }
    io->Spin(fmt::format("Waiting for {}{} to accept connections", role_text, word)).Ignore();
    // Gives no deadline, so the default of one hour applies to each role group separately.
    base::core::Error err = WaitForNodesPredicate(
        ctx, control, hosts, [](const Record& node) { return node.IsConnectable; }, io, tick);
    if (err) {
      io->Fail(fmt::format("{}{} did not come online", role_text, word)).Ignore();
      return err;
    }
    io->Succeed(fmt::format("Successfully connected to {}{}", role_text, word)).Ignore();
  }
  return {};
}

// Polls the hosts one after another on the calling thread and drops each from the list once its
// nodes pass; success means the list is empty.
base::core::Error WaitForNodesPredicate(const base::core::ContextPtr& ctx, const NodeControlFactory& control,
                                        const model::cluster::HostNodeIDs& hosts,
                                        const std::function<bool(const Record&)>& predicate, base::io::API* io,
                                        std::chrono::milliseconds tick, std::chrono::milliseconds deadline) {
  struct Poller {
    std::string hostname;
    std::unique_ptr<NodeControl> control;
    std::set<std::string> ids;
  };
  std::vector<Poller> waiting;
  for (const auto& [host, ids] : hosts) {
    // One NodeControl per host is made up front and reused in every round. A host whose control
    // cannot be made ends the wait before the first poll.
    auto made = control(ctx, host);
    if (!made.ok()) return made.error();
    waiting.push_back({host->Hostname(), std::move(*made), std::set<std::string>(ids.begin(), ids.end())});
  }
  auto [bounded, cancel] = base::core::WithTimeout(ctx, deadline);
  // The caller's end (an interrupt, its own deadline) is reported as it is;
  // the wait's own end names the nodes it still waited for.
  auto ended = [&, &bounded = bounded]() -> base::core::Error {
    // Checked first because `bounded` derives from `ctx` and ends with it; otherwise an interrupt
    // would be reported as nodes that were not ready.
    if (ctx->Err()) return ctx->Err();
    std::vector<std::string> left;
    for (const Poller& p : waiting) {
      for (const std::string& id : p.ids) left.push_back(id + " on " + p.hostname);
    }
    return base::core::WrapWithMessage(bounded->Err(),
                                       fmt::format("the nodes did not become ready within {}: {}",
                                                   base::core::FormatDuration(deadline), fmt::join(left, ", ")));
  };
  auto poll = [&, &bounded = bounded]() -> base::core::Error {
    // Rounds follow a fixed schedule, so the time spent listing does not add to the interval: with
    // a one-second tick they are due 1, 2 and 3 seconds after the start. A round that overruns is
    // followed by the next without a pause.
    auto next = base::core::Clock::now() + tick;
    // With no hosts the loop is skipped and the wait succeeds at once.
    while (!waiting.empty()) {
      if (bounded->WaitUntil(next)) return ended();
      next += tick;
      for (auto it = waiting.begin(); it != waiting.end();) {
        auto listed = it->control->ListNodes(bounded);
        // A listing cut short by the end of the wait reports that end.
        if (!listed.ok()) return bounded->Err() ? ended() : listed.error();
        bool done = true;
        for (const Record& node : *listed) {
          // Nodes outside the requested IDs are ignored, so another role's node on the same host
          // cannot hold the wait up. IDs are compared whole here, without prefix matching.
          if (it->ids.contains(node.DravikID) && !predicate(node)) {
            done = false;
            break;
          }
        }
        // erase returns the following iterator, which keeps the loop valid. A host that has passed
        // is not asked again in later rounds.
        it = done ? waiting.erase(it) : std::next(it);
      }
    }
    return {};
  };
  base::core::Error err = poll();
  // Polling sits in a lambda so that all its exits pass through here and the timeout context is
  // released.
  cancel();
  return err;
}

base::core::Error StopCluster(const base::core::ContextPtr& ctx, base::io::API* io,
                              fleet::connection_manager::ConnectionManager* connection_manager,
                              const model::cluster::RoleMap& roles, int parallelism) {
  return StopClusterWith(ctx, io, NodeControlThrough(connection_manager, io), roles, parallelism);
}

base::core::Error StartCluster(const base::core::ContextPtr& ctx, base::io::API* io,
                               fleet::connection_manager::ConnectionManager* connection_manager,
                               const model::cluster::RoleMap& roles, int parallelism, bool disable_auto_restart,
                               std::set<std::string>* verbose_hosts) {
  // The one-second tick is spelled out only because `verbose_hosts` follows it in the parameter
  // list.
  return StartClusterWith(ctx, io, NodeControlThrough(connection_manager, io), roles, parallelism, disable_auto_restart,
                          std::chrono::seconds(1), verbose_hosts);
}

base::core::Error WaitForNodesConnectable(const base::core::ContextPtr& ctx,
                                          fleet::connection_manager::ConnectionManager* connection_manager,
                                          const model::cluster::HostNodeIDs& hosts, base::io::API* io) {
  // Tick and deadline are left to the defaults, one second and `kNodesReadyDeadline`.
  return WaitForNodesPredicate(ctx, NodeControlThrough(connection_manager, io), hosts,
                               [](const Record& node) { return node.IsConnectable; }, io);
}

}  // namespace traskel::ops::start_stop
