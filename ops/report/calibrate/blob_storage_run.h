// The order of a blob-storage benchmark run, its messages and its clean-up,
// over what the command found of the cluster.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "model/journal/journal.h"
#include "ops/report/calibrate/blob_storage.h"

namespace report::calibrate {

// A host with aggregator nodes, and those nodes' IDs.
struct AggregatorHost {
  std::string Host;
  std::vector<std::string> NodeIDs;
};

struct BlobStorageCluster {
  // The master aggregator's querier (30 s a row) on a context.
  std::function<traskel::sql::Querier(const util::ContextPtr& ctx)> master_querier;
  traskel::system::connection::ConnectionPtr master_host;
  std::string master_host_name;
  std::string master_node_id;
  std::function<util::Result<std::vector<queries::MVNode>>(const util::ContextPtr& ctx)> leaves;
  // Child aggregator hosts, and the leaves' node IDs, from the role map.
  std::function<util::Error(const util::ContextPtr& ctx, std::vector<AggregatorHost>& children,
                            std::vector<std::string>& leaf_ids)>
      roles;
  std::function<util::Result<traskel::system::connection::ConnectionPtr>(const util::ContextPtr& ctx,
                                                                          const std::string& host)>
      connection;
  // A node's querier; with the long time-out (30 minutes a row) or 5 s.
  std::function<util::Result<traskel::sql::Querier>(const util::ContextPtr& ctx, const std::string& node_id,
                                                    bool long_timeout)>
      querier;
  // A node's ID in MV_NODES.
  std::function<util::Result<std::string>(const util::ContextPtr& ctx, const std::string& node_id)> mv_node_id;
  std::function<util::Result<std::string>(const util::ContextPtr& ctx)> count_cores;
  // The environment's parallelism: how many hosts are worked on at once.
  int parallelism = 1;
};

struct BlobStorageRun {
  sinkless_storage::StorageInfo storage;
  util::Clock::duration upload_duration = std::chrono::minutes(10);
  util::Clock::duration download_duration = std::chrono::minutes(2);
  util::Clock::duration interval = std::chrono::seconds(1);
  util::SleepFunc sleep;  // the installed sleep when empty
  NowFunc now;            // the installed clock when empty
  uint64_t seed = 0;      // the dataset generator's
  std::string local_tmpdir;
  bool colors = false;
  // Where the run writes down what it changes (the database it made, the
  // leaves' cache sizes, the dataset copies) before changing it; none: not
  // written down.
  traskel::journal::JournalPtr journal;
};

// The undo of each entry the run writes down, for the next run to put back
// what a killed or abandoned run left.
std::map<std::string, traskel::journal::Restorer> BlobStorageRestorers(const BlobStorageCluster& cluster);

// The clock and sleep of runs whose BlobStorageRun names none: the steady
// clock and util::Sleep unless a test installed others. Installs `clock`
// (empty members: the defaults) and returns the one it replaced.
struct BlobStorageClock {
  NowFunc now;
  util::SleepFunc sleep;
};
BlobStorageClock SetBlobStorageClock(BlobStorageClock clock);

// Steps 5 to 19 and the end of the run: every undo step registered as soon
// as its change is made, run in reverse order on a context of its own.
util::Error RunCalibrateBlobStorage(io::API& io, const util::ContextPtr& ctx, const BlobStorageCluster& cluster,
                                    const BlobStorageRun& run);

}  // namespace report::calibrate
