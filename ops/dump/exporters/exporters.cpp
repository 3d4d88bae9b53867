/*
 * Builds SQL text from catalogue reads made through one connector. Most exporters list their
 * objects, then hand a per-object lambda to Joined, which runs it through ReadFanout::ReadAll and
 * concatenates the texts in list order; resource pools and databases are read without the fan-out.
 * ReadAll queues a job in jobs_, and the calling thread and the helpers take indexes from it under
 * mu_, with the lock released while a read runs. A failed listing or read discards the text built
 * so far. The index maps find an exporter by ID, and the separate name lists hold the dump order.
 */
#include "ops/dump/exporters/exporters.h"

#include <optional>
#include <set>

#include <fmt/format.h>

#include "db/sql/user_statements.h"
#include "model/queries/schema.h"

namespace traskel::ops::dump::exporters {
namespace {

using db::sql::QuoteIdentifier;
using db::sql::QuoteListedUser;
using db::sql::QuoteLiteral;

// Compared with the whole listed form, quotes and host included, so 'root'@'localhost' is still
// exported.
constexpr const char* kRootUser = "'root'@'%'";
// Ends the grants a user holds only through roles or groups. ExportUsers drops them, since
// ExportRoles and ExportGroups write the statements they come from.
constexpr std::string_view kViaRolesAndGroups = "/* via roles and groups */";

using ListFn = base::core::Result<std::vector<std::string>> (*)(const base::core::ContextPtr&, const NodeConnector&,
                                                                const std::string&);
using DefinitionFn = base::core::Result<std::string> (*)(const base::core::ContextPtr&, const NodeConnector&,
                                                         const std::string&, const std::string&);

// The texts of `read` for every name, in order, joined.
base::core::Result<std::string> Joined(ReadFanout& reads, const std::vector<std::string>& names,
                                       const std::function<base::core::Result<std::string>(const std::string&)>& read) {
  // The lambda may run on several threads at once, so `read` must allow concurrent calls.
  // Capturing by reference works because ReadAll returns only after its last running read has
  // ended.
  auto texts = reads.ReadAll(names.size(), [&](size_t i) { return read(names[i]); });
  if (!texts.ok()) return texts.error();
  std::string out;
  for (const std::string& text : *texts) out += text;
  return out;
}

// A routine family: the header, then each definition under "DELIMITER //".
base::core::Result<std::string> ExportRoutines(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                               const std::string& db, const std::string& kind, ListFn list,
                                               DefinitionFn definition, ReadFanout& reads) {
  // The header is written even when the database has no such routine, unlike in
  // ExportTablesOrViews, where an empty list gives an empty text.
  std::string out = "-- " + kind + " for database " + CommentName(db) + "\n\n";
  auto names = list(ctx, conn, db);
  if (!names.ok()) return names.error();
  auto definitions = Joined(reads, *names, [&](const std::string& name) -> base::core::Result<std::string> {
    auto create = definition(ctx, conn, db, name);
    if (!create.ok()) return create.error();
    // A routine body can hold semicolons, so the delimiter is changed around it; otherwise a
    // replaying client would cut the definition at the first one.
    return "DELIMITER //\n" + *create + "//\nDELIMITER ;\n\n";
  });
  if (!definitions.ok()) return definitions.error();
  return out + *definitions;
}

// ShowTables lists tables and views together; IsView picks the wanted kind before the fan-out, so
// no read is spent on the other one.
base::core::Result<std::string> ExportTablesOrViews(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                    const std::string& db, bool views, ReadFanout& reads) {
  auto tables = model::queries::ShowTables(ctx, conn, db);
  if (!tables.ok()) return tables.error();
  std::vector<std::string> names;
  for (const model::queries::Table& t : *tables) {
    if (t.IsView == views) names.push_back(t.Name);
  }
  return Joined(reads, names, [&](const std::string& name) -> base::core::Result<std::string> {
    auto create = views ? model::queries::ShowCreateView(ctx, conn, db, name)
                        : model::queries::ShowCreateTable(ctx, conn, db, name);
    if (!create.ok()) return create.error();
    return (views ? "-- View " : "-- Table ") + CommentName(name) + "\n\n" + *create + ";\n\n";
  });
}

}  // namespace

// State of one ReadAll call, kept on that call's stack. Everything but `n` and `read`, which stay
// fixed, changes only under the fan-out's mu_. A job is in jobs_ exactly while it has not failed
// and next < n, which lets a helper take the front job without further checks.
struct ReadFanout::Job {
  size_t n;
  const Read* read;
  size_t next = 0;     // the next index to start
  size_t running = 0;  // reads started and not ended
  bool failed = false;
  // One slot per index, empty until its read has ended. Sized before the job is queued.
  std::vector<std::optional<base::core::Result<std::string>>> results;
  // Separate from cv_, so the end of a read wakes the call that waits for it and not the idle
  // helpers.
  std::condition_variable ended;  // a read of this job ended
};

// Zero starts no thread; ReadAll then does all the work on the calling thread.
ReadFanout::ReadFanout(int helpers) {
  for (int i = 0; i < helpers; ++i) helpers_.emplace_back([this] { Help(); });
}

// No ReadAll may be under way at this point, because its caller still uses mu_ and jobs_. A helper
// in the middle of a read finishes it before its thread can be joined.
ReadFanout::~ReadFanout() {
  {
    // Set under the lock so that a helper cannot test the wait condition, miss the change and then
    // sleep through the notification.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : helpers_) t.join();
}

ReadFanout& ReadFanout::Serial() {
  // Threads may share it: each call has its own job, and mu_ is not held during a read, so callers
  // do not wait for each other's reads.
  static ReadFanout* serial = new ReadFanout(0);  // no threads; lives until the process ends
  return *serial;
}

// Entered and left with the lock held; only the read itself runs without it. `index` is passed by
// value because callers pass job.next, which is advanced here before the read.
void ReadFanout::RunOne(std::unique_lock<std::mutex>& lock, Job& job, size_t index) {
  ++job.running;
  // Taking the last index and leaving the queue happen under one hold of the lock. Otherwise a
  // helper could pick up the job with next == n and read past the end.
  if (++job.next == job.n) jobs_.remove(&job);  // nothing left to start
  lock.unlock();
  base::core::Result<std::string> result = (*job.read)(index);
  lock.lock();
  // Only the first failure has to stop the job. The removal does nothing if the last index was
  // already handed out.
  if (!result.ok() && !job.failed) {
    job.failed = true;
    jobs_.remove(&job);
  }
  job.results[index] = std::move(result);
  --job.running;
  // Notified while the lock is held: the owner cannot return from its wait and destroy the job,
  // with this condition variable in it, until the lock is released.
  job.ended.notify_all();
}

void ReadFanout::Help() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    // Several helpers may wake for one job and find its indexes already taken; the condition sends
    // them back to sleep.
    cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    // Tested before the queue, so stopping takes precedence over indexes still left to start.
    if (stop_) return;
    // The oldest job is served until its indexes run out or it fails; only then do helpers move to
    // the next one. Newer jobs still progress on their own callers' threads.
    Job& job = *jobs_.front();
    RunOne(lock, job, job.next);
  }
}

// The caller works through its own job beside the helpers, so the call completes even when every
// helper is busy elsewhere.
base::core::Result<std::vector<std::string>> ReadFanout::ReadAll(size_t n, const Read& read) {
  Job job{n, &read};
  job.results.resize(n);
  std::unique_lock<std::mutex> lock(mu_);
  // An empty job must not be queued: next would never equal n after being advanced, and a helper
  // would call read(0).
  if (n > 0) {
    jobs_.push_back(&job);
    if (!helpers_.empty()) cv_.notify_all();
  }
  while (!job.failed && job.next < n) RunOne(lock, job, job.next);
  // Needed after a failure too, since helpers may still be using `job` and `read`, which both end
  // with this call.
  job.ended.wait(lock, [&] { return job.running == 0; });
  lock.unlock();
  // No lock is needed from here on: the job has left the queue and nothing of it runs, so the
  // results belong to this thread alone.
  std::vector<std::string> texts;
  texts.reserve(n);
  for (auto& result : job.results) {
    // Indexes start in order, so every index below an unstarted one has run.
    if (!result) break;
    // Scanning from index 0 makes the outcome independent of timing. If 20 fails before 7 does, 7
    // had already started and was waited for, so its error is met first.
    if (!result->ok()) return result->error();
    texts.push_back(std::move(**result));
  }
  return texts;
}

// Quoting comes first, so a backquote in the name is doubled as in the statements: t`1 gives
// `t``1`. A carriage return followed by byte 1 becomes the six characters \r\x01.
std::string CommentName(const std::string& name) {
  std::string out;
  for (char c : db::sql::QuoteIdentifier(name)) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for < 0x20.
    // The cast keeps UTF-8 names readable.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// Writes no CREATE USER; a user appears through its GRANT statements. One whose grants all come
// through roles and groups leaves just an empty line.
base::core::Result<std::string> ExportUsers(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                            ReadFanout& reads) {
  auto users = model::queries::ShowUsers(ctx, conn);
  if (!users.ok()) return users.error();
  std::vector<std::string> names;
  for (const model::queries::UserInfo& user : *users) {
    if (user.User != kRootUser) names.push_back(user.User);
  }
  auto blocks = Joined(reads, names, [&](const std::string& user) -> base::core::Result<std::string> {
    auto grants = model::queries::ShowGrantsForUser(ctx, conn, user);
    if (!grants.ok()) return grants.error();
    std::string out;
    for (const std::string& grant : *grants) {
      if (!grant.ends_with(kViaRolesAndGroups)) out += grant + ";\n";
    }
    return out + "\n";
  });
  if (!blocks.ok()) return blocks.error();
  return "-- Users\n\n" + *blocks;
}

base::core::Result<std::string> ExportRoles(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                            ReadFanout& reads) {
  auto roles = model::queries::ShowUserRoles(ctx, conn);
  if (!roles.ok()) return roles.error();
  auto blocks = Joined(reads, *roles, [&](const std::string& role) -> base::core::Result<std::string> {
    // The role is created ahead of its grants, which name it.
    std::string out = "CREATE ROLE " + db::sql::QuoteLiteral(role) + ";\n";
    auto grants = model::queries::ShowGrantsForRole(ctx, conn, role);
    if (!grants.ok()) return grants.error();
    for (const std::string& grant : *grants) out += grant + ";\n";
    return out + "\n";
  });
  if (!blocks.ok()) return blocks.error();
  return "-- Roles\n\n" + *blocks;
}

// The statements refer to users and roles, which the dump order places before groups. The two
// listings for one group run one after the other inside a single fan-out read.
base::core::Result<std::string> ExportGroups(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                             ReadFanout& reads) {
  auto groups = model::queries::ShowGroups(ctx, conn);
  if (!groups.ok()) return groups.error();
  auto blocks = Joined(reads, *groups, [&](const std::string& group) -> base::core::Result<std::string> {
    std::string out = "CREATE GROUP " + db::sql::QuoteLiteral(group) + ";\n";
    auto users = model::queries::ShowUsersInGroup(ctx, conn, group);
    if (!users.ok()) return users.error();
    for (const std::string& user : *users) {
      // A listed user is a whole 'name'@'host' whose name part is not escaped, hence
      // QuoteListedUser rather than QuoteLiteral, which would quote it as one string.
      out += "GRANT GROUP " + db::sql::QuoteLiteral(group) + " TO " + db::sql::QuoteListedUser(user) + ";\n";
    }
    auto roles = model::queries::ShowRolesForGroup(ctx, conn, group);
    if (!roles.ok()) return roles.error();
    for (const std::string& role : *roles) {
      out += "GRANT ROLE " + db::sql::QuoteLiteral(role) + " TO " + db::sql::QuoteLiteral(group) + ";\n";
    }
    return out + "\n";
  });
  if (!blocks.ok()) return blocks.error();
  return "-- Groups\n\n" + *blocks;
}

// Takes two listings and no read per object, so the fan-out is unused. Pools come before the ALTER
// USER statements that refer to them.
base::core::Result<std::string> ExportResourcePools(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                    ReadFanout&) {
  // These get no CREATE statement, but an ALTER USER below may still name them.
  static const std::set<std::string> kBuiltIn = {"default_pool", "system_auto", "system_optimizer_pool"};
  std::string out = "-- Resource pools\n\n";
  auto pools = model::queries::ShowResourcePools(ctx, conn);
  if (!pools.ok()) return pools.error();
  for (const model::queries::ResourcePoolInfo& pool : *pools) {
    if (kBuiltIn.contains(pool.PoolName)) continue;
    out += "CREATE RESOURCE POOL " + db::sql::QuoteIdentifier(pool.PoolName) +
           " WITH MEMORY_PERCENTAGE = " + pool.MemoryPercentage;
    const std::pair<const char*, const std::string*> settings[] = {
        {"QUERY_TIMEOUT", &pool.QueryTimeout},
        {"MAX_CONCURRENCY", &pool.MaxConcurrency},
        {"SOFT_CPU_LIMIT_PERCENTAGE", &pool.SoftCPULimitPercentage},
        {"HARD_CPU_LIMIT_PERCENTAGE", &pool.HardCPULimitPercentage},
        {"MAX_QUEUE_DEPTH", &pool.MaxQueueDepth},
    };
    for (const auto& [name, value] : settings) {
      // An unset limit is listed as the text NULL and left out. The separator goes before each
      // setting, so 50, 20 and 30 give "MEMORY_PERCENTAGE = 50,", "QUERY_TIMEOUT = 20," and
      // "HARD_CPU_LIMIT_PERCENTAGE = 30;", and a pool without limits has no stray comma.
      if (*value != "NULL") out += std::string(",\n") + name + " = " + *value;
    }
    out += ";\n\n";
  }
  auto users = model::queries::ShowUsers(ctx, conn);
  if (!users.ok()) return users.error();
  for (const model::queries::UserInfo& user : *users) {
    // Without the second test, a user with no default pool would get a statement with an empty
    // pool name.
    if (user.User == kRootUser || user.DefaultResourcePool.empty()) continue;
    out += "ALTER USER " + db::sql::QuoteListedUser(user.User) +
           " SET DEFAULT RESOURCE POOL = " + db::sql::QuoteIdentifier(user.DefaultResourcePool) + ";\n";
  }
  out += "\n";
  return out;
}

// Both options are always spelled out, so the replay does not depend on the target's defaults. A
// single read needs no fan-out.
base::core::Result<std::string> ExportDatabase(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                               const std::string& db, ReadFanout&) {
  auto sync = model::queries::ShowSyncOptions(ctx, conn, db);
  if (!sync.ok()) return sync.error();
  return "-- Database " + CommentName(db) + "\n\nCREATE DATABASE " + db::sql::QuoteIdentifier(db) + " WITH " +
         (sync->IsSyncDurability ? "SYNC" : "ASYNC") + " DURABILITY " + (sync->IsSyncReplication ? "SYNC" : "ASYNC") +
         " REPLICATION;\n\n";
}

base::core::Result<std::string> ExportTables(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                             const std::string& db, ReadFanout& reads) {
  return ExportTablesOrViews(ctx, conn, db, false, reads);
}

base::core::Result<std::string> ExportViews(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                            const std::string& db, ReadFanout& reads) {
  return ExportTablesOrViews(ctx, conn, db, true, reads);
}

base::core::Result<std::string> ExportProcedures(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                 const std::string& db, ReadFanout& reads) {
  return ExportRoutines(ctx, conn, db, "Procedures", model::queries::ShowProcedures,
                        model::queries::ShowCreateProcedure, reads);
}

base::core::Result<std::string> ExportFunctions(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                const std::string& db, ReadFanout& reads) {
  return ExportRoutines(ctx, conn, db, "Functions", model::queries::ShowFunctions, model::queries::ShowCreateFunction,
                        reads);
}

base::core::Result<std::string> ExportAggregates(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                 const std::string& db, ReadFanout& reads) {
  return ExportRoutines(ctx, conn, db, "Aggregates", model::queries::ShowAggregates,
                        model::queries::ShowCreateAggregate, reads);
}

// The definitions end with a plain semicolon and need no DELIMITER change, unlike routines.
base::core::Result<std::string> ExportPipelines(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                const std::string& db, ReadFanout& reads) {
  std::string out = "-- Pipelines for database " + CommentName(db) + "\n\n";
  auto names = model::queries::ShowPipelines(ctx, conn, db);
  if (!names.ok()) return names.error();
  auto creates = Joined(reads, *names, [&](const std::string& name) -> base::core::Result<std::string> {
    auto create = model::queries::ShowCreatePipeline(ctx, conn, db, name);
    if (!create.ok()) return create.error();
    return *create + ";\n\n";
  });
  if (!creates.ok()) return creates.error();
  return out + *creates;
}

// Each key must equal the ID in its entry. Default arguments do not carry over into std::function,
// so a call through Export has to pass a fan-out.
const std::map<std::string, GlobalExporter>& GlobalExporterIndex() {
  static const std::map<std::string, GlobalExporter> index = {
      {"users", {"users", "Dump user definitions and user permissions", ExportUsers}},
      {"roles", {"roles", "Dump role definitions and role permissions", ExportRoles}},
      {"groups", {"groups", "Dump group definition and user and role assignment to each group", ExportGroups}},
      {"resource-pools", {"resource-pools", "Dump resource pool definitions", ExportResourcePools}},
  };
  return index;
}

const std::map<std::string, PerDatabaseExporter>& PerDatabaseExporterIndex() {
  static const std::map<std::string, PerDatabaseExporter> index = {
      {"databases", {"databases", "Dump database definitions", ExportDatabase}},
      {"tables", {"tables", "Dump table definitions", ExportTables}},
      {"views", {"views", "Dump view definitions", ExportViews}},
      {"procedures", {"procedures", "Dump procedure definitions", ExportProcedures}},
      {"functions", {"functions", "Dump function definition", ExportFunctions}},
      {"aggregates", {"aggregates", "Dump aggregate definitions", ExportAggregates}},
      {"pipelines", {"pipelines", "Dump pipeline definitions", ExportPipelines}},
  };
  return index;
}

// Kept apart from the index because a std::map iterates in key order, which would put groups
// before users. A new exporter has to be added to both.
const std::vector<std::string>& GetGlobalExportersNames() {
  static const std::vector<std::string> names = {"users", "roles", "groups", "resource-pools"};
  return names;
}

// Databases come first, since the other blocks create objects inside them, and tables precede the
// views that may select from them.
const std::vector<std::string>& GetPerDatabaseExportersNames() {
  static const std::vector<std::string> names = {"databases", "tables",     "views",    "procedures",
                                                 "functions", "aggregates", "pipelines"};
  return names;
}

}  // namespace traskel::ops::dump::exporters
