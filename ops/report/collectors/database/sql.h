// The SQL collectors' machinery: one node's answer to one statement
// (`QueryResult`), the statements sent node by node through the host's
// `dravikctl query`, the answers written as a text table and as
// tab-separated values, and the reader that turns a collector's data back
// into answers.
//
// Every successful answer has the secrets of its CONFIG and CREDENTIALS
// clauses, and the passwords its statements carry (a running CREATE USER or
// SET GLOBAL exporter_password in the process list), and the values of
// secret variables (`exporter_password` in SHOW VARIABLES), masked before
// anything else sees it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/context.h"
#include "base/core/json.h"
#include "base/core/result.h"
#include "db/dravik/node_enums.h"
#include "db/dravikctl/client/client.h"
#include "db/dravikctl/outputv1/nodes.h"
#include "db/dravikctl/outputv1/query.h"
#include "ops/report/collectors/helpers/secrets.h"
#include "ops/report/schema/schema.h"

namespace traskel::ops::report::collectors::database {

using Node = db::dravikctl::outputv1::Node;

// One node's answer to one statement: exactly one of Err and the answer is
// set. Its JSON carries the answer's members at the top level.
struct QueryResult {
  std::string DravikID;
  std::string Err;
  db::dravikctl::outputv1::Query Query;
};
base::core::Json ToJson(const QueryResult& result);
base::core::Json ToJson(const std::vector<QueryResult>& results);
base::core::Error UnmarshalJSON(const base::core::Json& json, QueryResult* result);
base::core::Error UnmarshalJSON(const base::core::Json& json, std::vector<QueryResult>* results);

// The first 10 characters of a node ID, or the whole ID when shorter.
std::string ShortID(std::string_view id);
// The name of a role as entry names carry it ("Master", ..., "Unknown").
std::string RoleName(db::dravik::Role role);
// A database or table name as one component of an entry or file name: "%",
// "/", "\", NUL and the other control characters become %XX, and a name
// that is all dots has its dots escaped, so the name can never leave its
// directory. Other bytes stay, so ordinary names read as they are.
std::string NameInFileName(std::string_view name);

// The statement on one node (nothing but the node and the text is sent).
// Never fails: a failure becomes Err.
QueryResult QueryNode(const base::core::ContextPtr& ctx, db::dravikctl::client::Client& ctl, const Node& node,
                      const std::string& sql);
std::vector<QueryResult> QueryNodes(const base::core::ContextPtr& ctx, db::dravikctl::client::Client& ctl,
                                    const std::vector<Node>& nodes, const std::string& sql);
// Every node of the host; a failed node listing is returned with no results.
base::core::Result<std::vector<QueryResult>> QueryAllNodes(const base::core::ContextPtr& ctx,
                                                           db::dravikctl::client::Client& ctl, const std::string& sql);
// The nodes of the host with `role`, or all of them for Unspecified.
base::core::Result<std::vector<Node>> ListNodes(const base::core::ContextPtr& ctx, db::dravikctl::client::Client& ctl,
                                                db::dravik::Role role = db::dravik::Role::Unspecified);

base::core::Result<Node> NodeByID(const std::vector<Node>& nodes, const std::string& id);

// The tab-separated form: "Query OK\n" without columns, "Empty result
// set\n" without rows, else a header line and one line per row.
base::core::Result<std::string> FormatTSV(const db::dravikctl::outputv1::Query& query);

schema::FileInfo FormatQueryResultTable(db::dravik::Role role, const QueryResult& result, const std::string& suffix);
schema::FileInfo FormatQueryResultTSV(db::dravik::Role role, const QueryResult& result, const std::string& suffix);
// The ".txt" entry, then the ".tsv" entry.
std::vector<schema::FileInfo> FormatQueryResult(db::dravik::Role role, const QueryResult& result,
                                                const std::string& suffix);
// Two entries per result; a node missing from `nodes` gives the role Unknown.
std::vector<schema::FileInfo> FormatQueryResults(const std::vector<Node>& nodes,
                                                 const std::vector<QueryResult>& results,
                                                 const std::string& suffix);
base::core::Result<std::vector<schema::FileInfo>> FormatQueryResultsAllNodes(const base::core::ContextPtr& ctx,
                                                                             db::dravikctl::client::Client& ctl,
                                                                             const std::vector<QueryResult>& results,
                                                                             const std::string& suffix);

// Reads the answers a list-shaped SQL collector stored on one host; what
// decoded comes back with the decoding error.
struct QueryResultsRead {
  std::vector<QueryResult> Results;
  base::core::Error Err;
};
using QueryResultsReader =
    std::function<QueryResultsRead(schema::ReportReader& report, const std::string& host)>;
QueryResultsReader MakeQueryResultsReader(const std::string& collector_id);

// "None", or an unsigned 64-bit decimal number.
base::core::Error IsValidRowsLimit(const std::string& value);

// MaskStatementSecrets over every value of every successful result; in a
// row that names a variable ("Variable_name" and "Value", "VARIABLE_NAME"
// and "VARIABLE_VALUE", a "Query" of "SET GLOBAL <name> = <value>;") the
// value of a secret one as MaskSettingValue masks it.
void MaskBackupSecrets(std::vector<QueryResult>& results);
void MaskBackupSecrets(QueryResult& result);

// A collector's result when it fails: no output, the error.
inline schema::CollectResult Failed(base::core::Error err) { return {nullptr, std::move(err)}; }

}  // namespace traskel::ops::report::collectors::database
