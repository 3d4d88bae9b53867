/*
 * Defines the command that measures cluster performance by loading a dataset and timing queries.
 * The parsed flags fill one CalibrateOptions, which the pre-run step checks and may complete with
 * a password, and which the run step then reads. The run step reaches the Master Aggregator,
 * finishes what an earlier run left undone, opens a journal and hands RunCalibrate a target made
 * of callbacks and host details. The password has to be settled in the pre-run step, because the
 * querier callback keeps its own copy.
 */
#include "programs/report/calibrate.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/flags/value.h"
#include "base/io/password.h"
#include "db/sql/ctl_querier.h"
#include "host/privilege/privilege.h"
#include "model/host_selection/connectors.h"
#include "model/queries/partitions.h"
#include "ops/report/calibrate/calibrate.h"
#include "ops/report/calibrate/catalogue.h"
#include "programs/report/master_aggregator.h"

namespace traskel::programs::report {
namespace {

using model::env::Env;
using ops::report::calibrate::CalibrateOptions;
namespace privilege = host::privilege;

// Row timeout of the queriers that target.querier makes; the core count on the leaves is not given
// it.
constexpr std::chrono::seconds kMasterRowTimeout{30};

std::string CalibrateLongHelp(Env& env) {
  // The raw string is a fmt format whose single placeholder takes the download URL, so a literal
  // brace added to the text has to be doubled.
  std::string help = fmt::format(
      R"(Run 'calibrate' to measure cluster performance.

A 'calibrate' database with rowstore and columnstore tables is created, populated with a dataset and queried.

By default, the dataset is downloaded from the internet to the Master Aggregator host, unpacked there and deleted at the end of the run. For clusters without internet access, or when the dataset is already on the Master Aggregator host, use the --data-path flag to name the dataset archive. You can download the dataset here: {}
The dataset download uses 1.5 Gb of disk space, and the unpacking of data takes up another 12 Gb.

Use the --partition-ratio flag to test other concurrency conditions, such as four CPU cores per database partition. The default ratio is 2:1.

The workload consists of the following steps:
 - Download the dataset
 - Create the 'calibrate' database and set up the required variables
 - Load data into tables
 - Run calibration queries
 - Retrieve the results of the run and save them in a file on the Master Aggregator node

The workload execution time is divided into three categories:
 - FAST: under 12 minutes
 - INTERMEDIATE: between 12 and 16 minutes
 - SLOW: over 16 minutes

On a SLOW or INTERMEDIATE result, the data about the run is also printed to the terminal.

Examples:

# Run 'calibrate' with the root user of the cluster
plenk-report calibrate

# Run 'calibrate' as another user, with a dataset archive already on the Master Aggregator host
plenk-report calibrate -u user -p password --data-path /path/to/calibrate-dataset.tar.gz

# Run 'calibrate' with four CPU cores per partition and keep the 'calibrate' database afterwards
plenk-report calibrate --partition-ratio 4:1 --retain-database

Execution time of the following queries will be measured:
Load data queries:
)",
      ops::report::calibrate::DatasetDownloadURL());
  // The text above ends with the "Load data queries:" heading, so the load group has to be
  // appended first; the calibration group follows under its own heading.
  help += ops::report::calibrate::GenerateQueriesHelp(*env.Io, ops::report::calibrate::kGroupLoadQueries);
  help += "Calibration queries:\n";
  help += ops::report::calibrate::GenerateQueriesHelp(*env.Io, ops::report::calibrate::kGroupCalibrateQueries);
  return help;
}

// Flags are checked first, so a bad combination fails before a password is looked up.
base::core::Error PreRunCalibrate(Env& env, CalibrateOptions& o) {
  if (base::core::Error err = ops::report::calibrate::CheckCalibrateFlags(o)) return err;
  // The lookup is only a fallback: a password given with -p wins, and an empty user is treated
  // like root, with no lookup. For example, "-u user" without -p looks up DRAVIK_PASSWORD, while
  // "-u root" does not.
  if (!o.SQLPassword.IsSet() && !o.SQLUser.empty() && o.SQLUser != "root") {
    base::io::PasswordLookup found = base::io::GetPassword(*env.Io, "DRAVIK_PASSWORD");
    if (found.found) (void)o.SQLPassword.Set(found.password);
  }
  // Covers both sources, the flag and the lookup, and happens before the run step opens its first
  // connection.
  if (o.SQLPassword.IsSet()) env.Io->HideSecret(o.SQLPassword.Value());
  return {};
}

base::core::Error RunCalibrateCommand(Env& env, CalibrateOptions& o) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  base::io::API& io = *env.Io;
  base::core::Result<MasterAggregator> master =
      ReachMasterAggregator(env, "Cannot establish a connection to the Master Aggregator");
  if (!master.ok()) return master.error();
  // An unset password stays nullopt instead of becoming an empty string, so the two cases remain
  // distinct for the querier.
  std::optional<std::string> password;
  if (o.SQLPassword.IsSet()) password = o.SQLPassword.Value();
  ops::report::calibrate::CalibrateTarget target;
  // The connector, user and password are captured by value, but env by reference, so the target
  // must not outlive env. The callback uses the context it is called with, not the ctx of this
  // function.
  target.querier = [&env, connector = master->connector, user = o.SQLUser, password](const base::core::ContextPtr& c) {
    return db::sql::NewQuerierWithRowTimeout(c, env.Parallelism, connector, user, password, kMasterRowTimeout);
  };
  target.host = master->connection;
  // Counts cores through the connector alone: the user and password from the flags play no part
  // here.
  target.count_cores = [connector = master->connector](const base::core::ContextPtr& c) {
    return model::queries::CountCPUCoresOnLeaves(c, connector);
  };
  target.host_name = master->host->Hostname();
  target.master_id = master->connector.DravikID;
  // What a killed or abandoned run left goes first: its counters are not the
  // cluster's own, and its database would be taken for the operator's.
  auto connect = [&env](const base::core::ContextPtr& c, const std::string& name) {
    return ConnectionToRegistered(c, env, name);
  };
  // A failure here ends the command before a new journal is opened. The journal directory, state
  // file path and "calibrate" name match those given to Journal::Open below; change them together,
  // or leftovers of a later run may not be found.
  if (base::core::Error err = model::journal::FinishUnfinished(
          ctx, io, *env.Fs, env.JournalDir, env.Paths.StateFilePath,
          ops::report::calibrate::CalibrateRestorers(target, connect), {"calibrate"})) {
    return err;
  }
  target.journal = model::journal::Journal::Open(*env.Fs, env.JournalDir, "calibrate", env.Paths.StateFilePath);
  ops::report::calibrate::CalibrateSeams seams;
  seams.colors = ops::report::driver::ScoreColors(*env.Io);
  return ops::report::calibrate::RunCalibrate(io, ctx, o, target, seams);
}

}  // namespace

// The callbacks hold env by reference, so it has to outlive the returned command; Main keeps it as
// a local for the whole execution.
cli::Command Calibrate(Env& env) {
  return cli::MakeCommand<CalibrateOptions>(
      "calibrate", "Run 'calibrate' to measure cluster performance", [&env] { return CalibrateLongHelp(env); },
      [](CLI::App& cmd, CalibrateOptions& o) {
        // default_str only sets the default shown in the help. Without -u, SQLUser keeps its
        // initial value.
        cmd.add_option("-u,--user", o.SQLUser, "SQL user for connecting to Quarnel DB")->default_str("root");
        base::flags::AddFlag(cmd, "-p,--password", o.SQLPassword, "SQL password for connecting to Quarnel DB");
        // Cores come first: with 16 cores, 2:1 stands for 8 partitions and 4:1 for 4.
        base::flags::AddFlag(
            cmd, "--partition-ratio", base::flags::WithDefault(o.PartitionRatio, "2:1"),
            fmt::format("The ratio of CPU cores to database partitions (CPU cores:database partitions) "
                        "where both values must be less than or equal to {}",
                        ops::report::calibrate::kMaxRatioValue));
        cmd.add_option("--data-path", o.DataPath,
                       "The absolute path to the folder on the Master Aggregator that contains the calibration "
                       "datasets");
        cmd.add_flag("--retain-database", o.RetainDatabase,
                     "Retain the ‘calibrate’ database after the calibration process completes");
        base::flags::AddFlag(cmd, "--run-count", base::flags::WithDefault(o.RunQueriesCount, "30"),
                             "The number of times to run calibration queries")
            ->group("");
        base::flags::AddFlag(cmd, "--temp-dir", o.TempDir,
                             "The directory on the Master Aggregator in which to unpack the dataset (ADVANCED)");
      },
      [&env](CalibrateOptions& o) { return PreRunCalibrate(env, o); },
      [&env](CalibrateOptions& o) { return RunCalibrateCommand(env, o); });
}

}  // namespace traskel::programs::report
