/*
 * Runs the calibration benchmark: it puts a dataset on the master's host, creates a database,
 * times the loads and queries, grades the total and records the results. RunCalibrate owns the
 * list of clean-ups and RunSteps takes the steps in order, each passing its result to the next. A
 * step that leaves something behind notes it in the journal and registers a clean-up, which
 * forgets the note once the undo has succeeded. CalibrateRestorers can undo the same changes from
 * the journal entries alone. Elapsed time is read through Now, so a caller can substitute the
 * clock.
 */
#include "ops/report/calibrate/calibrate.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <utility>

#include "base/core/interrupt.h"
#include "base/core/textcompat.h"
#include "base/fs/fs.h"
#include "base/io/exit.h"
#include "base/proc/host_queries.h"
#include "base/proc/look_path.h"
#include "base/proc/run_output.h"
#include "host/connection/temp_nodes.h"
#include "model/queries/cluster.h"
#include "model/queries/results.h"
#include "ops/report/calibrate/catalogue.h"
#include "ops/report/calibrate/cleanups.h"

namespace traskel::ops::report::calibrate {
namespace {

using db::sql::Querier;
using host::connection::Connection;

// Used when DatasetDownloadURL finds no address in the environment and the seams name none either.
constexpr const char* kDefaultDatasetURL =
    "https://quarnel-calibration.s3.amazonaws.com/calibrate-dataset/calibrate-dataset.tar.gz";

// Prints the line for the user and returns `err` untouched, so a step can report and return in one
// statement. A failure to print is ignored, because it would hide the error that matters.
base::core::Error FailCalibrate(base::io::API& io, std::string_view line, base::core::Error err) {
  io.Fail(std::string(line)).Ignore();
  return err;
}

// Guards the function returned by InstalledCalibrateClock. A local static is created on first use,
// so it does not depend on the initialization order of other files.
std::mutex& CalibrateClockMutex() {
  static std::mutex mu;
  return mu;
}

// Returns a reference to the shared clock; hold CalibrateClockMutex while reading or replacing it.
NowFunc& InstalledCalibrateClock() {
  static NowFunc now;
  return now;
}

// The clock in the seams wins, then the one installed by SetClock, then the real one.
base::core::Clock::time_point Now(const CalibrateSeams& seams) {
  if (seams.now) return seams.now();
  NowFunc installed;
  {
    std::lock_guard lock(CalibrateClockMutex());
    // Copied under the lock and called after it is released, so a clock function that takes time
    // or calls SetClock itself cannot deadlock.
    installed = InstalledCalibrateClock();
  }
  return installed ? installed() : base::core::Clock::now();
}

// For commands whose output does not matter: the text is dropped and only success or the error is
// passed on.
base::core::Error Run(const base::core::ContextPtr& ctx, const base::proc::Commander& comm, const std::string& program,
                      const std::vector<std::string>& args) {
  base::core::Result<std::string> out = base::proc::OutputOf(ctx, comm, program, args);
  return out.ok() ? base::core::Error() : out.error();
}

base::core::Result<std::string> DownloadDataset(const base::core::ContextPtr& ctx, Connection& host,
                                                const std::string& dir, const std::string& url) {
  base::proc::Commander comm = host.Commander();
  // wget is looked up on the master's host before a path is chosen, so a host without it fails
  // with a hint and no file left behind.
  base::core::Result<std::string> wget = base::proc::LookPath(ctx, comm, "wget");
  if (!wget.ok())
    return base::core::Wrap(wget.error(), "please install 'wget' on the Master Aggregator host to proceed");
  // An empty `dir` means the host's own temporary directory, not the one of the machine running
  // this program.
  std::string target = dir.empty() ? base::proc::ResolveTmpDir(ctx, comm) : dir;
  std::string path = base::fs::Join(target, generateFilenameWithTimestamp("calibrate-dataset-%s.tar.gz"));
  if (base::core::Error err = Run(ctx, comm, *wget, {url, "-O", path})) {
    // wget makes the -O file before it learns that the download fails.
    host.Fs()->RemoveAll(ctx, path).Ignore();
    return err;
  }
  return path;
}

// Returns true only when the removal succeeded. Callers forget the journal note on true, so a path
// that could not be deleted stays on record. An Error tests true when it holds a failure, hence
// the branch order.
bool RemoveDataFromHost(base::io::API& io, const base::core::ContextPtr& ctx, Connection& host,
                        const std::string& path) {
  if (host.Fs()->RemoveAll(ctx, path)) {
    io.Fail(fmt::format("Error deleting {} on the Master Aggregator", path)).Ignore();
    return false;
  }
  io.Succeed(fmt::format("{} deleted from the Master Aggregator", path)).Ignore();
  return true;
}

// The counters variable as it was before the run, as a SET GLOBAL operand.
std::string CountersOperand(const std::string& value) {
  std::string upper;
  // The cast matters: std::toupper has undefined behaviour for negative values, which a plain char
  // can hold.
  for (char c : value) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // ON and OFF go out as bare keywords whatever their case, so "on" becomes ON. Any other value
  // becomes an escaped string literal, so 2 becomes '2'.
  if (upper == "ON" || upper == "OFF") return upper;
  return "'" + model::queries::EscapeString(value) + "'";
}

// Restores the counters and, unless the database is to be retained, drops it. The result covers
// both statements together: if either fails it is false, and the caller then keeps both notes.
bool CleanupClusterAfterCalibrate(base::io::API& io, const Querier& querier, bool retain, const std::string& counters) {
  io.Spin("Cleanup of the calibrate database").Ignore();
  std::vector<std::string> statements = {"SET GLOBAL read_advanced_counters = " + CountersOperand(counters)};
  if (!retain) statements.push_back("DROP DATABASE IF EXISTS calibrate");
  if (base::core::Error err = querier.Execute(statements)) {
    io.Fail("Error while executing cleanup queries").Ignore();
    return false;
  }
  io.Succeed("Calibrate cleanup complete").Ignore();
  return true;
}

namespace journal = model::journal;

// These strings tie a note to its restorer in CalibrateRestorers and to the Forget calls in the
// clean-ups. Writing, forgetting and restoring must use the same one, or an entry can no longer be
// matched.
constexpr const char* kCountersEntry = "variable";
constexpr const char* kCalibrateDatabaseEntry = "database";
constexpr const char* kDatasetEntry = "dataset-copy";
constexpr const char* kCounters = "read_advanced_counters";

std::string QueryCommand(const std::string& master_id, const std::string& sql) {
  return fmt::format("plenk-admin query --dravik-id {} --sql '{}'", master_id, sql);
}

// The fields are positional: kind, subject, original value, place, a description and a command to
// undo the change by hand. For a value of OFF the description reads "read_advanced_counters is ON
// (it was OFF)". The original value is what the restorer later writes back.
journal::Entry CountersEntry(const std::string& master_id, const std::string& before) {
  return {kCountersEntry, kCounters, before, master_id,
          fmt::format("{} is ON (it was {})", kCounters, before),
          QueryCommand(master_id, fmt::format("SET GLOBAL {} = {}", kCounters, CountersOperand(before)))};
}

// The original value is empty because a dropped database cannot be put back; undoing means
// dropping the one this run created.
journal::Entry CalibrateDatabaseEntry(const std::string& master_id) {
  return {kCalibrateDatabaseEntry, kCalibrateDatabase, "", master_id,
          fmt::format("the database `{}` exists", kCalibrateDatabase),
          QueryCommand(master_id, fmt::format("DROP DATABASE IF EXISTS {}", kCalibrateDatabase))};
}

// Serves both the downloaded archive and the unpacked directory, as the removal is recursive
// either way. The host name is kept because the restorer picks its connection by it.
journal::Entry DatasetEntry(const std::string& host, const std::string& path) {
  return {kDatasetEntry, path, "", host, fmt::format("the dataset's {} on host {}", path, host),
          fmt::format("ssh {} rm -rf {}", host, path)};
}

// Declared ahead because RunCalibrate, outside the unnamed namespace, calls it before its
// definition near the end.
base::core::Error RunSteps(base::io::API& io, const base::core::ContextPtr& ctx, const CalibrateOptions& o,
                           const CalibrateTarget& target, const CalibrateSeams& seams, Cleanups& cleanups);

// Measures the whole Execute call, client overhead included. On failure the error is returned and
// no partial time is reported.
base::core::Result<std::chrono::nanoseconds> TimedExecute(const Querier& querier,
                                                          const std::vector<std::string>& statements,
                                                          const CalibrateSeams& seams) {
  base::core::Clock::time_point start = Now(seams);
  if (base::core::Error err = querier.Execute(statements)) return err;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Now(seams) - start);
}

// Reads the result queries one by one and names each answer after the catalogue entry at the same
// position.
base::core::Result<std::vector<model::outputv1::CalibrateQueryResult>> CollectCalibrateResults(const Querier& querier) {
  std::vector<model::outputv1::CalibrateQueryResult> results;
  const std::vector<CalibrateQueryPath>& entries = GroupNameToSQLFile().at(kGroupResultQueries);
  base::core::Result<std::vector<std::string>> statements =
      GetSQLQueriesFromBoxFilesSequence(base::resources_packer::Resources(), kGroupResultQueries, {});
  if (!statements.ok()) return statements.error();
  // The pairing by index holds only if each entry yields one statement. With an entry that held
  // two, the names after it would shift, so a mismatch is an error before anything is read.
  if (statements->size() != entries.size()) {
    return base::core::Errorf("expected {} result queries, found {}", entries.size(), statements->size());
  }
  for (size_t i = 0; i < statements->size(); ++i) {
    // The results are read from the catalogue and the dataset's counts.
    base::core::Result<db::dravikctl::outputv1::Query> result = querier.Read((*statements)[i]);
    if (!result.ok()) return result.error();
    results.push_back({entries[i].Name, std::move(*result)});
  }
  return results;
}

}  // namespace

// Returns the clock that was installed before, so a caller can put it back. Passing an empty
// function goes back to the real clock.
NowFunc SetClock(NowFunc now) {
  std::lock_guard lock(CalibrateClockMutex());
  return std::exchange(InstalledCalibrateClock(), std::move(now));
}

std::string DatasetDownloadURL() {
  const char* url = std::getenv("TRASKEL_CALIBRATE_DATASET_URL");
  // A variable that is set but empty counts as unset.
  return url && *url ? url : kDefaultDatasetURL;
}

// Checks the form of the flags without contacting the host: an empty data path and an unset ratio
// both pass, and whether the archive exists comes out only when it is unpacked.
base::core::Error CheckCalibrateFlags(const CalibrateOptions& o) {
  if (!o.DataPath.empty() && o.DataPath[0] != '/')
    return base::core::MakeError("--data-path flag must specify an absolute path");
  if (o.PartitionRatio.IsSet()) {
    // The numerator counts CPU cores and the denominator partitions. Both must lie between 1 and
    // kMaxRatioValue, ends included.
    const int64_t x = o.PartitionRatio.GetNumerator(), y = o.PartitionRatio.GetDenominator();
    if (x < 1) return base::core::MakeError("CPU core count must be greater than 0");
    if (y < 1) return base::core::MakeError("partition count must be greater than 0");
    if (x > kMaxRatioValue)
      return base::core::Errorf("CPU core count in ratio must be lower or equal to {}", kMaxRatioValue);
    if (y > kMaxRatioValue)
      return base::core::Errorf("partition count in ratio must be lower or equal to {}", kMaxRatioValue);
  }
  return {};
}

base::core::Result<std::string> CalculatePartitions(const std::string& cores, const base::flags::PflagRatio& ratio) {
  base::core::Result<int64_t> c = base::core::ParseInt(cores);
  if (!c.ok()) return base::core::Wrap(c.error(), "an error occurred while parsing CPU cores from the query result");
  const int64_t x = ratio.GetNumerator(), y = ratio.GetDenominator();
  // Checked again although CheckCalibrateFlags does so too, because x is the divisor below.
  if (x < 1) return base::core::MakeError("CPU core count must be greater than 0");
  // Rounds cores times y over x up to a whole number. With x = 2, y = 1 and 5 cores it is (2 + 5 -
  // 1) / 2 = 3, where plain division would give 2. Zero cores give (x - 1) / x = 0, which the next
  // line rejects.
  const int64_t p = (x + y * *c - 1) / x;
  if (p <= 0) return base::core::Errorf("{} is invalid; partition count must be greater than 0", p);
  return std::to_string(p);
}

// A total of exactly kFastBelow is already INTERMEDIATE, and one of exactly kSlowFrom is SLOW.
std::string GradeCalibration(std::chrono::nanoseconds total) {
  if (total < kFastBelow) return "FAST";
  if (total < kSlowFrom) return "INTERMEDIATE";
  return "SLOW";
}

// Names the database in each statement instead of selecting it once: with "d", "SELECT 1" becomes
// "USING d SELECT 1".
std::vector<std::string> AddUsingPrefixToQueries(const std::string& db, std::vector<std::string> statements) {
  for (std::string& s : statements) s = fmt::format("USING {} {}", db, s);
  return statements;
}

base::core::Result<std::map<std::string, std::string>> GetMasterHostLoadDataFilePaths(const base::core::ContextPtr& ctx,
                                                                                      host::connection::Fs& fs,
                                                                                      const std::string& dir) {
  // Maps the placeholders in the load statements to file names, which must lie directly in `dir`,
  // not in a subdirectory.
  static const std::pair<const char*, const char*> files[] = {
      {"CALIBRATE_LOAD_RS_1", "disttable2.csv"},        {"CALIBRATE_LOAD_CS_2", "disttable2_cs.csv"},
      {"CALIBRATE_LOAD_RS_3", "foreignstring440k.csv"}, {"CALIBRATE_LOAD_CS_4", "foreignstring440k_cs.csv"},
      {"CALIBRATE_LOAD_RS_5", "primarystring2.csv"},    {"CALIBRATE_LOAD_CS_6", "primarystring2_cs.csv"},
  };
  std::map<std::string, std::string> paths;
  for (const auto& [placeholder, file] : files) {
    std::string path = base::fs::Join(dir, file);
    base::core::Result<bool> exists = fs.Exists(ctx, path);
    if (!exists.ok()) return exists.error();
    // All files are checked before the first load starts, so an incomplete dataset fails here and
    // not halfway through the timed loads.
    if (!*exists) return base::core::Errorf("file {} does not exist on the Master Aggregator", path);
    // The placeholder stands inside a single-quoted literal.
    paths[placeholder] = model::queries::EscapeString(path);
  }
  return paths;
}

// One function per kind of journal entry. Each holds its own copy of `target` and makes its
// querier from the context it is called with, so the map can be used independently of a run.
std::map<std::string, journal::Restorer> CalibrateRestorers(
    const CalibrateTarget& target,
    std::function<base::core::Result<host::connection::ConnectionPtr>(const base::core::ContextPtr& ctx,
                                                                      const std::string& host)>
        connection) {
  return {
      {kCountersEntry,
       [target](const base::core::ContextPtr& ctx, const journal::Entry& entry) -> base::core::Error {
         return target.querier(ctx).Execute(
             {fmt::format("SET GLOBAL {} = {}", kCounters, CountersOperand(entry.Original))});
       }},
      {kCalibrateDatabaseEntry,
       [target](const base::core::ContextPtr& ctx, const journal::Entry&) -> base::core::Error {
         // IF EXISTS matters because the note is written before the database is created: a run
         // that stopped in between left nothing to drop.
         return target.querier(ctx).Execute({fmt::format("DROP DATABASE IF EXISTS {}", kCalibrateDatabase)});
       }},
      {kDatasetEntry,
       [target, connection](const base::core::ContextPtr& ctx, const journal::Entry& entry) -> base::core::Error {
         // The master's host is reached over the connection `target` already has; `connection` is
         // asked only for another host, and its failure is returned, leaving the path in place.
         if (entry.Where == target.host_name) return target.host->Fs()->RemoveAll(ctx, entry.Subject);
         auto conn = connection(ctx, entry.Where);
         if (!conn.ok()) return conn.error();
         return (*conn)->Fs()->RemoveAll(ctx, entry.Subject);
       }},
  };
}

base::core::Error RunCalibrate(base::io::API& io, const base::core::ContextPtr& ctx, const CalibrateOptions& o,
                               const CalibrateTarget& target, const CalibrateSeams& seams) {
  // Lives here rather than in RunSteps so that a step returning early leaves its registered
  // clean-ups for EndRun. RunSteps has finished by the time EndRun is entered, since it is one of
  // its arguments.
  Cleanups cleanups;
  return EndRun(io, cleanups, target.journal, RunSteps(io, ctx, o, target, seams, cleanups));
}

namespace {

// The dataset archive on the master's host: the one --data-path names, or
// one downloaded there (after the user agreed; none when the user did not)
// and removed at the run's end.
base::core::Result<std::optional<std::string>> DatasetArchive(base::io::API& io, const base::core::ContextPtr& ctx,
                                                              const CalibrateOptions& o, const CalibrateTarget& target,
                                                              const CalibrateSeams& seams, const RunNotes& notes,
                                                              Cleanups& cleanups) {
  Connection& host = *target.host;
  // An archive named by the user skips the whole block below, so it is neither noted nor removed
  // at the end.
  std::string archive = o.DataPath;
  if (archive.empty()) {
    base::core::Result<bool> yes = io.Confirm(
        "No value specific for the --data-path flag. 'calibrate' will download the data required to execute the "
        "command from the internet, and the data will use an additional 1.5GB of storage. \nDo you want to "
        "continue?",
        true);
    if (!yes.ok()) return yes.error();
    // A refusal is not an error: the empty optional tells RunSteps to end the run quietly, with
    // nothing changed yet.
    if (!*yes) return std::optional<std::string>();
    io.Spin("Downloading the dataset to the Master Aggregator").Ignore();
    base::core::Result<std::string> path = DownloadDataset(
        ctx, host, o.TempDir.Path(), seams.download_url.empty() ? DatasetDownloadURL() : seams.download_url);
    if (!path.ok()) {
      return FailCalibrate(io,
                  "Error downloading the dataset to the Master Aggregator. Please copy the dataset to the Master "
                  "Aggregator and use the --data-path flag to specify the path to the dataset",
                  path.error());
    }
    archive = *path;
    // A failed note is ignored for dataset files, while PrepareCluster stops when it cannot write
    // one.
    notes.Note(DatasetEntry(target.host_name, archive)).Ignore();
    io.Succeed(fmt::format("Dataset downloaded to the Master Aggregator inside {}", archive)).Ignore();
    // The callback runs later with the context it is given then, not with `ctx`. It copies the
    // path and the notes but refers to `io` and `host`, which must still exist at that time.
    cleanups.Add([&io, &host, archive, notes](const base::core::ContextPtr& c) {
      if (RemoveDataFromHost(io, c, host, archive)) notes.Forget(kDatasetEntry, archive);
    });
  }
  return std::optional<std::string>(archive);
}

// `archive` unpacked into a temporary directory on the master's host that
// the node's server may read, removed at the run's end. Returns the
// directory.
base::core::Result<std::string> UnpackDataset(base::io::API& io, const base::core::ContextPtr& ctx,
                                              const CalibrateOptions& o, const CalibrateTarget& target,
                                              const RunNotes& notes, Cleanups& cleanups, const std::string& archive) {
  Connection& host = *target.host;
  io.Spin("Unpacking the dataset into a temporary directory on the Master Aggregator").Ignore();
  base::core::Result<std::string> dir =
      host::connection::CreateRemoteTempFSNodeWithNoRetry(ctx, host.Commander(), o.TempDir.Path(), true);
  if (!dir.ok()) {
    return FailCalibrate(io, "Failed to create a temporary directory and extract the dataset on the Master Aggregator",
                dir.error());
  }
  // Noted and registered for removal before tar runs, so a half-unpacked dataset is cleaned up
  // too.
  notes.Note(DatasetEntry(target.host_name, *dir)).Ignore();
  cleanups.Add([&io, &host, d = *dir, notes](const base::core::ContextPtr& c) {
    if (RemoveDataFromHost(io, c, host, d)) notes.Forget(kDatasetEntry, d);
  });
  base::core::Error unpacked = Run(ctx, host.Commander(), "tar", {"-xf", archive, "-C", *dir});
  // Runs after tar, because an archive with an entry for its top directory can change the mode of
  // `dir`. The server needs 755 to enter the directory; without it the loads could not open the
  // files.
  if (!unpacked) unpacked = Run(ctx, host.Commander(), "chmod", {"755", *dir});
  if (unpacked) {
    std::string line = fmt::format("Failed to unpack {} into {} on the Master Aggregator", archive, *dir);
    // A path that names nothing there is the usual cause: say so, and keep
    // the command line for -v.
    base::core::Result<bool> exists = host.Fs()->Exists(ctx, archive);
    // Asked only after a failure. If the check itself fails, the first error is reported as it is.
    if (exists.ok() && !*exists) {
      io.Logf("{}", unpacked.Message());
      return FailCalibrate(io, line, base::core::Errorf("no such file on the master aggregator's host: {}", archive));
    }
    return FailCalibrate(io, line, unpacked);
  }
  io.Succeed(fmt::format("Unpacked the dataset into {} on the Master Aggregator", *dir)).Ignore();
  return dir;
}

// The calibrate database set up with `partitions` partitions and the
// advanced counters turned on; what that changes is written down first and
// put back at the run's end. An existing calibrate database is dropped only
// when the user agrees.
base::core::Error PrepareCluster(base::io::API& io, const CalibrateOptions& o, const CalibrateTarget& target,
                                 const Querier& querier, const RunNotes& notes, Cleanups& cleanups,
                                 const std::string& partitions) {
  // Makes a new querier for the context the clean-up receives, because `querier` is bound to the
  // context of the run.
  auto cleanupQuerier = [&target](const base::core::ContextPtr& c) { return target.querier(c); };
  base::core::Result<db::dravikctl::outputv1::Query> existing =
      querier.Read("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'calibrate'");
  if (!existing.ok()) return FailCalibrate(io, "Cluster preparation failed", existing.error());
  if (!existing->Rows.empty()) {
    // Asked before any note or change, so a refusal returns here with the cluster as it was.
    if (base::core::Error err = io.CommitChanges(
            "The database `calibrate` exists already; 'calibrate' drops it and all its data and creates it anew.")) {
      return err;
    }
  }
  // The counters are put back as they were.
  base::core::Result<std::string> counters =
      model::queries::GetVariableAsStringQuerier(querier, "read_advanced_counters");
  // The old value has to be known before the counters are turned on; afterwards it could not be
  // read any more, so failing here is the only way to keep it restorable.
  if (!counters.ok()) return FailCalibrate(io, "Cluster preparation failed", counters.error());

  // From here on the cluster is changed: written down first.
  if (base::core::Error err = notes.Note(CountersEntry(target.master_id, *counters))) return err;
  // With RetainDatabase the database is meant to stay, so it gets no note and nothing will drop it
  // later.
  if (!o.RetainDatabase) {
    if (base::core::Error err = notes.Note(CalibrateDatabaseEntry(target.master_id))) return err;
  }
  // Registered before the setup statements run, so a setup that fails halfway is undone as well.
  cleanups.Add(
      [&io, cleanupQuerier, retain = o.RetainDatabase, before = *counters, notes](const base::core::ContextPtr& c) {
        // On failure both notes stay in the journal, and the changes can still be undone from
        // there.
        if (!CleanupClusterAfterCalibrate(io, cleanupQuerier(c), retain, before)) return;
        notes.Forget(kCountersEntry, kCounters);
        notes.Forget(kCalibrateDatabaseEntry, kCalibrateDatabase);
      });

  io.Spin("Preparing the cluster before running calibrate").Ignore();
  base::core::Error prepared = [&]() -> base::core::Error {
    // The partition count calculated by RunSteps is filled into the setup statements here.
    base::core::Result<std::vector<std::string>> setup = GetSQLQueriesFromBoxFilesSequence(
        base::resources_packer::Resources(), kGroupSetUpTables, {{"PARTITION_COUNT", partitions}});
    if (!setup.ok()) return setup.error();
    // One dravikctl query per statement, the session settings too.
    std::vector<std::string> statements = std::move(*setup);
    // Placed first, so the counters are on before the tables are created.
    statements.insert(statements.begin(), "SET GLOBAL read_advanced_counters = ON");
    return querier.Execute(statements);
  }();
  if (prepared) return FailCalibrate(io, "Cluster preparation failed", prepared);
  io.Succeed("Calibrate database created, read_advanced_counters is turned ON").Ignore();
  return {};
}

// The timed part of the run: the dataset in `dir` loaded into the tables,
// the tables analyzed, then the calibration queries run over. Returns the
// time the loads and the queries took together.
base::core::Result<std::chrono::nanoseconds> RunTimedWork(base::io::API& io, const base::core::ContextPtr& ctx,
                                                          const CalibrateOptions& o, const CalibrateTarget& target,
                                                          const CalibrateSeams& seams, const Querier& querier,
                                                          const std::string& dir) {
  Connection& host = *target.host;
  // Timed loads.
  io.Spin("Loading data into tables").Ignore();
  // The file checks and the reading of the statements happen outside TimedExecute, so they do not
  // count towards the load time.
  base::core::Result<std::chrono::nanoseconds> load_time = [&]() -> base::core::Result<std::chrono::nanoseconds> {
    base::core::Result<std::map<std::string, std::string>> files = GetMasterHostLoadDataFilePaths(ctx, *host.Fs(), dir);
    if (!files.ok()) return files.error();
    base::core::Result<std::vector<std::string>> loads =
        GetSQLQueriesFromBoxFilesSequence(base::resources_packer::Resources(), kGroupLoadQueries, *files);
    if (!loads.ok()) return loads.error();
    return TimedExecute(querier, AddUsingPrefixToQueries(kCalibrateDatabase, std::move(*loads)), seams);
  }();
  if (!load_time.ok()) return FailCalibrate(io, "Loading data into tables failed", load_time.error());
  io.Succeed("Data loaded into tables").Ignore();

  // Statistics.
  io.Spin("Analyzing tables").Ignore();
  // Run without a clock: the analysis prepares the queries but is not part of the graded total.
  // The statements get no USING prefix and go out as they stand.
  base::core::Error analyzed = [&]() -> base::core::Error {
    base::core::Result<std::vector<std::string>> analyze =
        GetSQLQueriesFromBoxFilesSequence(base::resources_packer::Resources(), kGroupAnalyzeTables, {});
    if (!analyze.ok()) return analyze.error();
    return querier.Execute(*analyze);
  }();
  if (analyzed) return FailCalibrate(io, "Analyzing tables failed", analyzed);
  io.Succeed("Tables analyzed").Ignore();

  // Timed queries: the whole sequence, run count times over.
  io.Spin("Running calibration queries").Ignore();
  base::core::Result<std::chrono::nanoseconds> query_time = [&]() -> base::core::Result<std::chrono::nanoseconds> {
    base::core::Result<std::vector<std::string>> once =
        GetSQLQueriesFromBoxFilesSequence(base::resources_packer::Resources(), kGroupCalibrateQueries, {});
    if (!once.ok()) return once.error();
    std::vector<std::string> prefixed = AddUsingPrefixToQueries(kCalibrateDatabase, std::move(*once));
    std::vector<std::string> all;
    // Zero or a negative count falls back to 30 runs.
    const int64_t runs = o.RunQueriesCount.Value() > 0 ? o.RunQueriesCount.Value() : 30;
    all.reserve(prefixed.size() * static_cast<size_t>(runs));
    // Repeats the sequence as a whole: statements A and B with two runs give A B A B, not A A B B.
    for (int64_t i = 0; i < runs; ++i) all.insert(all.end(), prefixed.begin(), prefixed.end());
    return TimedExecute(querier, all, seams);
  }();
  if (!query_time.ok()) return FailCalibrate(io, "Calibration queries failed", query_time.error());
  io.Succeed("Calibration queries executed").Ignore();
  // Loads of 40 s and queries of 70 s give 110 s, however long the analysis between them took.
  return *load_time + *query_time;
}

// The queries' results with the grade of `total`, written to a results file
// on the master's host. Returns the record to print.
base::core::Result<model::outputv1::Calibrate> RecordResults(base::io::API& io, const base::core::ContextPtr& ctx,
                                                             const CalibrateTarget& target, const CalibrateSeams& seams,
                                                             const Querier& querier, std::chrono::nanoseconds total) {
  Connection& host = *target.host;
  io.Spin("Retrieving calibration results").Ignore();
  base::core::Result<std::vector<model::outputv1::CalibrateQueryResult>> results = CollectCalibrateResults(querier);
  if (!results.ok()) return FailCalibrate(io, "Retrieving calibration results failed", results.error());
  io.Succeed("Calibration results retrieved").Ignore();

  // Grade, record and results file.
  const std::string grade = GradeCalibration(total);
  model::outputv1::Calibrate record;
  record.QueriesStatus = driver::GetStringForScore(grade, false, seams.colors);
  record.Duration = total;
  record.QueriesResults = *results;

  io.Spin("Writing results to file").Ignore();
  // A copy, so that the printed record keeps its own rendering of the grade; the two differ in
  // QueriesStatus alone.
  model::outputv1::Calibrate file_record = record;
  file_record.QueriesStatus = driver::GetStringForScore(grade, true, seams.colors);
  std::string path;
  base::core::Result<std::string> saved = [&]() -> base::core::Result<std::string> {
    base::core::Result<std::string> text = model::outputv1::GetPrettyFormatCalibrateResults(file_record, true);
    if (!text.ok()) return text.error();
    return driver::SaveToFileOnMaster(ctx, *text, "calibrate-results-%s.csv", host, &path);
  }();
  if (!saved.ok()) {
    // The path is still empty when the failure came before one was chosen, for instance while
    // formatting the text. The message then names a path of the same pattern.
    if (path.empty()) {
      path = base::fs::Join(base::proc::ResolveTmpDir(ctx, host.Commander()),
                            generateFilenameWithTimestamp("calibrate-results-%s.csv"));
    }
    // Failing here ends the run before RunSteps prints the record, so an unwritten file also means
    // no printed results.
    return FailCalibrate(io, fmt::format("Cannot write results into {} on the Master Aggregator", path), saved.error());
  }
  io.Succeed(fmt::format("Results written to {} on the Master Aggregator", *saved)).Ignore();
  return record;
}

base::core::Error RunSteps(base::io::API& io, const base::core::ContextPtr& ctx, const CalibrateOptions& o,
                           const CalibrateTarget& target, const CalibrateSeams& seams, Cleanups& cleanups) {
  // Copied into the clean-up callbacks, so they can forget entries after the step that made them
  // has returned.
  const RunNotes notes{target.journal};
  const Querier querier = target.querier(ctx);

  // 3. The dataset archive.
  base::core::Result<std::optional<std::string>> archive = DatasetArchive(io, ctx, o, target, seams, notes, cleanups);
  if (!archive.ok()) return archive.error();
  // The user declined the download: the run ends without an error.
  if (!archive->has_value()) return {};

  // 4 and 5. The unpacked dataset, readable by the node's server.
  base::core::Result<std::string> dir = UnpackDataset(io, ctx, o, target, notes, cleanups, **archive);
  if (!dir.ok()) return dir.error();

  // 6. Partitions.
  io.Spin("Calculating partition count").Ignore();
  base::core::Result<std::string> partitions = [&]() -> base::core::Result<std::string> {
    // The count comes back as text and is parsed by CalculatePartitions, so an unreadable number
    // is reported under the same message as a failed query.
    base::core::Result<std::string> cores = target.count_cores(ctx);
    if (!cores.ok()) return cores.error();
    return CalculatePartitions(*cores, o.PartitionRatio);
  }();
  if (!partitions.ok()) return FailCalibrate(io, "Error while calculating partition count", partitions.error());
  io.Succeed(fmt::format("Calculated partition count: {}", *partitions)).Ignore();

  // 7 and 8. Preparation, written down first.
  if (base::core::Error err = PrepareCluster(io, o, target, querier, notes, cleanups, *partitions)) return err;

  // 9 to 11. Timed loads and queries.
  base::core::Result<std::chrono::nanoseconds> total = RunTimedWork(io, ctx, o, target, seams, querier, *dir);
  // From here on an early return leaves the database and the dataset to the clean-ups that
  // RunCalibrate hands to EndRun.
  if (!total.ok()) return total.error();

  // 12 to 15. Results, grade, record and results file.
  base::core::Result<model::outputv1::Calibrate> record = RecordResults(io, ctx, target, seams, querier, *total);
  if (!record.ok()) return record.error();

  // 16 and 17. Output, then the clean-up.
  base::core::Error printed = io.Output(*record);
  cleanups.Run();
  return printed;
}

}  // namespace

}  // namespace traskel::ops::report::calibrate
