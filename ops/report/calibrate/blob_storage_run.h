// The order of a blob-storage benchmark run, its messages and its clean-up,
// over what the command found of the cluster.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "model/journal/journal.h"
#include "ops/report/calibrate/blob_storage.h"

namespace traskel::ops::report::calibrate {

// A host with aggregator nodes, and those nodes' IDs.
struct AggregatorHost {
  std::string Host;
  std::vector<std::string> NodeIDs;
};

struct BlobStorageCluster {
  // The master aggregator's querier (30 s a row) on a context.
  std::function<db::sql::Querier(const base::core::ContextPtr& ctx)> master_querier;
  host::connection::ConnectionPtr master_host;
  std::string master_host_name;
  std::string master_node_id;
  std::function<base::core::Result<std::vector<model::queries::MVNode>>(const base::core::ContextPtr& ctx)> leaves;
  // Child aggregator hosts, and the leaves' node IDs, from the role map.
  std::function<base::core::Error(const base::core::ContextPtr& ctx, std::vector<AggregatorHost>& children,
                                  std::vector<std::string>& leaf_ids)>
      roles;
  std::function<base::core::Result<host::connection::ConnectionPtr>(const base::core::ContextPtr& ctx,
                                                                    const std::string& host)>
      connection;
  // A node's querier; with the long time-out (30 minutes a row) or 5 s.
  std::function<base::core::Result<db::sql::Querier>(const base::core::ContextPtr& ctx, const std::string& node_id,
                                                     bool long_timeout)>
      querier;
  // A node's ID in MV_NODES.
  std::function<base::core::Result<std::string>(const base::core::ContextPtr& ctx, const std::string& node_id)>
      mv_node_id;
  std::function<base::core::Result<std::string>(const base::core::ContextPtr& ctx)> count_cores;
  // The environment's parallelism: how many hosts are worked on at once.
  int parallelism = 1;
};

struct BlobStorageRun {
  sinkless_storage::StorageInfo storage;
  base::core::Clock::duration upload_duration = std::chrono::minutes(10);
  base::core::Clock::duration download_duration = std::chrono::minutes(2);
  base::core::Clock::duration interval = std::chrono::seconds(1);
  base::core::SleepFunc sleep;  // the installed sleep when empty
  NowFunc now;            // the installed clock when empty
  uint64_t seed = 0;      // the dataset generator's
  std::string local_tmpdir;
  bool colors = false;
  // Where the run writes down what it changes (the database it made, the
  // leaves' cache sizes, the dataset copies) before changing it; none: not
  // written down.
  model::journal::JournalPtr journal;
};

// The undo of each entry the run writes down, for the next run to put back
// what a killed or abandoned run left.
std::map<std::string, model::journal::Restorer> BlobStorageRestorers(const BlobStorageCluster& cluster);

// The clock and sleep of runs whose BlobStorageRun names none: the steady
// clock and base::core::Sleep unless a test installed others. Installs `clock`
// (empty members: the defaults) and returns the one it replaced.
struct BlobStorageClock {
  NowFunc now;
  base::core::SleepFunc sleep;
};
BlobStorageClock SetBlobStorageClock(BlobStorageClock clock);

// Steps 5 to 19 and the end of the run: every undo step registered as soon
// as its change is made, run in reverse order on a context of its own.
base::core::Error RunCalibrateBlobStorage(base::io::API& io, const base::core::ContextPtr& ctx,
                                          const BlobStorageCluster& cluster, const BlobStorageRun& run);

}  // namespace traskel::ops::report::calibrate
