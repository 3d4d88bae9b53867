// The pre-check of an upgrade into the replication-log line: every
// columnstore table of every master partition passes EXPLAIN _REPAIR_TABLE,
// and every node has the free data disk that the upgrade needs by a fixed
// estimate.
#pragma once

#include <cstdint>

#include "ops/upgrade/engine.h"

namespace traskel::ops::upgrade {

class StepCheckColumnstore : public Step {
 public:
  std::optional<std::vector<base::text::outline::Item>> Description() const override;
  base::core::Error Execute(const base::core::ContextPtr& ctx, Env& env,
                            base::concurrency::WarningTracker& warnings) override;
  std::string Name() const override { return "Check that all columnstore tables can be safely upgraded"; }
};

void CheckMissingBlobs(const base::core::ContextPtr& ctx, Env& env, base::concurrency::WarningTracker& warnings);
// An error only when the user refuses to go on without a disk figure.
base::core::Error CheckDiskSpace(const base::core::ContextPtr& ctx, Env& env,
                                 base::concurrency::WarningTracker& warnings);

// The estimate in GB (2^30 bytes): general storage from the partitions the
// node holds and the number of databases, columnstore storage from its rows
// and fields.
double GeneralStorageGB(int64_t partitions, int64_t databases);
double ColumnstoreStorageGB(int64_t rows, int64_t fields);
// Whether `availableMB` covers `requiredGB`; exactly enough passes.
bool EnoughDisk(double requiredGB, int64_t availableMB);

}  // namespace traskel::ops::upgrade
