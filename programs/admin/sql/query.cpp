/*
 * Checks the flags of the query command and sends the SQL down one of two paths. RunQuery picks
 * the path: with a host given, QuerySQL opens its own connection and gathers the rows itself;
 * otherwise a client on the node's machine runs dravikctl once the plan has been committed. Both
 * paths yield the same record type for the output. CheckQueryFlags has to come first, because
 * RunQuery takes a non-empty Host as the direct path without looking at whether a node ID was set
 * too.
 */
#include "programs/admin/sql/query.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/core/textcompat.h"
#include "base/flags/time.h"
#include "base/io/action_with_plan.h"
#include "base/io/password.h"
#include "base/text/outline/outline.h"
#include "cli/shape.h"
#include "db/dravik/connection.h"
#include "db/dravik/stream_result.h"
#include "db/dravikctl/client/client.h"
#include "host/privilege/privilege.h"
#include "model/host_selection/connectors.h"

namespace traskel::programs::admin::sql {

using model::env::Env;

namespace {

constexpr const char* kQueryShortHelp = "A convenience wrapper for executing arbitrary SQL queries on a node";

constexpr const char* kQueryLongHelp =
    "A convenience wrapper for executing arbitrary SQL queries on a node\n"
    "\n"
    "A cluster node is specified using the --dravik-id flag. This will use dravikctl to execute the query.\n"
    "A node may alternatively be specified using a combination of --host, --port, --user, and --password.\n"
    "This is not recommended because it can result in connecting to a node outside the cluster.\n"
    "\n"
    "Examples:\n"
    "\n"
    "    plenk-admin query --sql 'select * from data' --dravik-id 0123ABCDEF\n"
    "\n"
    "    plenk-admin query --sql 'select * from data' --host node1.example.com --port 3306 --password "
    "example-password\n";

constexpr int kDefaultSqlPort = 3306;
// The most the user's statement over a direct connection may take, its
// answer and all its rows: as long as `dravikctl query` gives it.
constexpr auto kStatementDeadline = std::chrono::hours(24);

base::core::Error RunQuery(Env& env, QueryOptions o) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  // The environment is consulted only for a named user other than root and only when no password
  // flag was given. With --user app, DRAVIK_PASSWORD is looked up; with --user root or no user it
  // is not, and the query goes out without a password.
  if (!o.Password.IsSet() && !o.User.empty() && o.User != "root") {
    base::io::PasswordLookup found = base::io::GetPassword(*env.Io, "DRAVIK_PASSWORD");
    if (found.found) {
      if (base::core::Error err = o.Password.Set(found.password)) return err;
    }
  }

  // The direct path returns here, so it shows no plan and asks for no confirmation.
  if (!o.Host.empty()) {
    auto result = QuerySQL(env, o);
    if (!result.ok()) return result.error();
    return env.Io->Output(*result);
  }

  // CtlHost only changes which machine dravikctl is reached on. The node to query is still named
  // by DravikID, which goes into the arguments below.
  auto host = !o.CtlHost.empty() ? env.Snapshot->LookupHost(o.CtlHost)
                                 : env.Snapshot->LookupHostByNode(ctx, o.DravikID.ID());
  if (!host.ok()) return host.error();
  auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, *host, host::privilege::GroupDravik);
  if (!client.ok()) return client.error();

  db::dravikctl::client::QueryArgs args;
  args.SQL = o.Query;
  args.DravikID = o.DravikID.ID();
  args.User = o.User;
  // The flag is phrased the other way round from the argument: without --strict-mode, strict mode
  // is disabled. QuerySQL does the same for a direct connection.
  args.DisableStrictMode = !o.StrictMode;
  args.RowTimeout = o.RowTimeout.Value();
  if (o.Password.IsSet()) args.Password = o.Password.Value();

  // An error here, including one for a plan that was not accepted, ends the command before the
  // statement reaches the node.
  if (base::core::Error err = env.Io->CommitChanges(QueryCommitMessage((*host)->Hostname(), args))) return err;

  // Errors from the progress display are dropped on purpose, so that they neither stop the query
  // nor hide its result.
  env.Io->Spin("Running 'dravikctl query'").Ignore();
  auto result = (*client)->Query(ctx, args);
  if (!result.ok()) {
    env.Io->Fail("Failed to run the query on node: " + o.DravikID.ID()).Ignore();
    return result.error();
  }
  env.Io->Succeed("Successfully ran 'dravikctl query'").Ignore();
  db::dravikctl::outputv1::QueryOutputFormatter formatter;
  formatter.Result = std::move(*result);
  formatter.MaxColumnWidth = o.MaxColumnWidth;
  return env.Io->Output(formatter);
}

}  // namespace

std::string DurationValue::String() const { return base::core::FormatDuration(value_); }

// The old value stays in place when the text does not parse. "1.5h" is stored as 90 minutes, while
// "10" is refused for want of a unit.
base::core::Error DurationValue::Set(std::string_view text) {
  auto parsed = base::flags::ParseDuration(text);
  if (!parsed.ok()) return parsed.error();
  value_ = *parsed;
  return {};
}

// The order of the checks decides which message the user sees. A node ID combined with both a port
// and a host is reported as the port conflict, since that test comes first.
base::core::Error CheckQueryFlags(const QueryOptions& o) {
  const bool id = o.DravikID.IsSet();
  const bool host = !o.Host.empty();
  if (!id && !host) return base::core::MakeError("query: --dravik-id or --host is required to run the query");
  if (id && o.Port.Int() != 0) {
    return base::core::MakeError("query: --dravik-id and --port cannot be specified together");
  }
  if (host && id) return base::core::MakeError("query: --dravik-id and --host cannot be specified together");
  if (host && !o.CtlHost.empty()) return base::core::MakeError("query: --ctl-host cannot be used with --host");
  // Zero is let through before the minimum applies. With the minimum of 60, the values -1 and 59
  // are refused, while 0, 60 and 61 pass.
  if (o.MaxColumnWidth != 0 && o.MaxColumnWidth < kMinMaxColumnWidth) {
    return base::core::Errorf(
        "query: unsupported --max-column-width value {}. The value should be >= {} (or 0, if you want "
        "to disable output truncating)",
        o.MaxColumnWidth, kMinMaxColumnWidth);
  }
  return {};
}

// The message shows the SQL exactly as typed, without shell quoting, and leaves out the user and
// the password.
std::string QueryCommitMessage(const std::string& hostname, const db::dravikctl::client::QueryArgs& args) {
  return base::io::DryRunMessage("Traskel will perform the following actions on host " + hostname + ":",
                                 base::text::outline::Tree().Add("Run 'dravikctl query --sql " + args.SQL + "'"));
}

base::core::Result<db::dravikctl::outputv1::Query> QuerySQL(Env& env, const QueryOptions& o) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  db::dravik::ConnectionInfo info;
  info.Host = o.Host;
  info.Port = o.Port.Int() != 0 ? static_cast<int>(o.Port.Int()) : kDefaultSqlPort;
  info.User = o.User.empty() ? "root" : o.User;
  info.Password = o.Password.IsSet() ? o.Password.Value() : "";
  info.DisableStrictMode = !o.StrictMode;

  auto pool = db::dravik::ConnectionPool(ctx, env.Io.get(), info);
  if (!pool.ok()) return pool.error();
  // Closes the pool on each return below. Locals are destroyed in reverse order, so the stream and
  // cursor go first, then the statement context is cancelled, and the pool is closed last; keep
  // this declaration above the others.
  struct Closer {
    std::shared_ptr<db::dravik::Queryable> pool;
    ~Closer() { pool->Close(); }
  } closer{*pool};

  // The user's statement runs as long as its work, as one through `dravikctl
  // query` does, and its result is held to what such an answer may hold.
  auto [statement_ctx, end_statement] = base::core::WithTimeout(ctx, kStatementDeadline);
  struct Ender {
    base::core::CancelFunc end;
    ~Ender() { end(); }
  } ender{end_statement};
  auto cursor = (*pool)->Query(statement_ctx, o.Query, {});
  if (!cursor.ok()) {
    // The time limit is blamed only if the statement's context ended while the outer one is still
    // live. Otherwise the query's own error is returned.
    if (statement_ctx->Done() && !ctx->Done()) return db::dravik::PastResultTime(kStatementDeadline);
    return cursor.error();
  }
  db::dravikctl::outputv1::Query record;
  // The columns are read before the cursor is moved into the stream, after which it can no longer
  // be asked.
  record.Columns = (*cursor)->Columns();

  db::dravik::RowStream stream = db::dravik::StreamResult(std::move(*cursor), record.Columns);
  const std::chrono::nanoseconds limit = o.RowTimeout.Value();
  size_t held = 0;
  while (true) {
    // A fresh limit for every row: the time counts per row, not per result.
    auto [row_ctx, cancel] =
        limit.count() > 0 ? base::core::WithTimeout(statement_ctx, limit) : base::core::WithCancel(statement_ctx);
    db::dravik::RowEvent event = stream.Next(row_ctx);
    // The row's context is released as soon as the fetch returns, so timers do not pile up over a
    // long result. The cases below therefore test the outer contexts, not this one.
    cancel();
    switch (event.kind) {
      case db::dravik::RowEvent::kRow:
        // Must run before the row is moved away. A fixed cost is added per value so that empty
        // ones count too: on a 64-bit platform a row holding "abc" and "" adds 3 + 8 + 0 + 8 = 19
        // bytes.
        for (const auto& [column, value] : event.row) held += value.size() + sizeof(size_t);
        record.Rows.push_back(std::move(event.row));
        // The row is stored before the test, so a result of exactly the maximum passes and one
        // more row fails the query. No partial result is returned.
        if (record.Rows.size() > db::dravik::kMaxResultRows)
          return db::dravik::PastResultRows(db::dravik::kMaxResultRows);
        if (held > db::dravik::kMaxResultBytes) return db::dravik::PastResultBytes(db::dravik::kMaxResultBytes);
        continue;
      case db::dravik::RowEvent::kEnd:
        if (event.err) return base::core::Wrap(event.err, "could not process query results");
        return record;
      case db::dravik::RowEvent::kStopped:
        // The causes are tested from the outermost context inward: the command's own cancellation,
        // then the statement deadline. What remains is the limit for a single row.
        if (base::core::Error err = ctx->Err()) return base::core::Wrap(err, "did not process all query results");
        if (statement_ctx->Done()) return db::dravik::PastResultTime(kStatementDeadline);
        return base::core::MakeError("took too long to fetch query result row");
    }
  }
}

Command Query(Env& env) {
  return cli::MakeCommand<QueryOptions>(
      "query", kQueryShortHelp, kQueryLongHelp,
      [](CLI::App& cmd, QueryOptions& o) {
        AddCtlHostFlag(cmd, o.CtlHost);
        AddDravikIDFlag(cmd, o.DravikID, "query");
        cli::CompletionRequiredFlag(cmd.add_option("--sql", o.Query, "The SQL query to run"));
        base::flags::AddFlag(cmd, "--row-timeout", o.RowTimeout,
                             "Maximum time to wait for each row in the result (e.g., 30s, 10m, 1.5h); defaults "
                             "to 1 minute");
        cmd.add_option("--host", o.Host, "The cluster-addressable hostname for the node");
        base::flags::AddFlag(cmd, "--port", o.Port, "The cluster-addressable port for the node");
        cmd.add_option("--user", o.User, "The database user");
        base::flags::AddFlag(cmd, "-p,--password", o.Password, "The database user's password");
        // The empty group keeps this flag out of the help text, though it still parses.
        cmd.add_flag("--strict-mode", o.StrictMode,
                     "Run the query using a strict SQL environment. For use with internal queries "
                     "between quarneldb-traskel and dravikctl")
            ->group("");
        cmd.add_option("--max-column-width", o.MaxColumnWidth,
                       fmt::format("The maximum width of a column in a query result. The supplied value "
                                   "cannot be less than {}. To disable the limitation, set the value to 0",
                                   kMinMaxColumnWidth))
            ->default_val(kMinMaxColumnWidth);
      },
      [](QueryOptions& o) { return CheckQueryFlags(o); }, [&env](QueryOptions& o) { return RunQuery(env, o); });
}

}  // namespace traskel::programs::admin::sql
