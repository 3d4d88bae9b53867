// Waits for the cluster to reach the state the next upgrade step needs:
// promotions after a detach, restarted nodes back, databases recovered,
// reattached leaves reprovisioned. The poll loops run on the upgrade's clock
// (clock.h); each poll's decision is a function of the rows it read.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "db/dravik/node_enums.h"
#include "db/dravikctl/client/node_connector.h"
#include "model/queries/cluster.h"
#include "model/queries/partitions.h"
#include "model/queries/schema.h"
#include "ops/upgrade/clock.h"
#include "ops/upgrade/records.h"

namespace traskel::ops::upgrade {

using db::dravikctl::client::NodeConnector;

inline constexpr std::chrono::seconds kPromotionsTimeout{4 * 3600};
inline constexpr std::chrono::seconds kNodesOnlineTimeout{20 * 60};
inline constexpr std::chrono::seconds kLocalRecoveryTimeout{24 * 3600};
inline constexpr std::chrono::seconds kPartitionRecoveryTimeout{24 * 3600};
inline constexpr std::chrono::seconds kLeafReprovisionTimeout{3600};

// The leaves of the master's node view; error 1735 is tried again, up to
// three attempts back to back.
base::core::Result<std::vector<model::queries::MVNode>> RetryGetLeaves(const base::core::ContextPtr& ctx,
                                                                       const NodeConnector& master);
// Until no online leaf of `group` holds a replica partition.
base::core::Error WaitForPromotions(const base::core::ContextPtr& ctx, Env& env, int group);
// "WAIT FOR UPGRADE", once.
base::core::Error WaitForUpgrade(const base::core::ContextPtr& ctx, const NodeConnector& conn);
// Until every node answers "CLUSTER MEMBER RESET 0". `waiting_on`, when
// given, hears each new reason the wait goes on ("Node <ID> has not
// restarted"), so that the node that holds it can be shown.
base::core::Error WaitForNodesToBeOnline(const base::core::ContextPtr& ctx, const std::vector<NodeConnector>& nodes,
                                         const std::function<void(const std::string&)>& waiting_on = nullptr);
// Until no database is pending or recovering; the orphan warnings of the
// last poll.
base::core::Result<std::vector<std::string>> WaitForPartitionRecovery(const base::core::ContextPtr& ctx,
                                                                      const NodeConnector& master,
                                                                      base::core::Clock::duration timeout);
// Until the restarted node is back and its databases are done by its role.
base::core::Error WaitForLocalRecovery(const base::core::ContextPtr& ctx, const NodeConnector& node,
                                       db::dravik::Role role, base::core::Clock::duration timeout);
// Until no database of the leaf is being provisioned.
base::core::Error WaitForLeafReprovision(const base::core::ContextPtr& ctx, const NodeConnector& leaf,
                                         base::core::Clock::duration timeout);

// The decisions of one poll.
PollAnswer PromotionsPoll(const std::vector<model::queries::MVNode>& leaves,
                          const std::vector<model::queries::DistributedPartition>& partitions, int group);
PollAnswer PartitionRecoveryPoll(const std::vector<model::queries::ClusterStatus>& rows,
                                 std::vector<std::string>* warnings);
PollAnswer LocalRecoveryPoll(const std::vector<model::queries::DatabaseExtendedInfo>& rows, db::dravik::Role role,
                             const std::string& node_id);
PollAnswer LeafReprovisionPoll(const std::vector<model::queries::DatabaseExtendedInfo>& rows,
                               const std::string& node_id);

}  // namespace traskel::ops::upgrade
