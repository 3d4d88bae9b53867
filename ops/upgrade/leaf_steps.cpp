/*
 * Takes the leaves of one availability group out of the cluster and later puts them back.
 * Detaching writes each leaf into the run's undo journal before touching it and ends by waiting
 * for promotions in the other group. Attaching strikes each leaf's entry once it is back. The two
 * steps share only that journal, so the undo of the detach step picks, from the leaves it
 * remembers, those whose entry is still there.
 */
#include "ops/upgrade/leaf_steps.h"

#include <fmt/format.h>

#include "base/concurrency/timers.h"
#include "base/io/api.h"
#include "base/io/exit.h"
#include "db/dravik/errors.h"
#include "model/env/env.h"
#include "model/host_selection/connectors.h"
#include "ops/upgrade/undo_journal.h"

namespace traskel::ops::upgrade {
namespace {

using model::cluster::Node;
namespace privilege = host::privilege;

const std::map<uint16_t, std::vector<std::string>> kDetachRetryable = {
    {2260, {}}, {1735, {}}, {1772, {"LOCK PROMOTE"}}};
// These texts describe a leaf that is still recovering, so RetryAttachLeaf answers them by waiting
// for the leaf, not by asking the user.
const std::map<uint16_t, std::vector<std::string>> kAttachRetryable = {
    {1811, {"it is in the 'provisioning' state", "its reprovisioning", "is in the recovering state"}}};

std::string At(const Node& n) { return fmt::format("'{}':{}", n.Host->Hostname(), n.Port); }

// Knows two groups only: 1 gives 2, and anything else gives 1.
int PairGroup(int group) { return group == 1 ? 2 : 1; }

// A group without leaves gives an empty list, not an error.
base::core::Result<std::vector<Node>> GroupLeaves(const base::core::ContextPtr& ctx, Env& env, int group) {
  std::vector<Node> nodes;
  if (base::core::Error err = env.Snapshot->ListNodesAllHosts(ctx, &nodes)) return err;
  std::vector<Node> leaves;
  for (const Node& n : nodes) {
    if (n.Role == db::dravik::Role::Leaf && n.AvailabilityGroup == group) leaves.push_back(n);
  }
  return leaves;
}

}  // namespace

// `last` holds the newest failure. It is returned when it is not retryable, when the user
// declines, or when the backoff has no further wait to give.
base::core::Error RetryDetachLeaf(const base::core::ContextPtr& ctx, Env& env, const NodeConnector& master,
                                  const Node& leaf) {
  base::core::Error last = model::queries::DetachLeaf(ctx, master, leaf);
  if (!last) return {};
  auto backoff = base::concurrency::ExponentialBackoff(4, std::chrono::seconds(1));
  for (auto [wait, ok] = backoff(); ok; std::tie(wait, ok) = backoff()) {
    auto matched = db::dravik::MatchDbErrors(last, kDetachRetryable);
    if (!matched.ok()) return matched.error();
    if (!*matched) return last;
    std::string server_error = last.Message();
    // If the message cannot be parsed, the full text set above stays. Without a line break find()
    // gives npos, and substr then keeps the whole message.
    if (auto parsed = db::dravik::ExtractMySQLError(db::dravik::InnermostCause(last).Message()); parsed.ok()) {
      // The server's message ends at its line; what follows is the
      // node-control program's report around it.
      server_error = fmt::format("Error {}: {}", parsed->Number, parsed->Message.substr(0, parsed->Message.find('\n')));
    }
    auto answer = env.Io->Confirm(
        fmt::format("The 'Detach Leaf' query failed with a retryable error: {}. Do you want to retry after {} "
                    "seconds?",
                    server_error, std::chrono::duration_cast<std::chrono::seconds>(wait).count()),
        true);
    if (!answer.ok()) return answer.error();
    // Declining returns the database's error, while a prompt that fails returns its own.
    if (!*answer) return last;
    env.Io->Spin("Waiting to retry `Detach leaf`").Ignore();
    if (base::core::Error err = CurrentSleep()(ctx, wait)) return err;
    env.Io->Spin(fmt::format("Detaching leaf {}", At(leaf))).Ignore();
    last = model::queries::DetachLeaf(ctx, master, leaf);
    if (!last) return {};
  }
  return last;
}

base::core::Error RetryAttachLeaf(const base::core::ContextPtr& ctx, Env& env, const Node& leaf,
                                  const NodeConnector& master) {
  base::core::Error first = model::queries::AttachLeaf(ctx, master, leaf);
  if (!first) return {};
  auto matched = db::dravik::MatchDbErrors(first, kAttachRetryable);
  if (!matched.ok()) return matched.error();
  if (!*matched) return first;
  auto conn = model::host_selection::NewNodeConnector(ctx, env, leaf);
  if (!conn.ok()) return conn.error();
  if (base::core::Error err = WaitForLeafReprovision(ctx, *conn, kLeafReprovisionTimeout)) return err;
  // There is one retry only. If it fails as well, the first error is returned and the second is
  // dropped.
  if (model::queries::AttachLeaf(ctx, master, leaf)) return first;
  return {};
}

std::string StepDetachLeaves::Name() const { return fmt::format("Detach leaves on availability group {}", Group); }

base::core::Error StepDetachLeaves::Execute(const base::core::ContextPtr& ctx, Env& env,
                                            base::concurrency::WarningTracker&) {
  auto master = model::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
  if (!master.ok()) return master.error();
  auto leaves = GroupLeaves(ctx, env, Group);
  if (!leaves.ok()) return leaves.error();
  // The step object may run again, and leaves from an earlier run must not reach this run's undo.
  detached_.clear();
  for (const Node& leaf : *leaves) {
    env.Io->Spin(fmt::format("Detaching leaf {}", At(leaf))).Ignore();
    const model::journal::Entry entry = DetachedLeafEntry(leaf, master->DravikID);
    // The order matters: journal, then detached_, then the detach itself. Stopped at any point
    // after that, the undo already knows the leaf.
    if (base::core::Error err = Note(entry)) return err;
    detached_.push_back(leaf);
    if (base::core::Error err = RetryDetachLeaf(ctx, env, *master, leaf)) {
      // An interrupt may have come after the detach: the undo looks.
      if (base::io::EndsAsInterrupted(err)) return err;
      // The detach definitely failed, so both traces are removed; otherwise the undo would attach
      // a leaf that never left.
      detached_.pop_back();
      Forget(entry.Kind, entry.Subject);
      env.Io->Fail(fmt::format("Failed to detach leaf {}", At(leaf))).Ignore();
      return err;
    }
    env.Io->Succeed(fmt::format("Detached leaf {}", At(leaf))).Ignore();
  }
  env.Io->Spin(fmt::format("Waiting for partitions in availability group {} to be promoted", Group)).Ignore();
  // With group 1 detached, the promotions to wait for are those in group 2.
  return WaitForPromotions(ctx, env, PairGroup(Group));
}

std::string StepAttachLeaves::Name() const { return fmt::format("Attach leaves on availability group {}", Group); }

base::core::Error StepAttachLeaves::Execute(const base::core::ContextPtr& ctx, Env& env,
                                            base::concurrency::WarningTracker&) {
  auto master = model::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
  if (!master.ok()) return master.error();
  auto leaves = GroupLeaves(ctx, env, Group);
  if (!leaves.ok()) return leaves.error();
  // Noted once, before the first attach; with no leaves there is nothing to attach and no entry is
  // made.
  if (!leaves->empty()) {
    if (base::core::Error err = Note(RebalanceEntry(master->DravikID))) return err;
  }
  for (const Node& leaf : *leaves) {
    env.Io->Spin(fmt::format("Attaching leaf {}", At(leaf))).Ignore();
    // On any failure the leaf's entry stays in the journal, so the undo after the run still tries
    // to attach it.
    if (base::core::Error err = RetryAttachLeaf(ctx, env, leaf, *master)) {
      if (base::io::EndsAsInterrupted(err)) return err;
      std::string failure = fmt::format("Failed to attach leaf {}", At(leaf));
      env.Io->Fail(failure).Ignore();
      return base::core::Wrap(err, failure);
    }
    // Built without the master's ID, unlike in the detach step, since Forget needs only kind and
    // subject.
    const model::journal::Entry entry = DetachedLeafEntry(leaf);
    Forget(entry.Kind, entry.Subject);
    env.Io->Succeed(fmt::format("Attached leaf {}", At(leaf))).Ignore();
  }
  return {};
}

base::core::Error StepDetachLeaves::Undo(const base::core::ContextPtr& ctx, Env& env) {
  std::vector<Node> left;
  for (const Node& leaf : detached_) {
    const model::journal::Entry entry = DetachedLeafEntry(leaf);
    // A leaf left stopped is started first, and then attached, by the
    // journal's undo after the steps'.
    if (Recorded(kStoppedNodeEntry, leaf.DravikID, "\n") != "\n") continue;
    // "\n" is the fallback that stands for "no entry". A leaf that the attach step has put back
    // has lost its entry and is skipped here.
    if (Recorded(entry.Kind, entry.Subject, "\n") != "\n") left.push_back(leaf);
  }
  if (left.empty()) return {};
  auto restorers = Restorers(env);
  for (const Node& leaf : left) {
    const model::journal::Entry entry = DetachedLeafEntry(leaf);
    env.Io->Spin(fmt::format("Attaching leaf {}", At(leaf))).Ignore();
    // The first failure ends the loop. That leaf and those after it keep their entries, which the
    // journal's own undo takes up after the steps'.
    if (base::core::Error err = restorers.at(entry.Kind)(ctx, entry)) {
      return base::core::Wrapf(err, "Failed to attach leaf {}", At(leaf));
    }
    Forget(entry.Kind, entry.Subject);
    env.Io->Succeed(fmt::format("Attached leaf {}", At(leaf))).Ignore();
  }
  detached_.clear();
  return {};
}

}  // namespace traskel::ops::upgrade
