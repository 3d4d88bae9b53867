/*
 * Builds the schema dump: the options narrow down the exporters and databases, each exporter then
 * runs as a unit on a worker pool, and one writer puts the blocks into the output. Every unit has
 * its own queue, and the queues are created in output order, so taking them by index restores that
 * order whichever unit finishes first. WriteDumpToFile looks exporters up by ID with at(), so it
 * must be given known IDs, such as those SelectExporters returns. SelectExporters silently passes
 * over unknown names in the options; CheckAllowed is what reports them.
 */
#include "ops/dump/dump.h"

#include <fcntl.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "base/concurrency/done_chan.h"
#include "base/concurrency/worker_pool.h"
#include "base/core/channel.h"
#include "db/sql/user_statements.h"
#include "model/queries/schema.h"
#include "ops/dump/exporters/exporters.h"

namespace traskel::ops::dump {
namespace {

using ResultChan = std::shared_ptr<base::core::Channel<ExporterResult>>;

// Walks the full list, so the order comes from `all` and not from the options. When Only is not
// empty it decides alone and Exclude is not looked at.
std::vector<std::string> Select(const std::vector<std::string>& all, const DumpOptions& options) {
  std::vector<std::string> out;
  for (const std::string& id : all) {
    if (options.Only.Size() > 0 ? options.Only.Has(id) : !options.Exclude.Has(id)) out.push_back(id);
  }
  return out;
}

std::string Joined(std::vector<std::string> names) {
  return fmt::format("{}", fmt::join(names, ", "));
}

// An Error tests true when it holds a failure, so the empty one returned at the end means success.
base::core::Error Write(base::core::Writer& out, std::string_view text) {
  if (base::core::Error err = out.Write(text)) return base::core::Wrap(err, "error writing the dump file");
  return {};
}

}  // namespace

const std::vector<std::string>& SystemDatabases() {
  static const std::vector<std::string> names = {"information_schema", "cluster", "dravik"};
  return names;
}

std::vector<std::string> AllExporterIDs() {
  std::vector<std::string> ids = exporters::GetGlobalExportersNames();
  const auto& per = exporters::GetPerDatabaseExportersNames();
  ids.insert(ids.end(), per.begin(), per.end());
  return ids;
}

base::core::Error CheckAllowed(const std::vector<std::string>& allowed, const base::text::StringSet& specified,
                               const std::string& flag) {
  if (specified.Size() == 0) return {};
  base::text::StringSet unknown = specified.Difference(base::text::NewStringSet(allowed));
  if (unknown.Size() == 0) return {};
  return base::core::Errorf("unrecognized objects specified using {}: {}", flag, Joined(unknown.Elements()));
}

SelectedExporters SelectExporters(const DumpOptions& options) {
  return {Select(exporters::GetGlobalExportersNames(), options),
          Select(exporters::GetPerDatabaseExportersNames(), options)};
}

base::core::Result<std::vector<std::string>> SelectDatabases(const base::core::ContextPtr& ctx,
                                                             const DumpOptions& options,
                                                             const db::dravikctl::client::NodeConnector& conn) {
  // Asked for even when names were given, because those names are checked against this list
  // further down.
  auto all = model::queries::ShowDatabases(ctx, conn);
  if (!all.ok()) return all.error();
  std::vector<std::string> selected;
  if (options.Databases.Size() == 0) {
    selected = *all;
  } else {
    // Looked at before unknown names, so a request holding both kinds reports the system database.
    base::text::StringSet system = options.Databases.Intersect(base::text::NewStringSet(SystemDatabases()));
    const char* plural = system.Size() > 1 ? "s" : "";
    if (system.Size() > 0) {
      return base::core::Errorf("system database{} {} selected as the dump target{}", plural, Joined(system.Elements()),
                                plural);
    }
    base::text::StringSet unknown = options.Databases.Difference(base::text::NewStringSet(*all));
    plural = unknown.Size() > 1 ? "s" : "";
    if (unknown.Size() > 0) {
      return base::core::Errorf("unrecognized database{} {} selected as the dump target{}", plural,
                                Joined(unknown.Elements()), plural);
    }
    selected = options.Databases.Elements();
  }
  // Sorting makes the order of the dump independent of how the server or the set lists the names.
  std::sort(selected.begin(), selected.end());
  return selected;
}

std::string DefaultDumpFileName(const std::tm& local) {
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 01.
  return fmt::format("dump-{:04d}-{:02d}-{:02d}T{:02d}{:02d}{:02d}.sql", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

base::core::Result<base::fs::FilePtr> OpenDumpFile(base::fs::Fs& fs, const std::string& path) {
  return fs.OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
}

base::core::Error WriteDumpToFile(const base::core::ContextPtr& ctx, int parallelism, base::io::Logger& log,
                                  const db::dravikctl::client::NodeConnector& conn, base::core::Writer& out,
                                  const std::vector<std::string>& globals, const std::vector<std::string>& perDatabase,
                                  const std::vector<std::string>& databases) {
  // One unbuffered queue per unit: a unit waits until the writer takes its
  // result, so at most one finished block per worker waits in memory. While
  // the writer waits for a unit with many objects, the fan-out's helpers
  // read that unit's objects beside it.
  auto reads = std::make_shared<exporters::ReadFanout>(std::max(0, parallelism - 1));
  std::vector<ResultChan> queues;
  std::vector<base::concurrency::ParallelWorkUnit> units;
  // The order in which queues are added here must match the order in which the loops further down
  // take them. With 4 globals and 7 per-database IDs, the third block of the second database is
  // queue 4 + 7 + 2 = 13, counting from 0.
  for (const std::string& id : globals) {
    auto queue = std::make_shared<base::core::Channel<ExporterResult>>();
    queues.push_back(queue);
    // The captures are copies, so the unit shares ownership of its queue and the fan-out and does
    // not point at loop variables that are gone when it runs.
    units.push_back([queue, id, conn, reads](const base::core::ContextPtr& unitCtx) {
      auto text = exporters::GlobalExporterIndex().at(id).Export(unitCtx, conn, *reads);
      // A failure travels as a result like any other, which lets the writer log it and carry on
      // with the next unit.
      queue->Send(text.ok() ? ExporterResult{id, std::move(*text), {}} : ExporterResult{id, "", text.error()});
    });
  }
  for (const std::string& db : databases) {
    for (const std::string& id : perDatabase) {
      auto queue = std::make_shared<base::core::Channel<ExporterResult>>();
      queues.push_back(queue);
      units.push_back([queue, id, db, conn, reads](const base::core::ContextPtr& unitCtx) {
        auto text = exporters::PerDatabaseExporterIndex().at(id).Export(unitCtx, conn, db, *reads);
        queue->Send(text.ok() ? ExporterResult{id, std::move(*text), {}} : ExporterResult{id, "", text.error()});
      });
    }
  }
  auto cancel = base::concurrency::NewDoneChan();
  base::concurrency::ParallelDoneChan finished =
      base::concurrency::ParallelExecuteWithCancel(ctx, parallelism, std::move(units), cancel);
  // Leaving early releases the units still waiting to hand over a result,
  // starts no further unit and waits for the running ones: they use the
  // caller's connector and logger, which may go once this returns.
  struct Release {
    std::vector<ResultChan>& queues;
    base::concurrency::DoneChanPtr& cancel;
    const base::concurrency::ParallelDoneChan& finished;
    // Runs on every way out, the normal one included. The order matters: cancelling first keeps
    // new units from starting, and closing the queues frees units stuck in Send. Waiting before
    // that could hang on a unit whose result nobody will take.
    ~Release() {
      cancel->Close();
      for (auto& q : queues) q->Close();
      finished.Wait();
    }
  } release{queues, cancel, finished};

  // Index of the next queue to read. Only `receive` moves it, so it must be called exactly once
  // per unit, failed ones included, or later blocks would be taken from the wrong queue.
  size_t next = 0;
  base::core::Error last;
  // The next unit's result; none when the pool ended without it.
  auto receive = [&]() -> std::optional<ExporterResult> { return queues[next++]->Receive(finished.Context()); };
  auto interrupted = [&]() -> base::core::Error {
    // Gives the context's own reason when there is one, as in "dump interrupted: context
    // canceled"; the plain text is left for a pool that ended without it.
    if (base::core::Error err = ctx->Err()) return base::core::Wrap(err, "dump interrupted");
    return base::core::Errorf("dump interrupted");
  };

  for (size_t i = 0; i < globals.size(); ++i) {
    auto result = receive();
    // Once the context is over, a unit's error counts as the interruption and not as a failed
    // exporter, so it is not logged as one.
    if (!result || (result->Err && ctx->Err())) return interrupted();
    if (result->Err) {
      last = base::core::Wrap(result->Err, fmt::format("failed to dump {}", result->ID));
      // The message is passed as an argument, so braces in a name are not read as format fields.
      log.Logf("{}", last.Message());
      continue;
    }
    if (base::core::Error err = Write(out, result->Dump)) return err;
  }
  // The databases block creates the database, so the USE line has to follow it: position 1 when
  // that block leads the list, else 0. With databases as the only ID, position 1 is never reached
  // and no header is written.
  const size_t headerBefore = !perDatabase.empty() && perDatabase.front() == "databases" ? 1 : 0;
  for (const std::string& db : databases) {
    for (size_t pos = 0; pos < perDatabase.size(); ++pos) {
      // Written before the block is received, so even if that block fails, the later ones still
      // come after the right USE line.
      if (pos == headerBefore) {
        const std::string name = db::sql::QuoteIdentifier(db);
        if (base::core::Error err = Write(
                out, "--\n-- Objects for database " + exporters::CommentName(db) + "\n--\n\nUSE " + name + ";\n\n")) {
          return err;
        }
      }
      auto result = receive();
      if (!result || (result->Err && ctx->Err())) return interrupted();
      if (result->Err) {
        last = base::core::Wrap(
            result->Err, fmt::format("failed to dump {} for database {}", result->ID, db::sql::QuoteIdentifier(db)));
        log.Logf("{}", last.Message());
        continue;
      }
      if (base::core::Error err = Write(out, result->Dump)) return err;
    }
  }
  return last;
}

}  // namespace traskel::ops::dump
