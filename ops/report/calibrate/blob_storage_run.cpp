/*
 * Runs the blob-storage benchmark from set-up to results and puts the cluster back afterwards.
 * RunSteps carries the state from step to step: the leaf count sizes the table and the dataset,
 * the copies' paths become the upload's loaders, and the leaf queriers serve both the upload's
 * cache set-up and the download test. A step that leaves something behind notes it in the journal
 * and adds its undoing to the shared Cleanups; the entry is forgotten once the undoing has worked.
 * BlobStorageRestorers can undo the same kinds of change from a journal entry alone, so entries
 * and restorers have to agree on kinds and fields.
 */
#include "ops/report/calibrate/blob_storage_run.h"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <utility>

#include "base/core/interrupt.h"
#include "base/core/textcompat.h"
#include "base/fs/fs.h"
#include "base/io/exit.h"
#include "base/proc/host_queries.h"
#include "ops/report/calibrate/cleanups.h"

namespace traskel::ops::report::calibrate {
namespace {

using db::sql::Querier;

namespace journal = model::journal;

// The kinds link three places: the entries built below, the Forget calls and the keys of
// BlobStorageRestorers. An entry journaled under one spelling finds no restorer under another, so
// changing a string strands entries already written.
constexpr const char* kDatabaseEntry = "calibrate-database";
constexpr const char* kBlobCacheEntry = "blob-cache";
constexpr const char* kDatasetCopyEntry = "dataset-copy";

// Hands `err` back unchanged, so that a caller can report and return in one statement. After a
// noted interrupt just the printed line is dropped; the error still ends the run.
base::core::Error Fail(base::io::API& io, const std::string& line, base::core::Error err) {
  // An interrupt is no failure of the step it stopped.
  if (!base::core::InterruptNoted()) io.Fail(line).Ignore();
  return err;
}

journal::Entry DatabaseEntry(const std::string& master_id) {
  // The fields in order: kind, Subject, Original, Where, then two texts for a reader: what is left
  // behind and a command line that undoes it. Original stays empty here because a DETACH needs no
  // earlier value.
  return {kDatabaseEntry, kBlobDatabase, "", master_id,
          fmt::format("the benchmark's database `{}` is attached", kBlobDatabase),
          fmt::format("plenk-admin query --dravik-id {} --sql 'DETACH DATABASE `{}`'", master_id, kBlobDatabase)};
}

journal::Entry BlobCacheEntry(const std::string& leaf_id, const std::string& before) {
  // Original carries the leaf's value from before the change; the restorer parses it as an integer
  // and sets it again. Subject is the node ID, which is what `cluster.querier` takes, and not the
  // MV_NODES ID.
  return {kBlobCacheEntry, leaf_id, before, "",
          fmt::format("maximum_blob_cache_size_mb of leaf {} is changed (it was {})", leaf_id, before),
          fmt::format("plenk-admin query --dravik-id {} --sql 'SET GLOBAL maximum_blob_cache_size_mb = {}'", leaf_id,
                      before)};
}

// `host` empty: this machine.
journal::Entry DatasetCopyEntry(const std::string& host, const std::string& dir) {
  // An empty Where is how the restorer tells a local directory from a remote one, so a remote copy
  // must be noted with its host's name.
  if (host.empty()) {
    return {kDatasetCopyEntry, dir, "", "", fmt::format("the dataset copy {} on this machine", dir),
            fmt::format("rm -rf {}", dir)};
  }
  return {kDatasetCopyEntry, dir, "", host, fmt::format("the dataset copy {} on host {}", dir, host),
          fmt::format("ssh {} rm -rf {}", host, dir)};
}

// Declared ahead because RunCalibrateBlobStorage uses it before its definition; the unnamed
// namespace reopened below is the same one within this source file.
base::core::Error RunSteps(base::io::API& io, const base::core::ContextPtr& ctx, const BlobStorageCluster& cluster,
                           const BlobStorageRun& given, Cleanups& cleanups);

// A function-local static is built on first use, and its initialisation is thread-safe, so the
// clock can be installed even while other static objects are still being set up.
std::mutex& ClockMutex() {
  static std::mutex mu;
  return mu;
}

// Gives a reference to shared state: callers hold ClockMutex for as long as they use it, as
// SetBlobStorageClock and RunSteps do.
BlobStorageClock& InstalledClock() {
  static BlobStorageClock clock;
  return clock;
}

}  // namespace

BlobStorageClock SetBlobStorageClock(BlobStorageClock clock) {
  std::lock_guard lock(ClockMutex());
  // The clock installed before comes back, so a caller can put it in place again later.
  return std::exchange(InstalledClock(), std::move(clock));
}

base::core::Error RunCalibrateBlobStorage(base::io::API& io, const base::core::ContextPtr& ctx,
                                          const BlobStorageCluster& cluster, const BlobStorageRun& given) {
  Cleanups cleanups;
  // RunSteps is an argument, so it has finished and filled `cleanups` before EndRun's body starts.
  // Its early returns rely on this: they leave the steps registered so far to EndRun.
  return EndRun(io, cleanups, given.journal, RunSteps(io, ctx, cluster, given, cleanups));
}

namespace {

// The benchmark's database and table. Returns the DETACH of a
// database this run created, already among the clean-ups (it does nothing
// once it ran, or when the database was there before).
base::core::Result<Cleanups::Step> PrepareDatabase(base::io::API& io, const base::core::ContextPtr& ctx,
                                                   const BlobStorageCluster& cluster, const BlobStorageRun& run,
                                                   const RunNotes& notes, Cleanups& cleanups, const Querier& master,
                                                   const std::string& partitions) {
  auto masterOn = cluster.master_querier;
  io.Spin("Preparing the cluster before calibrating blob storage").Ignore();
  // The storage settings come first: when they cannot be built, the function returns with nothing
  // journaled and nothing created.
  base::core::Result<std::string> clause = run.storage.GetSinklessSettings();
  if (!clause.ok()) return clause.error();
  // Noted before the CREATE DATABASE, so that a process that dies in between still leaves a trace
  // of the database. An entry for a database that was never made does no harm, as the restorer
  // takes Error 1049 for success.
  if (base::core::Error err = notes.Note(DatabaseEntry(cluster.master_node_id))) return err;
  SetUpOutcome setup = PrepareClusterBeforeCalibrateBlobStorageRun(master, partitions, *clause);
  // Without a database of its own the run must not keep the entry: a later restore would detach a
  // database that somebody else made.
  if (!setup.created) notes.Forget(kDatabaseEntry, kBlobDatabase);
  // Created by this run: detached at its end, however it ends. The DETACH
  // keeps its place in the clean-up order (before the copies' removal) once
  // the copies are made; a run that ends earlier detaches from here.
  auto detach_pending = std::make_shared<bool>(setup.created);
  // Takes the context it is handed at clean-up time and makes a new querier from it, instead of
  // reusing `master`, which is bound to the run's context.
  auto detach = [&io, masterOn, detach_pending, notes](const base::core::ContextPtr& c) {
    // The step is registered twice and its copies share this flag through the pointer. The first
    // copy to run clears it and detaches; the second returns here. As it is cleared before the
    // attempt, a failed DETACH is not repeated, and its journal entry stays.
    if (!*detach_pending) return;
    *detach_pending = false;
    if (CleanupClusterAfterCalibrateBlobStorage(io, masterOn(c))) notes.Forget(kDatabaseEntry, kBlobDatabase);
  };
  // Registered before `setup.err` is looked at, because the set-up can fail after the database was
  // created, for instance at the table.
  cleanups.Add(detach);
  if (setup.err) {
    io.Fail("Cluster preparation failed").Ignore();
    // Saving the diagnostics is an extra: if it fails, nothing is printed about it and the caller
    // still gets the set-up's own error.
    base::core::Result<std::string> file =
        SaveCreateSinklessDatabaseErrorsOnMaster(ctx, setup.statements, setup.err, run.storage, *cluster.master_host);
    if (file.ok()) {
      io.Println(fmt::format("A diagnostics file has been written to {} on the Master Aggregator host", *file)).Ignore();
    }
    // The failing statement may be quoted: its credentials stay out.
    return base::core::MakeError(sinkless_storage::MaskCredentials(setup.err.Message(), run.storage));
  }
  io.Succeed("Calibrate databases created").Ignore();
  // RunSteps adds this second copy once the dataset copies exist, which gives the DETACH its later
  // place in the order.
  return Cleanups::Step(detach);
}

// The dataset on this machine, removed at the run's end. Returns
// the path of its data file.
base::core::Result<std::string> PrepareLocalDataset(base::io::API& io, const BlobStorageRun& run, const RunNotes& notes,
                                                    Cleanups& cleanups, size_t leaf_count) {
  // One partition per leaf sets the size. DatasetRows multiplies before it divides: four leaves
  // give 4 * 25165824 / 39 = 2581110 rows, while four times the one-leaf result of 645277 would be
  // 2581108. A seed of 0 counts as not given and the current time is used, so such runs load
  // different data.
  base::core::Result<std::string> dataset =
      PrepareDataset(io, static_cast<int64_t>(leaf_count), run.local_tmpdir,
                     run.seed ? run.seed : static_cast<uint64_t>(std::time(nullptr)));
  if (!dataset.ok()) return dataset.error();
  // The parent of data.csv is the directory PrepareDataset made for this run, so removing it whole
  // touches no other files in `local_tmpdir`.
  const std::string local_dir = std::filesystem::path(*dataset).parent_path();
  // The directory's name is known only after it was made, so the note follows the creation. If the
  // note fails, no clean-up is registered yet and the directory has to go right here.
  if (base::core::Error err = notes.Note(DatasetCopyEntry("", local_dir))) {
    std::error_code ignored;
    std::filesystem::remove_all(local_dir, ignored);
    return err;
  }
  // Holds the path and the notes by value, since the step runs after this function has returned.
  // The error_code form reports a failed removal without throwing, and the entry then stays in the
  // journal.
  cleanups.Add([local_dir, notes](const base::core::ContextPtr&) {
    std::error_code failed;
    std::filesystem::remove_all(local_dir, failed);
    if (!failed) notes.Forget(kDatasetCopyEntry, local_dir);
  });
  return dataset;
}

// The dataset copied to the Master Aggregator, or to every Child
// Aggregator when there are any; every directory's removal registered once
// mktemp made it. Fills `node_paths` (aggregator node ID to data.csv).
base::core::Error CopyDatasetToAggregators(base::io::API& io, const base::core::ContextPtr& ctx,
                                           const BlobStorageCluster& cluster, const RunNotes& notes, Cleanups& cleanups,
                                           const std::vector<AggregatorHost>& children, const std::string& dataset,
                                           std::map<std::string, std::string>& node_paths) {
  // Without Child Aggregators the Master Aggregator does the loading itself and needs the one
  // copy.
  if (children.empty()) {
    io.Spin("Copying the dataset to a temporary directory on the Master Aggregator host").Ignore();
    auto [dir, err] = CopyDatasetToHost(ctx, *cluster.master_host, dataset);
    // Looked at before `err`: a failed send can still leave a directory behind, and it has to be
    // noted and registered for removal before the function returns the error.
    if (!dir.empty()) {
      // A failed note does not stop the run here, since the clean-up added next removes the
      // directory anyway.
      notes.Note(DatasetCopyEntry(cluster.master_host_name, dir)).Ignore();
      // `dir = dir` makes a copy because a structured binding cannot be captured by name before
      // C++20.
      cleanups.Add([&io, host = cluster.master_host, dir = dir, notes](const base::core::ContextPtr& c) {
        // RemoveAll returns an error, so the true branch is the failure; there the journal entry
        // is kept.
        if (host->Fs()->RemoveAll(c, dir)) {
          io.Fail(fmt::format("Error deleting {} on the Master Aggregator", dir)).Ignore();
        } else {
          io.Succeed(fmt::format("{} deleted from the Master Aggregator", dir)).Ignore();
          notes.Forget(kDatasetCopyEntry, dir);
        }
      });
    }
    if (err) return Fail(io, "Failed to copy the dataset to the Master Aggregator host", err);
    // RunUploadTest makes one loader for each key of this map, so a node without an entry here
    // loads nothing.
    node_paths[cluster.master_node_id] = base::fs::Join(dir, kDatasetFile);
    io.Succeed("Successfully copied the dataset to the Master Aggregator host").Ignore();
    return {};
  }
  // Shared with the clean-up, which is registered before the first copy is made. It sees what the
  // loop has added by the time it runs: if the third host fails, the directories on the first two
  // are still removed.
  auto copies = std::make_shared<std::vector<HostDirectory>>();
  cleanups.Add([&io, copies, notes, parallelism = cluster.parallelism](const base::core::ContextPtr& c) {
    // Only directories that were really removed come back, so the entries of the others stay in
    // the journal.
    for (const std::string& dir : RemoveDataFromHosts(io, c, *copies, parallelism)) {
      notes.Forget(kDatasetCopyEntry, dir);
    }
  });
  for (const AggregatorHost& child : children) {
    io.Spin("Copying the dataset to a temporary directory on each Child Aggregator").Ignore();
    base::core::Result<host::connection::ConnectionPtr> conn = cluster.connection(ctx, child.Host);
    if (!conn.ok())
      return Fail(io, fmt::format("Failed to connect to the Child Aggregator host {}", child.Host), conn.error());
    auto [dir, err] = CopyDatasetToHost(ctx, **conn, dataset);
    if (!dir.empty()) {
      notes.Note(DatasetCopyEntry(child.Host, dir)).Ignore();
      // The connection is kept with the directory and is used again for the removal. ConnectionErr
      // stays empty because a host that could not be reached has returned above.
      copies->push_back({child.Host, *conn, {}, dir});
    }
    if (err) return Fail(io, fmt::format("Failed to copy the dataset to host {}", child.Host), err);
    // Nodes on the same host share one copy. Two hosts with two aggregators each need two copies
    // but give four paths here, and so four loaders.
    for (const std::string& id : child.NodeIDs) node_paths[id] = base::fs::Join(dir, kDatasetFile);
    io.Succeed(fmt::format("Successfully copied the dataset to host {}", child.Host)).Ignore();
  }
  return {};
}

// The leaves' blob caches set for the upload test; the
// restore among the clean-ups covers every leaf changed so far. Returns the
// leaves' queriers.
base::core::Result<std::vector<LeafQuerier>> PrepareLeafCaches(base::io::API& io, const base::core::ContextPtr& ctx,
                                                               const BlobStorageCluster& cluster, const RunNotes& notes,
                                                               Cleanups& cleanups,
                                                               const std::vector<model::queries::MVNode>& leaves,
                                                               const std::vector<std::string>& leaf_ids) {
  io.Spin("Preparing the blob cache").Ignore();
  std::vector<LeafQuerier> leaf_queriers;
  auto leaf_of_mv = std::make_shared<std::map<std::string, std::string>>();  // MV_NODES ID to node ID
  for (const std::string& id : leaf_ids) {
    // A leaf goes by two IDs: the node ID, by which the cluster gives queriers, and the MV_NODES
    // ID, by which LeafQuerier and the cache functions know it. The map leads back from the second
    // to the first for the journal.
    base::core::Result<Querier> q = cluster.querier(ctx, id, false);
    if (!q.ok()) return Fail(io, "Failed to prepare the blob cache", q.error());
    base::core::Result<std::string> mv = cluster.mv_node_id(ctx, id);
    if (!mv.ok()) return Fail(io, "Failed to prepare the blob cache", mv.error());
    leaf_queriers.push_back({*mv, *q});
    (*leaf_of_mv)[*mv] = id;
  }
  // Collects the node IDs whose entries have been written, so that the clean-up forgets exactly
  // these. It is shared because the clean-up outlives this call.
  auto noted_caches = std::make_shared<std::vector<std::string>>();
  // The callback runs before each leaf's value is changed. If the note fails, its error refuses
  // the change, so no cache is altered without its old value on record.
  auto [restore, cache_err] = PrepareBlobCacheForUploadTest(
      leaves, leaf_queriers, [&](const std::string& mv, const std::string& before) -> base::core::Error {
        const std::string id = leaf_of_mv->count(mv) ? leaf_of_mv->at(mv) : mv;
        if (base::core::Error err = notes.Note(BlobCacheEntry(id, before))) return err;
        noted_caches->push_back(id);
        return {};
      });
  // `cluster` is held by reference, which works because it is a parameter of
  // RunCalibrateBlobStorage and `cleanups` is a local there. `restore` is copied by name since it
  // is a structured binding.
  cleanups.Add([&io, &cluster, restore = restore, leaf_ids, noted_caches, notes](const base::core::ContextPtr& c) {
    // The restore runs on the clean-up's context: queriers made for it.
    std::vector<LeafQuerier> queriers;
    // A leaf whose querier or MV_NODES ID cannot be had is left out, and the loop goes on to the
    // remaining leaves.
    for (const std::string& id : leaf_ids) {
      base::core::Result<Querier> q = cluster.querier(c, id, false);
      base::core::Result<std::string> mv = cluster.mv_node_id(c, id);
      if (q.ok() && mv.ok()) queriers.push_back({*mv, *q});
    }
    // One error keeps the entries of all leaves, also of those already set back. Setting the old
    // value a second time changes nothing, so a later restore can simply take them all.
    if (base::core::Error err = restore(queriers)) {
      io.Println(fmt::format("The following errors occurred during cluster cleanup: {}", err.Message())).Ignore();
      return;
    }
    for (const std::string& id : *noted_caches) notes.Forget(kBlobCacheEntry, id);
  });
  // Checked only after the clean-up is registered: a failure at a later leaf leaves the earlier
  // ones changed, and they must be set back too.
  if (cache_err) return Fail(io, "Failed to prepare the blob cache", cache_err);
  io.Spin("Successfully prepared the blob cache").Ignore();
  return leaf_queriers;
}

// The CPU cores of all leaf nodes together.
base::core::Result<int64_t> CountLeafCores(const base::core::ContextPtr& ctx, const BlobStorageCluster& cluster) {
  // The count arrives as text and becomes the number of concurrent load streams in the upload
  // test. The two error texts keep a failed query apart from an answer that is not a number.
  base::core::Result<std::string> cores_text = cluster.count_cores(ctx);
  if (!cores_text.ok()) {
    return base::core::Wrap(cores_text.error(), "failed to calculate the total number of CPU cores for all leaf nodes");
  }
  base::core::Result<int64_t> cores = base::core::ParseInt(*cores_text);
  if (!cores.ok())
    return base::core::Wrap(cores.error(), "failed to parse the total number of CPU cores for all leaf nodes");
  return cores;
}

// Every aggregator loads its copy of the dataset.
base::core::Result<Metrics> RunUploadTest(base::io::API& io, const base::core::ContextPtr& ctx,
                                          const BlobStorageCluster& cluster, const BlobStorageRun& run,
                                          const Querier& master, const std::map<std::string, std::string>& node_paths,
                                          int64_t cores) {
  io.Spin("Performing an upload test").Ignore();
  std::vector<Loader> loaders;
  // One loader per aggregator node, each with the path on its own host, since the file a node
  // loads must lie on that node's machine.
  for (const auto& [id, path] : node_paths) {
    base::core::Result<Querier> q = cluster.querier(ctx, id, true);
    if (!q.ok()) return Fail(io, "Failed to perform an upload test", q.error());
    loaders.push_back({*q, path});
  }
  // After the loads the store may take many minutes to take in what they
  // queued: the spinner says what it waits for and for how long at most.
  auto draining = [&io, &run] {
    // The limit is the number of polls times the sampling interval: at an interval of one second,
    // 900 polls make 15 minutes.
    io.Spin(fmt::format("Waiting for the upload queue to drain (at most {})",
                        base::core::FormatDuration(kMaxDrainPolls * run.interval)))
        .Ignore();
  };
  // The load streams number as many as the leaves' cores together and are spread over the loaders,
  // so the load grows with the leaves and not with the number of aggregators.
  TestOutcome upload =
      UploadTest(ctx, master, loaders, cores, run.upload_duration, run.interval, run.sleep, run.now, draining);
  // When both the loads and the monitor failed, the loads' error is the one reported.
  if (upload.test_err) return Fail(io, "Failed to perform an upload test", upload.test_err);
  if (upload.monitor_err) return Fail(io, "Failed to perform an upload test", upload.monitor_err);
  io.Succeed("Successfully performed an upload test").Ignore();
  // The metrics are a member of a local, which a plain return would copy; the move hands the
  // samples over.
  return std::move(upload.metrics);
}

// The test table optimized, the blob cache emptied, then
// the Master Aggregator scans the table.
base::core::Result<Metrics> RunDownloadTest(base::io::API& io, const base::core::ContextPtr& ctx,
                                            const BlobStorageCluster& cluster, const BlobStorageRun& run,
                                            const Querier& master, const std::vector<LeafQuerier>& leaf_queriers) {
  io.Spin("Preparing cluster for the download test").Ignore();
  if (base::core::Error err = RunOptimizeTable(master)) return Fail(io, "Failed to optimize the test table", err);
  // Runs after the upload test because it empties the caches the loads have filled; otherwise the
  // scans could read from the cache and measure no download. The sizes it sets need no clean-up of
  // their own: the restore from PrepareLeafCaches puts back the values from before both tests.
  if (base::core::Error err = PrepareBlobCacheForDownloadTest(master, leaf_queriers, run.sleep)) {
    return Fail(io, "Failed to prepare the blob cache for the download test", err);
  }
  io.Succeed("Successfully prepared the blob cache for the download test").Ignore();

  io.Spin("Performing the download test").Ignore();
  base::core::Result<Querier> scanner = cluster.querier(ctx, cluster.master_node_id, true);
  if (!scanner.ok()) return Fail(io, "Failed to perform the download test", scanner.error());
  TestOutcome download = DownloadTest(master, *scanner, run.download_duration, run.interval, run.sleep, run.now);
  if (download.test_err) return Fail(io, "Failed to perform the download test", download.test_err);
  if (download.monitor_err) return Fail(io, "Failed to perform the download test", download.monitor_err);
  io.Succeed("Successfully performed the download test").Ignore();
  return std::move(download.metrics);
}

// The scores, written to a file on the Master Aggregator's
// host. Returns the results to print.
base::core::Result<model::outputv1::CalibrateBlobStorageResults> ScoreAndSaveResults(base::io::API& io,
                                                                                     const base::core::ContextPtr& ctx,
                                                                                     const BlobStorageCluster& cluster,
                                                                                     const BlobStorageRun& run,
                                                                                     Metrics upload, Metrics download) {
  base::core::Result<model::outputv1::CalibrateBlobStorageResults> results =
      ProcessCalibrateBlobStorageResults(std::move(upload), std::move(download));
  if (!results.ok()) return results.error();
  // The score is set twice on the same object: in its file form before saving and in its printed
  // form afterwards. Swapping the two calls would put the form meant for the screen into the file.
  SetCalibrateBlobStorageScore(*results, true, run.colors);
  io.Spin("Writing results to file").Ignore();
  std::string tried;
  base::core::Result<std::string> file =
      SaveCalibrateBlobStoreResultsToFileOnMaster(ctx, &*results, *cluster.master_host, &tried);
  if (!file.ok()) {
    // Still empty when saving failed before a path was chosen. The name made here serves the
    // message alone; nothing is written under it.
    if (tried.empty()) {
      tried = base::fs::Join(base::proc::ResolveTmpDir(ctx, cluster.master_host->Commander()),
                             generateFilenameWithTimestamp("calibrate-blob-storage-results-%s.csv"));
    }
    return Fail(io, fmt::format("Cannot write results to {} on the Master Aggregator host", tried), file.error());
  }
  io.Succeed(fmt::format("Results written to {} on the Master Aggregator host", *file)).Ignore();
  SetCalibrateBlobStorageScore(*results, false, run.colors);
  return results;
}

base::core::Error RunSteps(base::io::API& io, const base::core::ContextPtr& ctx, const BlobStorageCluster& cluster,
                           const BlobStorageRun& given, Cleanups& cleanups) {
  // A copy, so that a missing clock can be filled in without touching the caller's settings.
  BlobStorageRun run = given;
  const RunNotes notes{run.journal};
  {
    // The lock covers just the copying of the installed functions. Holding it for the whole run
    // would block SetBlobStorageClock until the benchmark ends. Functions given with the run take
    // precedence.
    std::lock_guard lock(ClockMutex());
    if (!run.now) run.now = InstalledClock().now;
    if (!run.sleep) run.sleep = InstalledClock().sleep;
  }
  const Querier master = cluster.master_querier(ctx);

  // 5. Leaves.
  base::core::Result<std::vector<model::queries::MVNode>> leaves = cluster.leaves(ctx);
  if (!leaves.ok()) return leaves.error();
  // The table gets as many partitions as there are leaves; the same count sizes the dataset.
  const std::string partitions = std::to_string(leaves->size());

  // 6. Database and table.
  base::core::Result<Cleanups::Step> detach =
      PrepareDatabase(io, ctx, cluster, run, notes, cleanups, master, partitions);
  if (!detach.ok()) return detach.error();

  // 7. Dataset.
  base::core::Result<std::string> dataset = PrepareLocalDataset(io, run, notes, cleanups, leaves->size());
  if (!dataset.ok()) return dataset.error();

  // 8. Roles.
  std::vector<AggregatorHost> children;
  std::vector<std::string> leaf_ids;
  // Fills both lists: `children` decides where the dataset goes and who loads it, `leaf_ids` whose
  // caches are changed.
  if (base::core::Error err = cluster.roles(ctx, children, leaf_ids)) return err;

  // 9. Copies.
  std::map<std::string, std::string> node_paths;  // aggregator node ID to data.csv
  if (base::core::Error err =
          CopyDatasetToAggregators(io, ctx, cluster, notes, cleanups, children, *dataset, node_paths)) {
    return err;
  }

  // 10.
  cleanups.Add(*detach);

  // 11 and 12. Leaf caches.
  base::core::Result<std::vector<LeafQuerier>> leaf_queriers =
      PrepareLeafCaches(io, ctx, cluster, notes, cleanups, *leaves, leaf_ids);
  if (!leaf_queriers.ok()) return leaf_queriers.error();

  // 13. Cores.
  base::core::Result<int64_t> cores = CountLeafCores(ctx, cluster);
  if (!cores.ok()) return cores.error();

  // 14. Upload test.
  base::core::Result<Metrics> upload = RunUploadTest(io, ctx, cluster, run, master, node_paths, *cores);
  if (!upload.ok()) return upload.error();

  // 15 and 16. Download test.
  base::core::Result<Metrics> download = RunDownloadTest(io, ctx, cluster, run, master, *leaf_queriers);
  if (!download.ok()) return download.error();

  // 17 to 19. Results.
  base::core::Result<model::outputv1::CalibrateBlobStorageResults> results =
      ScoreAndSaveResults(io, ctx, cluster, run, std::move(*upload), std::move(*download));
  if (!results.ok()) return results.error();
  // A failed print is kept and returned only after the clean-ups have run, so it cannot leave the
  // cluster changed.
  base::core::Error printed = io.Output(*results);
  cleanups.Run();
  return printed;
}

}  // namespace

// Each restorer works from the entry and the cluster alone, without any state of the run that
// wrote it. They hold `cluster` by value, as the map may outlive the argument.
std::map<std::string, journal::Restorer> BlobStorageRestorers(const BlobStorageCluster& cluster) {
  return {
      {kDatabaseEntry,
       [cluster](const base::core::ContextPtr& ctx, const journal::Entry&) -> base::core::Error {
         base::core::Error err =
             cluster.master_querier(ctx).Execute({fmt::format("DETACH DATABASE `{}`", kBlobDatabase)});
         // Gone already (detached or dropped by hand).
         if (err && err.Message().find("1049") != std::string::npos) return {};
         return err;
       }},
      {kBlobCacheEntry,
       [cluster](const base::core::ContextPtr& ctx, const journal::Entry& entry) -> base::core::Error {
         // Parsing first means that only an integer reaches the SET GLOBAL statement, whatever
         // text the entry holds.
         base::core::Result<int64_t> mb = base::core::ParseInt(entry.Original);
         if (!mb.ok()) return mb.error();
         base::core::Result<Querier> q = cluster.querier(ctx, entry.Subject, false);
         if (!q.ok()) return q.error();
         return q->Execute({fmt::format("SET GLOBAL maximum_blob_cache_size_mb = {}", *mb)});
       }},
      {kDatasetCopyEntry,
       [cluster](const base::core::ContextPtr& ctx, const journal::Entry& entry) -> base::core::Error {
         if (entry.Where.empty()) {
           std::error_code failed;
           // A directory that is already gone is no error for remove_all, so restoring the same
           // entry again succeeds.
           std::filesystem::remove_all(entry.Subject, failed);
           if (failed) return base::core::Errorf("could not remove {}: {}", entry.Subject, failed.message());
           return {};
         }
         // Where holds the host's name as the copy step noted it, and the connection is opened
         // anew on the restorer's own context.
         auto conn = cluster.connection(ctx, entry.Where);
         if (!conn.ok()) return conn.error();
         return (*conn)->Fs()->RemoveAll(ctx, entry.Subject);
       }},
  };
}

}  // namespace traskel::ops::report::calibrate
