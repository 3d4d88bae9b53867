// The exporters of the schema dump. Each reads one kind of object from the
// master aggregator's catalogue and returns the SQL that recreates it as one
// block of text; the first failed read ends the exporter with that error and
// no text. The objects an exporter lists are read side by side (ReadFanout),
// and written in the order listed. Global exporters cover cluster-wide objects (users, roles, groups,
// resource pools), per-database exporters the objects of one database.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "db/dravikctl/client/node_connector.h"

namespace traskel::ops::dump::exporters {

using db::dravikctl::client::NodeConnector;

// The reads of the objects that exporters list (a CREATE statement or the
// grants of each), shared by the exporters of one dump: an exporter reads on
// its own thread, and `helpers` threads of the fan-out help whichever
// exporters have reads left. So one exporter with many objects is read as
// fast as a dump of many small ones, and the dump's threads stay bounded.
// With no helpers every exporter reads its objects one after another.
class ReadFanout {
 public:
  explicit ReadFanout(int helpers);
  ~ReadFanout();
  ReadFanout(const ReadFanout&) = delete;
  ReadFanout& operator=(const ReadFanout&) = delete;

  using Read = std::function<base::core::Result<std::string>(size_t index)>;
  // read(i) for every i below n, the texts in index order. Once a read has
  // failed no further index starts; the result is then the error of the
  // lowest failed index, which is the read that fails first when they run
  // one after another. Returns once no read of this call runs any more.
  base::core::Result<std::vector<std::string>> ReadAll(size_t n, const Read& read);

  // A fan-out without helpers, shared (it holds nothing).
  static ReadFanout& Serial();

 private:
  struct Job;
  // Runs one index of `job`, which the caller took under the lock.
  void RunOne(std::unique_lock<std::mutex>& lock, Job& job, size_t index);
  void Help();

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Job*> jobs_;  // calls with indexes left, oldest first
  bool stop_ = false;
  std::vector<std::thread> helpers_;
};

struct GlobalExporter {
  std::string ID;
  std::string Description;
  std::function<base::core::Result<std::string>(const base::core::ContextPtr&, const NodeConnector&, ReadFanout&)>
      Export;
};

struct PerDatabaseExporter {
  std::string ID;
  std::string Description;
  std::function<base::core::Result<std::string>(const base::core::ContextPtr&, const NodeConnector&,
                                                const std::string& db, ReadFanout&)>
      Export;
};

// The registered exporters by ID; filled on first use, read-only after.
const std::map<std::string, GlobalExporter>& GlobalExporterIndex();
const std::map<std::string, PerDatabaseExporter>& PerDatabaseExporterIndex();

// The IDs in the order their blocks appear in a dump.
const std::vector<std::string>& GetGlobalExportersNames();
const std::vector<std::string>& GetPerDatabaseExportersNames();

// A name as a comment line of the dump shows it: backquoted, with line
// breaks and other control characters written as escapes, so that a replay
// never reads the rest of the name as SQL.
std::string CommentName(const std::string& name);

// The exporters themselves; the objects they list are read through `reads`.
base::core::Result<std::string> ExportUsers(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                            ReadFanout& reads = ReadFanout::Serial());
base::core::Result<std::string> ExportRoles(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                            ReadFanout& reads = ReadFanout::Serial());
base::core::Result<std::string> ExportGroups(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                             ReadFanout& reads = ReadFanout::Serial());
base::core::Result<std::string> ExportResourcePools(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                    ReadFanout& reads = ReadFanout::Serial());
base::core::Result<std::string> ExportDatabase(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                               const std::string& db, ReadFanout& reads = ReadFanout::Serial());
base::core::Result<std::string> ExportTables(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                             const std::string& db, ReadFanout& reads = ReadFanout::Serial());
base::core::Result<std::string> ExportViews(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                            const std::string& db, ReadFanout& reads = ReadFanout::Serial());
base::core::Result<std::string> ExportProcedures(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                 const std::string& db, ReadFanout& reads = ReadFanout::Serial());
base::core::Result<std::string> ExportFunctions(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                const std::string& db, ReadFanout& reads = ReadFanout::Serial());
base::core::Result<std::string> ExportAggregates(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                 const std::string& db, ReadFanout& reads = ReadFanout::Serial());
base::core::Result<std::string> ExportPipelines(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                const std::string& db, ReadFanout& reads = ReadFanout::Serial());

}  // namespace traskel::ops::dump::exporters
