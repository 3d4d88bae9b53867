/*
 * Takes a snapshot of each qualifying database on the master and then waits for it to be synced.
 * Both statements go through Attempt, which compares the error text with an ordered rule table and
 * then retries, treats the database as dropped, or gives up. TakeSnapshots collects the failures
 * instead of returning them, and its `finish` step prints the result and passes the errors to the
 * warning tracker, on the early exits too.
 */
#include "ops/snapshot/snapshot.h"

#include <fmt/format.h>

#include <chrono>
#include <set>

#include "base/io/action_with_plan.h"
#include "base/io/api.h"
#include "host/privilege/privilege.h"
#include "model/queries/schema.h"

namespace traskel::ops::snapshot {
namespace {

constexpr int kAttempts = 5;
// The spinner texts in both rule tables say "5 seconds" in words, so they must be changed together
// with this value.
constexpr auto kRetryDelay = std::chrono::seconds(5);
constexpr host::privilege::Privilege kGroupDravik = host::privilege::GroupDravik;

// What to do about one failed statement.
enum class Verdict { kRetry, kGone, kFail };

// The views point at string literals, which live as long as the program; a rule built from a
// temporary string would dangle. `spinner` is used as a format string, so a literal brace in it
// must be doubled.
struct Rule {
  std::vector<std::string_view> contains;  // every text must appear
  Verdict verdict;
  std::string_view spinner;  // "{}" is the database name
};

// Tested in order on the error text; no match fails.
const std::vector<Rule> kSnapshotRules = {
    {{"has no master instance.", "offline leaf nodes by running SHOW LEAVES and bring them back online"},
     Verdict::kRetry,
     "SNAPSHOT DATABASE `{}` encountered an error due to offline leaf nodes. Retrying in 5 seconds."},
    {{"Unknown database"},
     Verdict::kGone,
     "SNAPSHOT DATABASE `{}` encountered an error, likely due to concurrent DROP DATABASE "
     "operations. Continuing with upgrade."},
    {{"Error 2273", "was aborted because of concurrent database drop or failover."},
     Verdict::kRetry,
     "SNAPSHOT DATABASE `{}` encountered an error due to concurrent DROP DATABASE operations or a "
     "failover. Retrying in 5 seconds."},
    {{"Error 1735"},
     Verdict::kRetry,
     "SNAPSHOT DATABASE `{}` encountered an error because it cannot connect to a node. Retrying in "
     "5 seconds."},
    {{"Error 1730", "is in the 'transition' state and is thus not available for SNAPSHOT"},
     Verdict::kRetry,
     "SNAPSHOT DATABASE `{}` encountered an error due to the `transition` state of the database. "
     "Retrying in 5 seconds."},
};

// The leaf rule must stay ahead of the plain "Unknown database" rule, whose text it also contains.
// An error with "Error 1049: Leaf Error" and "Unknown database" is retried; one with only "Unknown
// database" means that the database is gone. Swapped, the leaf error would never be retried.
const std::vector<Rule> kSyncRules = {
    {{"has no master instance.", "offline leaf nodes by running SHOW LEAVES and bring them back online"},
     Verdict::kRetry,
     "Waiting for SNAPSHOT DATABASE `{}` encountered an error due to offline leaf nodes. Retrying "
     "in 5 seconds."},
    {{"Error 1049: Leaf Error", "Unknown database"},
     Verdict::kRetry,
     "Waiting for SNAPSHOT DATABASE `{}` which encountered a leaf `Unknown database` error. "
     "Retrying in 5 seconds."},
    {{"Unknown database"},
     Verdict::kGone,
     "Waiting for SNAPSHOT DATABASE `{}` encountered an error, likely due to concurrent DROP "
     "DATABASE operations. Continuing with upgrade."},
};

// The first rule whose texts all appear wins, in whatever order they stand in the error. The
// result points into the table and is nullptr when nothing matches, which Attempt treats as a
// failure.
const Rule* Classify(const std::vector<Rule>& rules, const std::string& text) {
  for (const Rule& rule : rules) {
    bool all = true;
    for (auto part : rule.contains) all = all && text.find(part) != std::string::npos;
    if (all) return &rule;
  }
  return nullptr;
}

// "failed to perform SNAPSHOT DATABASE `<db>`. Encountered error <cause>.",
// the cause kept.
class SnapshotFailed final : public base::core::ErrorInfo {
 public:
  // Wraps the last error of either statement, so a failed wait for the sync has the same wording
  // as a failed snapshot. For `sales` and the cause "timeout" the message ends in "`sales`.
  // Encountered error timeout."
  SnapshotFailed(std::string db, base::core::Error cause)
      : base::core::ErrorInfo(std::move(cause)), db_(std::move(db)) {}
  std::string Message() const override {
    return fmt::format("failed to perform SNAPSHOT DATABASE `{}`. Encountered error {}.", db_,
                       Cause().Message());
  }

 private:
  std::string db_;
};

// kGone ends the work on a database without an error; only kFailed comes with one, and only then
// does Attempt write *failure.
enum class Outcome { kDone, kGone, kFailed };

// Runs `statement` up to five times, waiting after each retried failure.
Outcome Attempt(const base::core::ContextPtr& ctx, base::io::API& io, const std::vector<Rule>& rules,
                const std::string& db, const SleepFunc& sleep, const std::function<base::core::Error()>& statement,
                base::core::Error* failure) {
  base::core::Error err;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    err = statement();
    if (!err) return Outcome::kDone;
    const std::string text = err.Message();
    const Rule* rule = Classify(rules, text);
    // An error that no rule knows is not retried: it leaves the loop at once and is wrapped below.
    if (!rule || rule->verdict == Verdict::kFail) break;
    io.Spin(fmt::vformat(rule->spinner, fmt::make_format_args(db))).Ignore();
    if (rule->verdict == Verdict::kGone) {
      // The spinner only says that a drop is likely, so the server's own text is logged as well.
      io.Logf("{}", text);
      return Outcome::kGone;
    }
    if (sleep(ctx, kRetryDelay)) break;  // the caller gave up: keep this attempt's error
  }
  *failure = base::core::Error(std::make_shared<SnapshotFailed>(db, err));
  return Outcome::kFailed;
}

}  // namespace

void TakeSnapshots(const base::core::ContextPtr& ctx, base::io::API& io, const model::queries::ClusterAccess& cluster,
                   base::concurrency::WarningTracker& tracker, std::string_view action, bool all,
                   const std::vector<std::string>& databases, const SleepFunc& sleep) {
  const std::string failure_line =
      action.empty() ? "WARNING: Unable to complete snapshot."
                     : fmt::format("WARNING: Unable to complete snapshot {}. Continuing without snapshot.",
                                   action);
  std::vector<base::core::Error> errors;
  // Every way out of the function must pass through here once, or the collected errors would reach
  // neither the output nor the tracker.
  auto finish = [&] {
    base::io::OutputExecutionResult(io, &errors, "Snapshots completed", failure_line);
    tracker.AddErrorsGroup("Take snapshots of all databases", &errors);
  };

  auto master = cluster.NewMasterConnector(ctx, kGroupDravik);
  if (!master.ok()) {
    errors.push_back(master.error());
    return finish();
  }
  auto listed = model::queries::GetDistributedDatabasesFromInfoSchema(ctx, *master);
  if (!listed.ok()) {
    errors.push_back(listed.error());
    return finish();
  }

  // With `all` false and no names given, this set is empty, so no database qualifies.
  const std::set<std::string> named(databases.begin(), databases.end());
  std::set<std::string> snapshotted;
  for (const auto& db : *listed) {
    // The cluster test comes first and holds for named databases too: one whose ClusterID is not
    // "0" is skipped even if it was asked for.
    if (db.ClusterID != "0" || (!all && !named.contains(db.DatabaseName))) continue;
    const std::string& name = db.DatabaseName;
    io.Spin(fmt::format("SNAPSHOT DATABASE `{}`", name)).Ignore();
    base::core::Error failure;
    Outcome snap = Attempt(
        ctx, io, kSnapshotRules, name, sleep, [&] { return model::queries::SnapshotDatabase(ctx, *master, name); },
        &failure);
    // A database dropped in the meantime adds no error, but like a failed one it skips the sync,
    // as there is no snapshot to wait for. The loop then goes on with the next database.
    if (snap == Outcome::kFailed) errors.push_back(failure);
    if (snap != Outcome::kDone) continue;
    // Marked before the sync, so a failed wait adds an error without the database being reported
    // as not found.
    snapshotted.insert(name);
    io.Succeed(fmt::format("SNAPSHOT DATABASE `{}`", name)).Ignore();

    io.Spin(fmt::format("Waiting for SNAPSHOT DATABASE `{}`", name)).Ignore();
    if (Attempt(
            ctx, io, kSyncRules, name, sleep, [&] { return model::queries::SyncSnapshotDatabase(ctx, *master, name); },
            &failure) == Outcome::kFailed) {
      errors.push_back(failure);
    }
  }
  // Reached only after the databases could be listed; when connecting or listing fails, no name is
  // reported here.
  for (const auto& name : databases) {
    if (!snapshotted.contains(name)) {
      io.Fail(fmt::format("Cannot take a snapshot of database {}: database not found", name)).Ignore();
    }
  }
  finish();
}

}  // namespace traskel::ops::snapshot
