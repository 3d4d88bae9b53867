// list-backups, summarize-backups, validate-backup and delete-backup: the
// commands that read and change a repository without the cluster's SQL.
#include <atomic>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <map>
#include <set>

#include "base/concurrency/worker_pool.h"
#include "base/core/docs.h"
#include "base/core/errors.h"
#include "base/core/interrupt.h"
#include "base/core/textcompat.h"
#include "base/io/action_with_plan.h"
#include "base/io/api.h"
#include "base/proc/signals.h"
#include "base/text/outline/outline.h"
#include "base/text/shellquote.h"
#include "base/text/string_set.h"
#include "base/text/text_format.h"
#include "model/backup/backup_selector/backup_selector.h"
#include "model/outputv1/common.h"
#include "programs/admin/backup/backup_internal.h"
#include "programs/admin/backup/backup_records.h"
#include "programs/admin/backup/backups.h"

namespace traskel::programs::admin::backup {

using model::backup::Backup;
using model::backup::IncrementalBackup;
using model::backup::repository::Repository;
using model::env::Env;

const char* const kRepositoryHelp =
    "Path to the repository in the URL format. See " TRASKEL_DOCS_BASE
    "/db/latest/reference/traskel-reference/backup-repositories/ for examples";

base::core::Error NotFoundError(const std::vector<std::string>& names) {
  return base::core::MakeError(base::text::outline::Outline({"backups not found:", names}).Render());
}

// Names the version for an incremental backup, since several versions can share one backup name:
// for example "backup1" with incremental id "1". Other backups are shown by their quoted name
// alone.
std::string BackupLabel(const Backup& b) {
  if (!b.IsIncremental()) return base::core::Quote(b.GetName());
  return fmt::format("{} with incremental id {}", base::core::Quote(b.GetName()), base::core::Quote(b.IncrBackupID));
}

namespace {

// The listing of list-backups: the catalogue's records of the repository,
// read afresh from the repository when asked, or when the catalogue has
// nothing.
base::core::Result<std::vector<Backup>> ListSelected(Env& env, Repository& repo,
                                                     const model::backup::backup_selector::BackupSelector& selector,
                                                     bool no_cache) {
  base::io::API& io = *env.Io;
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  // With no_cache the repository is read before anything is selected, and a failure ends the
  // listing; the cached records are not used as a fallback.
  if (no_cache) {
    io.Spin("listing backups").Ignore();
    if (base::core::Error err = repo.UpdateCache(ctx, BackupCatalogue(env), io)) {
      io.Fail("failed to list backups").Ignore();
      return err;
    }
    std::vector<Backup> selected = repo.ListFromSelector(io, selector);
    io.Succeed("successfully listed backups").Ignore();
    return selected;
  }
  // Counts all cached records, full and incremental, before any selection. That tells an empty
  // cache, which says nothing about the repository, from one that has records but none that match
  // the selector.
  const size_t count = repo.cache().Backups.size() + repo.incrementalCache().Backups.size();
  std::vector<Backup> selected;
  if (count != 0) {
    io.Spin("listing backups").Ignore();
    selected = repo.ListFromSelector(io, selector);
    io.Succeed("successfully listed backups").Ignore();
  }
  // An empty cache is refreshed without asking. A cache with records but no match leads to a
  // question first, as reading the repository may be needless: with 5 cached backups and a
  // selector that fits none, the user decides. A no returns the empty list.
  bool refresh = count == 0;
  if (!refresh && selected.empty()) {
    base::core::Result<bool> yes = io.Confirm("No backups found. Would you like to refresh the backup cache?", true);
    if (!yes.ok()) return yes.error();
    refresh = *yes;
  }
  if (!refresh) {
    // Printed only when the answer comes from the cache alone, so the user knows it may lag behind
    // the repository.
    io.Println("The following information is generated from the local backup cache. Use the `--no-cache` flag if you "
               "want to get the latest information from the remote repository.")
        .Ignore();
    return selected;
  }
  io.Spin("refreshing backup cache").Ignore();
  if (base::core::Error err = repo.UpdateCache(ctx, BackupCatalogue(env), io)) {
    io.Fail("failed to refresh backup cache").Ignore();
    return err;
  }
  io.Succeed("successfully refreshed backup cache").Ignore();
  io.Spin("listing backups").Ignore();
  // Selected again, because the earlier result was made from the records as they stood before the
  // refresh.
  selected = repo.ListFromSelector(io, selector);
  io.Succeed("successfully listed backups").Ignore();
  return selected;
}

struct ListOptions {
  base::flags::PflagRequiredString Repository;
  model::backup::backup_selector::BackupSelector Selector;
  // Acted on in the command's check, which switches the output format. RunList does not look at
  // it.
  bool Quiet = false;
  bool NoCache = false;
};

struct SummarizeOptions {
  base::flags::PflagRequiredString Repository;
  model::backup::backup_selector::BackupSelector Selector;
  bool NoCache = false;
};

struct ValidateOptions {
  base::flags::PflagRequiredString Repository;
  bool FullChecksum = false;
  // When set, Names must hold exactly one name, which the command's check ensures. When empty, the
  // latest version of each incremental backup is validated.
  std::string IncrBackupID;
  std::vector<std::string> Names;
};

struct DeleteOptions {
  base::flags::PflagRequiredString Repository;
  std::vector<std::string> Names;
};

// One unit's report on one deletion. An empty err means that it succeeded.
struct deleteResult {
  std::string BackupName;
  base::core::Error err;
};

}  // namespace

// Separates a fault in the backup from a failure to read the repository. Only an error that
// carries a BackupFaultError says something about the backup; with any other error its state is
// unknown, and callers count it apart.
bool validateResult::Invalid() const { return err && err.As<model::backup::repository::BackupFaultError>() != nullptr; }

// Makes one work unit per backup, runs at most env.Parallelism of them at a time and prints each
// outcome as its report comes in. A bad backup is not an error of this call: its validateResult
// carries the error, and the caller judges. An Error is returned only when the collecting itself
// fails, and the results gathered so far are then dropped.
base::core::Result<std::vector<validateResult>> RunValidations(Env& env, Repository& repo,
                                                               const std::vector<Backup>& full,
                                                               const std::vector<Backup>& incremental,
                                                               bool full_checksum, const std::string& spin) {
  // Shared with the units, so that the channel stays alive for as long as any of them may still
  // send.
  auto reports = std::make_shared<base::core::Channel<validateResult>>();
  std::vector<base::concurrency::ParallelWorkUnit> units;
  for (const Backup& b : full) {
    // The backup is copied into the unit, while repo is held by reference and has to outlive the
    // run.
    units.push_back([reports, &repo, b, full_checksum](const base::core::ContextPtr& ctx) {
      reports->Send(ctx, validateResult{b, repo.Validate(ctx, {b, full_checksum})});
    });
  }
  for (const Backup& b : incremental) {
    units.push_back([reports, &repo, b](const base::core::ContextPtr& ctx) {
      reports->Send(ctx, validateResult{b, repo.ValidateIncremental(ctx, b)});
    });
  }
  // Taken before units is moved into the executor, as the vector's size cannot be relied on
  // afterwards. It tells CollectReports how many reports to expect.
  const size_t n = units.size();
  base::concurrency::ParallelDoneChan finished = base::concurrency::ParallelExecuteWithCancel(
      env.BackgroundCtx, env.Parallelism, std::move(units), base::concurrency::NewDoneChan());
  std::vector<validateResult> results;
  base::core::Error err =
      CollectReports<validateResult>(env, *reports, finished, n, spin, [&](const validateResult& r) {
        if (r.Invalid()) {
          env.Io->Fail(fmt::format("{} is invalid:\n{}\n", BackupLabel(r.backup), r.err.Message())).Ignore();
        } else if (r.err) {
          // The store did not answer as asked (an error status, no answer):
          // nothing is known of the backup.
          env.Io
              ->Fail(fmt::format("{} could not be checked: the repository could not be read:\n{}\n",
                                 BackupLabel(r.backup), r.err.Message()))
              .Ignore();
        } else {
          env.Io->Succeed(fmt::format("{} is valid", BackupLabel(r.backup))).Ignore();
        }
        // Results are kept in the order the reports arrive, which with parallel units need not be
        // the order of the names given.
        results.push_back(r);
      });
  if (err) return err;
  return results;
}

namespace {

// Finds the backups, has RunValidations check them and turns the results into one final error or a
// success. Details of each backup have been printed by then, so the error gives only counts. Names
// that were not found do not keep the others from being checked.
base::core::Error RunValidate(Env& env, ValidateOptions& o) {
  base::core::Result<model::backup::repository::BackendPtr> backend = BackupBackend(env, o.Repository.Value());
  if (!backend.ok()) return backend.error();
  Repository repo = BackupRepository(env, *backend);
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  std::vector<Backup> full, incremental;
  std::vector<std::string> not_found;
  if (!o.IncrBackupID.empty()) {
    // Reading Names[0] relies on the command's check having refused an empty list.
    Repository::VersionLookup found = repo.GetIncrementalBackup(ctx, *env.Io, o.Names[0], o.IncrBackupID);
    if (!found.version.ok()) {
      env.Io
          ->Fail(fmt::format("Error fetching backup {} from the backend: {}", base::core::Quote(o.Names[0]),
                             found.version.error().Message()))
          .Ignore();
      not_found.push_back(o.Names[0]);
    } else {
      incremental.push_back(*found.version);
    }
    // The lookup may have changed the cache whether or not it found the version, so this is tested
    // apart from its outcome. Failing to save is only logged, since the validation does not depend
    // on the saved file.
    if (found.cacheChanged) {
      if (base::core::Error err = repo.SaveCache(ctx, BackupCatalogue(env), *env.Io)) {
        env.Io->Logf("Failed to save backup cache: {}", err.Message());
      }
    }
  } else {
    model::backup::repository::Found found = repo.ListFromBackupNames(ctx, *env.Io, BackupCatalogue(env), o.Names);
    full = found.Full;
    // Without an incremental ID only the latest version of each incremental backup is checked, not
    // the older ones.
    for (const auto& b : found.Incremental) incremental.push_back(b->GetLatest());
    not_found = found.NotFound;
  }
  if (full.empty() && incremental.empty()) return NotFoundError(not_found);
  base::core::Result<std::vector<validateResult>> results =
      RunValidations(env, repo, full, incremental, o.FullChecksum, "checking backups");
  if (!results.ok()) return results.error();
  size_t invalid = 0, unread = 0;
  // A result adds to at most one of the two counts, and a valid one to neither.
  for (const validateResult& r : *results) {
    invalid += r.Invalid() ? 1 : 0;
    unread += r.err && !r.Invalid() ? 1 : 0;
  }
  // Only the gravest outcome becomes the final error: invalid before unread, unread before not
  // found. With 3 results, one invalid and one unread, the error is "1 backup (out of 3) is
  // invalid"; the unread one was reported while the checks ran.
  if (invalid == 1) return base::core::Errorf("1 backup (out of {}) is invalid", results->size());
  if (invalid > 1) return base::core::Errorf("{} backups (out of {}) are invalid", invalid, results->size());
  if (unread > 0) {
    return base::core::Errorf("{} {} (out of {}) could not be checked: the repository could not be read", unread,
                              base::text::Pluralize("backup", static_cast<long long>(unread)), results->size());
  }
  // Reached when every backup that was found is valid. The command still fails, so a mistyped name
  // does not pass for a success.
  if (!not_found.empty()) return NotFoundError(not_found);
  return env.Io->Output(model::outputv1::Success());
}

// How far the deletion of one backup got, set by its unit.
struct DeletionState {
  std::string name;
  // Both flags are atomic because a worker sets them while the command's own thread may read them
  // after an interrupt. Begun without deleted means that objects may already be gone, and this
  // also holds for a deletion that ended in an error.
  std::atomic<bool> begun = false;
  std::atomic<bool> deleted = false;
};

// What an interrupted run leaves: the backups whose deletion had begun and
// not ended. Each is still listed (its metadata goes last) or, once that
// went, found by its name as the remains of a deletion: the same command
// deletes the rest.
base::core::Error InterruptedDeletions(const std::string& url,
                                       const std::vector<std::shared_ptr<DeletionState>>& states,
                                       const base::core::Error& interrupted) {
  std::vector<std::string> lines;
  for (const auto& state : states) {
    // Of three backups, one not begun, one deleted and one begun but not finished, only the last
    // gets a line. The first is untouched and the second needs nothing more.
    if (!state->begun || state->deleted) continue;
    // URL and name are quoted for the shell, so that the printed command can be pasted as it is,
    // even when the URL holds characters such as ? or &.
    lines.push_back(fmt::format("  · backup {} is deleted in part: plenk-admin delete-backup -r {} {}",
                                base::core::Quote(state->name), base::text::Shellquote(url),
                                base::text::Shellquote(state->name)));
  }
  // No deletion was left half done, so the interrupt is passed on as it came.
  if (lines.empty()) return interrupted;
  return base::core::Make<base::core::InterruptedLeaving>(
      "Interrupted while deleting backups. What is left, and the commands that remove it:\n" +
      fmt::format("{}", fmt::join(lines, "\n")));
}

// Looks the names up, shows the plan, and deletes in parallel once the user has agreed. The cache
// is changed in memory only, and the caller has to save it whatever this returns. Names that were
// not found are reported at the end, after the others have been deleted.
base::core::Error DeleteBackupsFromRepository(Env& env, Repository& repo, const std::string& url,
                                              const std::vector<std::string>& names) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  // A name given twice must not yield two units that delete the same backup at once: "backup1
  // backup1" becomes one entry.
  base::text::StringSet unique;
  for (const std::string& n : names) unique.Add(n);
  model::backup::repository::Found found =
      repo.ListFromBackupNames(ctx, *env.Io, BackupCatalogue(env), unique.Elements(), /*remains=*/true);
  // Remnants count as something to do, so repeating the command after an interrupted deletion can
  // finish it even when the backup itself is no longer listed.
  if (found.Full.empty() && found.Incremental.empty() && found.Remnants.empty()) {
    return NotFoundError(found.NotFound);
  }
  std::vector<std::string> plan;
  for (const Backup& b : found.Full) plan.push_back(b.GetName());
  for (const auto& b : found.Incremental) plan.push_back(b->BackupName);
  for (const auto& r : found.Remnants) plan.push_back(r.Name + " (what a deletion cut short left of it)");
  // Nothing has been deleted up to here. Any error from this call, such as a refusal, ends the
  // command with the repository untouched, so no unit may be started earlier.
  if (base::core::Error err = env.Io->CommitChanges(base::io::DryRunMessage(
          "The following backups are about to be deleted:", base::text::outline::OutlineStrings(plan)))) {
    return err;
  }
  auto reports = std::make_shared<base::core::Channel<deleteResult>>();
  std::vector<base::concurrency::ParallelWorkUnit> units;
  std::vector<std::shared_ptr<DeletionState>> states;
  base::io::API* io = env.Io.get();
  // Adds a state to the list and returns a shared pointer to it, so that unit and list look at the
  // same object. It is called while the units are being built, on this thread, so the vector is
  // not changed once the workers run.
  auto track = [&states](const std::string& name) {
    states.push_back(std::make_shared<DeletionState>());
    states.back()->name = name;
    return states.back();
  };
  for (const Backup& b : found.Full) {
    units.push_back([reports, &repo, b, io, state = track(b.GetName())](const base::core::ContextPtr& c) {
      // Set before the first object can be deleted. Set any later, an interrupt in between would
      // leave a partly deleted backup out of the list of leftovers.
      state->begun = true;
      base::core::Error err = repo.Delete(c, *io, b);
      // Set before the report is sent, so a backup whose report could not be delivered still
      // counts as deleted.
      state->deleted = !err;
      reports->Send(c, deleteResult{b.GetName(), err});
    });
  }
  for (const auto& b : found.Incremental) {
    units.push_back([reports, &repo, b, io, state = track(b->BackupName)](const base::core::ContextPtr& c) {
      state->begun = true;
      base::core::Error err = repo.DeleteIncremental(c, *io, *b);
      state->deleted = !err;
      reports->Send(c, deleteResult{b->BackupName, err});
    });
  }
  for (const auto& r : found.Remnants) {
    // The remains go through DeleteRemains, as there may be no backup record left to hand to
    // Delete. Tracking and reporting are the same as for whole backups.
    units.push_back([reports, &repo, r, state = track(r.Name)](const base::core::ContextPtr& c) {
      state->begun = true;
      base::core::Error err = repo.DeleteRemains(c, r);
      state->deleted = !err;
      reports->Send(c, deleteResult{r.Name, err});
    });
  }
  const size_t n = units.size();
  base::concurrency::ParallelDoneChan finished = base::concurrency::ParallelExecuteWithCancel(
      ctx, env.Parallelism, std::move(units), base::concurrency::NewDoneChan());
  size_t failed = 0;
  base::core::Error err =
      CollectReports<deleteResult>(env, *reports, finished, n, "deleting backups", [&](const deleteResult& r) {
        // A failed deletion is counted and printed, and the other units carry on.
        if (r.err) {
          ++failed;
          env.Io->Fail(fmt::format("failed to delete {}:\n{}", base::core::Quote(r.BackupName), r.err.Message()))
              .Ignore();
        } else {
          env.Io->Succeed(fmt::format("successfully deleted {}", base::core::Quote(r.BackupName))).Ignore();
        }
      });
  if (err) {
    // The deletions under way end at their next object; what they took out
    // of the catalogue is saved after them.
    reports->Close();
    // The wait lets running units set their final flags before InterruptedDeletions reads them. It
    // is limited to 10 seconds, so a deletion that hangs does not hold up the exit; one still
    // running then is listed as deleted in part.
    finished.WaitFor(std::chrono::seconds(10));
    return InterruptedDeletions(url, states, err);
  }
  // Failed deletions come before missing names, so when both occur the final error speaks of the
  // failures only. With one failure among three units it reads "failed to delete 1 out of 3
  // backups".
  if (failed > 0) return base::core::Errorf("failed to delete {} out of {} backups", failed, n);
  if (!found.NotFound.empty()) return NotFoundError(found.NotFound);
  return {};
}

base::core::Error RunDelete(Env& env, DeleteOptions& o) {
  // Lives until the function returns, and so past the save below, which may run on a context taken
  // from it.
  base::proc::UndoContext undo;
  base::core::Result<model::backup::repository::BackendPtr> backend = BackupBackend(env, o.Repository.Value());
  if (!backend.ok()) return backend.error();
  Repository repo = BackupRepository(env, *backend);
  base::core::Error err = DeleteBackupsFromRepository(env, repo, o.Repository.Value(), o.Names);
  // The catalogue is saved however the deletions ended, an interrupt
  // included: on a context of its own, shortly.
  base::core::ContextPtr save_ctx =
      env.BackgroundCtx->Done() ? undo.Begin(std::chrono::seconds(30)) : env.BackgroundCtx;
  // Must follow the deletions, because it writes the cache they have changed. Without it the saved
  // catalogue would go on listing backups that are gone.
  base::core::Error saved = repo.SaveCache(save_ctx, BackupCatalogue(env), *env.Io);
  // The deletion's error is the one returned, and a failed save is then only printed. When the
  // deletions went well, a failed save becomes the command's error.
  if (err) {
    if (saved) env.Io->Fail(fmt::format("failed to save backup cache: {}", saved.Message())).Ignore();
    return err;
  }
  if (saved) return saved;
  return env.Io->Output(model::outputv1::Success());
}

base::core::Error RunList(Env& env, ListOptions& o) {
  base::core::Result<model::backup::repository::BackendPtr> backend = BackupBackend(env, o.Repository.Value());
  if (!backend.ok()) return backend.error();
  Repository repo = BackupRepository(env, *backend);
  base::core::Result<std::vector<Backup>> listed = ListSelected(env, repo, o.Selector, o.NoCache);
  if (!listed.ok()) return listed.error();
  outputv1::BackupList out;
  out.Backups = std::move(*listed);
  return env.Io->Output(out);
}

// Takes the same listing as RunList and folds it into one summary per cluster, each with one
// summary per database. Every backup is thus counted twice, once at each level, and an empty
// listing gives an output without clusters.
base::core::Error RunSummarize(Env& env, SummarizeOptions& o) {
  base::core::Result<model::backup::repository::BackendPtr> backend = BackupBackend(env, o.Repository.Value());
  if (!backend.ok()) return backend.error();
  Repository repo = BackupRepository(env, *backend);
  base::core::Result<std::vector<Backup>> listed = ListSelected(env, repo, o.Selector, o.NoCache);
  if (!listed.ok()) return listed.error();
  std::map<std::string, outputv1::ClusterBackupsSummary> clusters;
  for (const Backup& b : *listed) {
    // Grouped by ClusterID and not by name, so clusters that share a name stay apart. The name
    // shown is that of the first backup met for the cluster.
    auto it = clusters.find(b.ClusterID);
    if (it == clusters.end()) {
      outputv1::ClusterBackupsSummary c;
      // The first backup seeds the statistics and only later ones are accumulated, so none is
      // counted twice. For backups of databases x, y and x in one cluster, the cluster is seeded
      // by the first and accumulates two; x is seeded by the first and accumulates the third, and
      // y is seeded by the second. The cast assigns the base part only, which leaves the cluster's
      // own fields to be set below.
      static_cast<outputv1::BackupStatistics&>(c) = outputv1::NewBackupStatistics(b);
      c.ClusterID = b.ClusterID;
      c.ClusterName = b.ClusterName;
      it = clusters.emplace(b.ClusterID, std::move(c)).first;
    } else {
      it->second.Accumulate(b);
    }
    // The same seeding for the database within its cluster. Databases of one name in different
    // clusters have separate entries, because each cluster holds its own map.
    auto db = it->second.Databases.find(b.DatabaseName);
    if (db == it->second.Databases.end()) {
      outputv1::DatabaseBackupsSummary d;
      static_cast<outputv1::BackupStatistics&>(d) = outputv1::NewBackupStatistics(b);
      d.DatabaseName = b.DatabaseName;
      it->second.Databases.emplace(b.DatabaseName, std::move(d));
    } else {
      db->second.Accumulate(b);
    }
  }
  outputv1::BackupsSummary out;
  // The map is walked in the order of its keys, so clusters come out sorted by ID whatever the
  // order of the listing. Their summaries are moved out, and the map must not be read afterwards.
  for (auto& [id, c] : clusters) out.Clusters.push_back(std::move(c));
  return env.Io->Output(out);
}

}  // namespace

Command ValidateBackup(Env& env) {
  return cli::MakeCommand<ValidateOptions>(
      "validate-backup", "Verify that one or more full or split backups are correct",
      "Verify that one or more full or split backups are correct\n\nExample:\n\nplenk-admin validate-backup -r "
      "azure://foo/bar backup1\n\nplenk-admin validate-backup -r s3://foo/bar $(plenk-admin list-backups -r "
      "s3://foo/bar -q)\n\n# Validate checksum(applicable for full backups only)\nplenk-admin validate-backup -r "
      "file://foo/bar backup1 --full-checksum\n\n# Validate a specific version of incremental backup, for example, "
      "'backup1' with an incremental ID '1'\nplenk-admin validate-backup -r file://foo/bar backup1 --incr-backup-id "
      "1\n",
      [](CLI::App& cmd, ValidateOptions& o) {
        cli::RequiredFlag(base::flags::AddFlag(cmd, "-r,--repository", o.Repository, kRepositoryHelp));
        cmd.add_flag("--full-checksum", o.FullChecksum, "Do a full CRC32C check on each backup");
        cmd.add_option("--incr-backup-id", o.IncrBackupID, "Validate a specific version of incremental backup");
        cmd.add_option("names", o.Names, "")->type_name("");
      },
      [](ValidateOptions& o) -> base::core::Error {
        if (o.Names.empty()) return base::core::MakeError("at least one backup must be specified");
        // An incremental ID belongs to one backup, and RunValidate looks only at the first name
        // when it is set. Further names would be dropped without a word if they were let through
        // here.
        if (!o.IncrBackupID.empty() && o.Names.size() > 1) {
          return base::core::MakeError(
              "--incr-backup-id can only be used for validating a specific version of single incremental backup");
        }
        // Also called with an empty ID, the usual case, so it has to accept one.
        if (base::core::Error err = model::backup::CheckIncrBackupID(o.IncrBackupID)) return err;
        return CheckBackupNames(o.Names);
      },
      [&env](ValidateOptions& o) { return RunValidate(env, o); });
}

Command DeleteBackup(Env& env) {
  return cli::MakeCommand<DeleteOptions>(
      "delete-backup", "Delete full and split backups",
      "Delete full and split backups.\n\nExample:\n\nplenk-admin delete-backup --repository azure://foo/bar backup1 "
      "backup2\n\nplenk-admin delete-backup -r azure://foo/bar $(plenk-admin list-backups -r azure://foo/bar -q)\n",
      [](CLI::App& cmd, DeleteOptions& o) {
        cli::RequiredFlag(base::flags::AddFlag(cmd, "-r,--repository", o.Repository, kRepositoryHelp));
        cmd.add_option("names", o.Names, "")->type_name("");
      },
      [](DeleteOptions& o) -> base::core::Error {
        if (o.Names.empty()) return base::core::MakeError("at least one backup name must be specified");
        // Names are checked as path elements before RunDelete opens the repository, so a malformed
        // one stops the command before anything is looked up or deleted.
        return CheckBackupNames(o.Names);
      },
      [&env](DeleteOptions& o) { return RunDelete(env, o); });
}

Command ListBackups(Env& env) {
  return cli::MakeCommand<ListOptions>(
      "list-backups", "List backups",
      "List full, split and incremental backups\nThe output is human readable, with JSON and quiet as an alternative "
      "format\nBy default, this command will list all the latest full backups per database.\nBy default, we use the "
      "information available in the cache. To change this behavior use --no-cache flag.\n\nExamples:\n\nplenk-admin "
      "list-backups --repository \"s3://foo/bar?region=eu-central-1\"\n\nplenk-admin list-backups -r azure://foo/bar "
      "--no-cache\n\nplenk-admin list-backups -r \"s3://foo/bar?region=eu-central-1\" --database database_1 --database "
      "database_2\n\n",
      [](CLI::App& cmd, ListOptions& o) {
        cli::RequiredFlag(base::flags::AddFlag(cmd, "-r,--repository", o.Repository, kRepositoryHelp));
        o.Selector.AddFlags(cmd, {.SelectLatestByDefault = true});
        cmd.add_flag("-q,--quiet", o.Quiet, "Only display backup names");
        cmd.add_flag("--no-cache", o.NoCache,
                     "Forces reads directly from the repositories, bypassing the cache. The cache will be updated");
      },
      [&env](ListOptions& o) -> base::core::Error {
        if (o.Quiet) {
          // Quiet and JSON both set the output format, so asking for both is refused instead of
          // letting one override the other.
          if (env.Io->GetFormat() == base::io::output::JSONFormat) {
            return base::core::Make<base::core::IncompatibleFlagsError>("list-backups", "--quiet/-q", "--json/-j");
          }
          // Changes the format of the shared Io object, which RunList later uses for its output.
          // It has to happen before the command prints its result.
          env.Io->SetFormat(base::io::output::QuietFormat);
        }
        return o.Selector.Validate();
      },
      [&env](ListOptions& o) { return RunList(env, o); });
}

Command SummarizeBackups(Env& env) {
  return cli::MakeCommand<SummarizeOptions>(
      "summarize-backups", "Print summary information for full and split backups grouped by `group-by` flag",
      "Summarize full and split backups.\n\nThe output is human readable, with JSON as an alternative "
      "format.\n\nExamples:\n\nplenk-admin summarize-backups --repository azure://foo/bar\n\nplenk-admin "
      "summarize-backups -r azure://foo/bar --no-cache\n\nplenk-admin summarize-backups -r "
      "\"s3://foo/bar?region=eu-central-1\"\n",
      [](CLI::App& cmd, SummarizeOptions& o) {
        cli::RequiredFlag(base::flags::AddFlag(cmd, "-r,--repository", o.Repository, kRepositoryHelp));
        cmd.add_flag("--no-cache", o.NoCache,
                     "Forces reads directly from the repositories, bypassing the cache. The cache will be updated");
        // The flags for backup name, latest and all are hidden here, and the latest backups are
        // not selected by default as they are in list-backups, since a summary is drawn from many
        // backups.
        o.Selector.AddFlags(cmd, {.HideBackupNameFlag = true, .HideLatestFlag = true, .HideAllFlag = true});
      },
      [](SummarizeOptions& o) { return o.Selector.Validate(); },
      [&env](SummarizeOptions& o) { return RunSummarize(env, o); });
}

}  // namespace traskel::programs::admin::backup
