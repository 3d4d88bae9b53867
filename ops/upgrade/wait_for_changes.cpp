/*
 * Holds an upgrade step back until the cluster's own reports show the needed state. Most waits
 * hand PollUntil a lambda that queries afresh on each poll and passes the rows to a matching Poll
 * function, which touches no connection and so can be checked with plain rows. A poll answers
 * Reached, Pending with the reason it is not done, or Failed; a query error becomes Failed, except
 * in the restart check, where it cannot be told from a node that is not back. Waiting for the
 * upgrade itself is a single statement with no polling.
 */
#include "ops/upgrade/wait_for_changes.h"

#include <fmt/format.h>

#include "base/core/textcompat.h"
#include "base/io/api.h"
#include "db/dravik/errors.h"
#include "model/env/env.h"
#include "model/host_selection/connectors.h"

namespace traskel::ops::upgrade {
namespace {

// 900 seconds, or 15 minutes, given to the queries for the leaves and the cluster status; it is
// separate from the time limit of the whole wait.
constexpr std::chrono::seconds kWaitRowTimeout{900};

// A Pending answer carries an error too, although nothing has failed: it holds the reason the wait
// goes on.
PollAnswer Pending(std::string why) { return {Poll::Pending, base::core::MakeError(std::move(why))}; }
PollAnswer Failed(std::string why) { return {Poll::Failed, base::core::MakeError(std::move(why))}; }

}  // namespace

// The first success is returned at once, and so is an error that does not match the retryable one.
// If the matching itself fails, that error is returned in place of the query's. After three
// matching failures the caller gets the last of them.
base::core::Result<std::vector<model::queries::MVNode>> RetryGetLeaves(const base::core::ContextPtr& ctx,
                                                                       const NodeConnector& master) {
  static const std::map<uint16_t, std::vector<std::string>> retryable = {{1735, {}}};
  base::core::Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto leaves = model::queries::GetLeaves(ctx, master, kWaitRowTimeout);
    if (leaves.ok()) return leaves;
    last = leaves.error();
    auto matched = db::dravik::MatchDbErrors(last, retryable);
    if (!matched.ok()) return matched.error();
    if (!*matched) return last;
  }
  return last;
}

// Joins leaves and partitions by node ID. Leaves of the other group and leaves that are not online
// are passed over, so a replica on an offline leaf does not hold the wait. One remaining replica
// on an online leaf of the group is enough for Pending, and an empty leaf list is Reached.
PollAnswer PromotionsPoll(const std::vector<model::queries::MVNode>& leaves,
                          const std::vector<model::queries::DistributedPartition>& partitions, int group) {
  for (const auto& leaf : leaves) {
    if (leaf.AvailabilityGroup != group || leaf.State != "online") continue;
    for (const auto& p : partitions) {
      if (p.NodeID == leaf.ID && p.Role == model::queries::FilterSlave) {
        return Pending(fmt::format("Database {} in node {}:{} is still recovering", p.DatabaseName, p.Host, p.Port));
      }
    }
  }
  return {Poll::Reached, {}};
}

base::core::Error WaitForPromotions(const base::core::ContextPtr& ctx, Env& env, int group) {
  auto master = model::host_selection::NewMasterConnector(ctx, env, host::privilege::GroupDravik);
  if (!master.ok()) return master.error();
  // The leaves are read once, before polling, while the partitions are read on each poll. A leaf
  // that changes state during the wait is still judged by this first reading.
  auto leaves = RetryGetLeaves(ctx, *master);
  if (!leaves.ok()) return leaves.error();
  // A failed print is ignored so that it cannot stop the wait.
  env.Io->Println(fmt::format("Waiting for all partitions in AG {} to be promoted", group)).Ignore();
  return PollUntil(ctx, kPromotionsTimeout, [&](const base::core::ContextPtr& poll_ctx) -> PollAnswer {
    auto partitions = model::queries::ListAllNonDRPartitions(poll_ctx, *master);
    if (!partitions.ok()) return {Poll::Failed, partitions.error()};
    return PromotionsPoll(*leaves, *partitions, group);
  });
}

// Only the success of the statement matters; the rows it returns are dropped.
base::core::Error WaitForUpgrade(const base::core::ContextPtr& ctx, const NodeConnector& conn) {
  auto answer = conn.Query(ctx, "WAIT FOR UPGRADE");
  if (!answer.ok()) return answer.error();
  return {};
}

base::core::Error WaitForNodesToBeOnline(const base::core::ContextPtr& ctx, const std::vector<NodeConnector>& nodes,
                                         const std::function<void(const std::string&)>& waiting_on) {
  // Lives outside the lambda so that it survives from poll to poll. It holds the last reason
  // given, which keeps waiting_on from hearing the same node again on each poll.
  std::string said;
  return PollUntil(ctx, kNodesOnlineTimeout, [&](const base::core::ContextPtr& poll_ctx) -> PollAnswer {
    for (const auto& node : nodes) {
      // A true result here means the node is not back yet. Nodes are asked in order and the first
      // one not back ends the poll, so later nodes are not asked, and Reached needs all of them
      // back within one poll.
      if (model::queries::IsSafeRestartDone(poll_ctx, node)) {
        std::string why = fmt::format("Node {} has not restarted", node.DravikID);
        if (waiting_on && why != said) waiting_on(why);
        // Must come before the move below, which leaves the text in an unspecified state.
        said = why;
        return Pending(std::move(why));
      }
    }
    return {Poll::Reached, {}};
  });
}

PollAnswer PartitionRecoveryPoll(const std::vector<model::queries::ClusterStatus>& rows,
                                 std::vector<std::string>* warnings) {
  // Warnings from an earlier poll would otherwise pile up. A Pending answer may leave the list
  // partial, but Reached is given only after all rows were read, so the final list is complete.
  warnings->clear();
  for (const auto& row : rows) {
    if (row.MetadataRole == "Orphan") {
      warnings->push_back(fmt::format("Database {} in node {}:{} is orphan", row.Database, row.Host, row.Port));
    }
    // A pending database that is detached or orphaned is not waited for. An orphan is only
    // reported as a warning.
    if (row.State == "pending" && row.Role != "detached" && row.MetadataRole != "Orphan") {
      return Pending(fmt::format("Database {} in node {}:{} is still pending", row.Database, row.Host, row.Port));
    }
    // No such exception here: a recovering row holds the wait even when it is an orphan or
    // detached.
    if (row.State == "recovering") {
      return Pending(fmt::format("Database {} in node {}:{} is still recovering", row.Database, row.Host, row.Port));
    }
  }
  return {Poll::Reached, {}};
}

base::core::Result<std::vector<std::string>> WaitForPartitionRecovery(const base::core::ContextPtr& ctx,
                                                                      const NodeConnector& master,
                                                                      base::core::Clock::duration timeout) {
  std::vector<std::string> warnings;
  base::core::Error err = PollUntil(ctx, timeout, [&](const base::core::ContextPtr& poll_ctx) -> PollAnswer {
    auto rows = model::queries::ShowClusterStatus(poll_ctx, master, kWaitRowTimeout);
    if (!rows.ok()) return {Poll::Failed, rows.error()};
    return PartitionRecoveryPoll(*rows, &warnings);
  });
  // On failure or timeout the collected warnings are dropped and only the error is returned.
  if (err) return err;
  return warnings;
}

// Which states count as done depends on the role. A pending database is done on a leaf but keeps
// an aggregator waiting; a replicating one is done on leaves, aggregators and the master. For
// other roles only online counts. The first row that is not done decides the answer, and no rows
// at all is Reached.
PollAnswer LocalRecoveryPoll(const std::vector<model::queries::DatabaseExtendedInfo>& rows, db::dravik::Role role,
                             const std::string& node_id) {
  const bool leaf = role == db::dravik::Role::Leaf;
  const bool aggregator = role == db::dravik::Role::Aggregator || role == db::dravik::Role::Master;
  for (const auto& row : rows) {
    bool fine = row.State == "online" || (row.State == "pending" && leaf) ||
                (row.State == "replicating" && (leaf || aggregator));
    if (fine) continue;
    // An unrecoverable database is Failed, since more waiting would not help; other states that
    // are not done are Pending.
    if (row.State == "unrecoverable") return Failed(fmt::format("Database {} is unrecoverable", row.Database));
    return Pending(fmt::format("Database {} in node {} is still recovering", row.Database, node_id));
  }
  return {Poll::Reached, {}};
}

base::core::Error WaitForLocalRecovery(const base::core::ContextPtr& ctx, const NodeConnector& node,
                                       db::dravik::Role role, base::core::Clock::duration timeout) {
  return PollUntil(ctx, timeout, [&](const base::core::ContextPtr& poll_ctx) -> PollAnswer {
    // Asked before the databases are read, so rows from a node still reported as not restarted are
    // never judged.
    if (model::queries::IsSafeRestartDone(poll_ctx, node)) {
      return Pending(fmt::format("Node {} has not restarted", node.DravikID));
    }
    auto rows = model::queries::ShowDatabasesExtended(poll_ctx, node);
    if (!rows.ok()) return {Poll::Failed, rows.error()};
    return LocalRecoveryPoll(*rows, role, node.DravikID);
  });
}

// Stricter than the check after a restart: only provisioning is worth waiting for. A state such as
// recovering, which is Pending there, is Failed here.
PollAnswer LeafReprovisionPoll(const std::vector<model::queries::DatabaseExtendedInfo>& rows,
                               const std::string& node_id) {
  for (const auto& row : rows) {
    if (row.State == "online" || row.State == "pending" || row.State == "replicating") continue;
    if (row.State == "provisioning") {
      return Pending(fmt::format("Database {} in node {} is still in the 'provisioning' state", row.Database, node_id));
    }
    return Failed(fmt::format("Database {} in node {} was in unexpected state {}", row.Database, node_id,
                              base::core::Quote(row.State)));
  }
  return {Poll::Reached, {}};
}

// Unlike the local recovery wait, this one does not check for a restart first; it judges the
// leaf's databases from the first poll.
base::core::Error WaitForLeafReprovision(const base::core::ContextPtr& ctx, const NodeConnector& leaf,
                                         base::core::Clock::duration timeout) {
  return PollUntil(ctx, timeout, [&](const base::core::ContextPtr& poll_ctx) -> PollAnswer {
    auto rows = model::queries::ShowDatabasesExtended(poll_ctx, leaf);
    if (!rows.ok()) return {Poll::Failed, rows.error()};
    return LeafReprovisionPoll(*rows, leaf.DravikID);
  });
}

}  // namespace traskel::ops::upgrade
