/*
 * Sends SQL statements to the nodes of a host and turns the answers into report data and report
 * files. QueryAllNodes lists the nodes and QueryNodes asks them one after another through
 * QueryNode, which masks secrets before it returns, so the formatters and ToJson work on masked
 * answers. A node that fails does not stop the others: its message travels in Err and later
 * becomes the content of its files. The formatters find a node's role by matching its ID against a
 * node list, and the UnmarshalJSON pair reads back what the ToJson pair wrote.
 */
#include "ops/report/collectors/database/sql.h"

#include <cctype>
#include <map>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/textcompat.h"
#include "base/text/urlquery.h"
#include "db/dravik/enum_names.h"

namespace traskel::ops::report::collectors::database {

namespace outputv1 = db::dravikctl::outputv1;

base::core::Json ToJson(const QueryResult& r) {
  base::core::Json j = base::core::Json::object();
  j["DravikID"] = r.DravikID;
  if (!r.Err.empty()) j["Err"] = r.Err;
  // The answer needs a name of its own, because `items()` refers to the object it is called on and
  // a temporary would be gone before the loop body runs.
  base::core::Json answer = outputv1::ToJson(r.Query);
  for (auto& [key, value] : answer.items()) j[key] = value;
  return j;
}

base::core::Json ToJson(const std::vector<QueryResult>& results) {
  base::core::Json j = base::core::Json::array();
  for (const QueryResult& r : results) j.push_back(ToJson(r));
  return j;
}

// Undoes ToJson: `columns` and `rows` are gathered from the top level into an object of their own,
// which the query decoder then reads. Other keys are skipped without an error. On failure `*r` may
// already hold the members read so far.
base::core::Error UnmarshalJSON(const base::core::Json& json, QueryResult* r) {
  if (!json.is_object()) return base::core::Errorf("QueryResult: expected an object, got {}", json.type_name());
  base::core::Json answer = base::core::Json::object();
  for (auto& [key, value] : json.items()) {
    if (key == "DravikID" || key == "Err") {
      if (!value.is_string()) return base::core::Errorf("QueryResult: {} is not a string", key);
      (key == "DravikID" ? r->DravikID : r->Err) = value.get<std::string>();
    } else if (key == "columns" || key == "rows") {
      answer[key] = value;
    }
  }
  return outputv1::UnmarshalJSON(answer, &r->Query);
}

// A null counts as an empty list. Items are appended, so what `*results` held before stays, and
// after a bad item the ones decoded ahead of it remain there alongside the error.
base::core::Error UnmarshalJSON(const base::core::Json& json, std::vector<QueryResult>* results) {
  if (json.is_null()) return {};
  if (!json.is_array()) return base::core::Errorf("[]QueryResult: expected an array, got {}", json.type_name());
  for (const base::core::Json& item : json) {
    QueryResult r;
    if (base::core::Error err = UnmarshalJSON(item, &r)) return err;
    results->push_back(std::move(r));
  }
  return {};
}

std::string ShortID(std::string_view id) { return std::string(id.substr(0, 10)); }

std::string RoleName(db::dravik::Role role) {
  return db::dravik::EnumString(db::dravik::Names(role), static_cast<int64_t>(role));
}

// Maps `a/../b` to `a%2F..%2Fb` and `..` to `%2E%2E`. Escaping `%` itself keeps names apart: a
// database really called `a%2Fb` becomes `a%252Fb` and cannot collide with `a/b`. An empty name
// stays empty.
std::string NameInFileName(std::string_view name) {
  const bool all_dots = !name.empty() && name.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (char c : name) {
    // Where char is signed, the bytes of a UTF-8 name are negative and would pass as control
    // characters below 0x20 without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (c == '%' || c == '/' || c == '\\' || u < 0x20 || u == 0x7f || (all_dots && c == '.')) {
      // The dot is spelled out by hand because it is an unreserved character in percent-encoding.
      out += c == '.' ? std::string("%2E") : base::text::PercentEscape(std::string_view(&c, 1), false);
    } else {
      out += c;
    }
  }
  return out;
}

QueryResult QueryNode(const base::core::ContextPtr& ctx, db::dravikctl::client::Client& ctl, const Node& node,
                      const std::string& sql) {
  QueryResult r;
  r.DravikID = node.DravikID;
  // The collectors read the catalogue: bounded as reads are.
  auto answer = ctl.Query(ctx, {.DravikID = node.DravikID, .SQL = sql, .Read = true});
  if (!answer.ok()) {
    r.Err = answer.error().Message();
    return r;
  }
  r.Query = std::move(answer).value();
  // This must stay ahead of the return: callers store and print the result without masking it
  // again.
  MaskBackupSecrets(r);
  return r;
}

// Results keep the order of `nodes`, one for each node, failed ones included.
std::vector<QueryResult> QueryNodes(const base::core::ContextPtr& ctx, db::dravikctl::client::Client& ctl,
                                    const std::vector<Node>& nodes, const std::string& sql) {
  std::vector<QueryResult> results;
  results.reserve(nodes.size());
  for (const Node& node : nodes) results.push_back(QueryNode(ctx, ctl, node, sql));
  return results;
}

base::core::Result<std::vector<Node>> ListNodes(const base::core::ContextPtr& ctx, db::dravikctl::client::Client& ctl,
                                                db::dravik::Role role) {
  if (role == db::dravik::Role::Unspecified) return ctl.ListNodes(ctx);
  db::dravikctl::client::ListNodesArgs args{.Role = role};
  return ctl.ListNodes(ctx, &args);
}

base::core::Result<std::vector<QueryResult>> QueryAllNodes(const base::core::ContextPtr& ctx,
                                                           db::dravikctl::client::Client& ctl, const std::string& sql) {
  auto nodes = ctl.ListNodes(ctx);
  if (!nodes.ok()) return nodes.error();
  return QueryNodes(ctx, ctl, *nodes, sql);
}

base::core::Result<Node> NodeByID(const std::vector<Node>& nodes, const std::string& id) {
  for (const Node& node : nodes) {
    if (node.DravikID == id) return node;
  }
  return base::core::Errorf("no node found with DravikID {}", id);
}

namespace {

// Whether the text begins with a white-space character (ASCII or one of the
// Unicode spaces).
bool StartsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  const auto b0 = static_cast<unsigned char>(s[0]);
  // The range from tab to carriage return covers tab, line feed, vertical tab, form feed and
  // carriage return.
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return true;
  // In UTF-8 these two-byte forms are U+0085 and U+00A0.
  if (b0 == 0xC2 && s.size() >= 2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    return b1 == 0x85 || b1 == 0xA0;
  }
  if (s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return true;  // U+1680
    // The third byte selects U+2000 to U+200A, then U+2028, U+2029 and U+202F.
    if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return true;
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return true;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return true;  // U+3000
  }
  return false;
}

void AppendCell(std::string& out, std::string_view cell) {
  // A cell is quoted when a tab, quote or line break would break the row apart, when it starts
  // with white space, or when it is exactly a backslash and a dot. Inner quotes are doubled, so
  // `a"b` is written as `"a""b"`. An empty cell stays bare.
  const bool quote = !cell.empty() && (cell.find_first_of("\t\"\r\n") != std::string_view::npos ||
                                       StartsWithSpace(cell) || cell == "\\.");
  if (!quote) {
    out += cell;
    return;
  }
  out += '"';
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string EntryName(const QueryResult& r, db::dravik::Role role, const std::string& suffix, const char* extension) {
  return fmt::format("{}-{}-{}.{}", ShortID(r.DravikID), RoleName(role), suffix, extension);
}

// A failed query and a failed rendering both still give a file: the message goes into Err and is
// also the body, so a reader of the report finds the reason where the table would be. `render`
// runs only for a successful answer and before this function returns, so it may capture `r` by
// reference.
schema::FileInfo Entry(std::string path, const QueryResult& r,
                       const std::function<base::core::Result<std::string>()>& render) {
  schema::FileInfo info;
  info.Path = std::move(path);
  if (!r.Err.empty()) {
    info.Err = r.Err;
    info.Body = schema::NewBytesBody(r.Err);
    return info;
  }
  auto text = render();
  if (!text.ok()) {
    info.Err = text.error().Message();
    info.Body = schema::NewBytesBody(info.Err);
    return info;
  }
  info.Body = schema::NewBytesBody(std::move(text).value());
  return info;
}

}  // namespace

base::core::Result<std::string> FormatTSV(const outputv1::Query& query) {
  if (query.Columns.empty()) return std::string("Query OK\n");
  if (query.Rows.empty()) return std::string("Empty result set\n");
  std::string out;
  for (size_t i = 0; i < query.Columns.size(); ++i) {
    if (i > 0) out += '\t';
    AppendCell(out, query.Columns[i]);
  }
  out += '\n';
  for (const auto& row : query.Rows) {
    // Cells are looked up by column name, so the order in which a row stores them does not matter.
    // A column the row lacks leaves an empty field, and its tab is still written, which keeps the
    // later fields aligned.
    for (size_t i = 0; i < query.Columns.size(); ++i) {
      if (i > 0) out += '\t';
      auto cell = row.find(query.Columns[i]);
      if (cell != row.end()) AppendCell(out, cell->second);
    }
    out += '\n';
  }
  return out;
}

schema::FileInfo FormatQueryResultTable(db::dravik::Role role, const QueryResult& r, const std::string& suffix) {
  return Entry(EntryName(r, role, suffix, "txt"), r,
               [&r] { return outputv1::FormatQueryTable(r.Query, 60); });
}

schema::FileInfo FormatQueryResultTSV(db::dravik::Role role, const QueryResult& r, const std::string& suffix) {
  return Entry(EntryName(r, role, suffix, "tsv"), r, [&r] { return FormatTSV(r.Query); });
}

std::vector<schema::FileInfo> FormatQueryResult(db::dravik::Role role, const QueryResult& r,
                                                const std::string& suffix) {
  return {FormatQueryResultTable(role, r, suffix), FormatQueryResultTSV(role, r, suffix)};
}

std::vector<schema::FileInfo> FormatQueryResults(const std::vector<Node>& nodes,
                                                 const std::vector<QueryResult>& results,
                                                 const std::string& suffix) {
  std::vector<schema::FileInfo> files;
  for (const QueryResult& r : results) {
    auto node = NodeByID(nodes, r.DravikID);
    const db::dravik::Role role = node.ok() ? node->Role : db::dravik::Role::Unknown;
    for (schema::FileInfo& f : FormatQueryResult(role, r, suffix)) files.push_back(std::move(f));
  }
  return files;
}

// Lists the nodes anew to learn their roles. A node that has disappeared since its answer was
// taken gets the role Unknown, while a failed listing fails the whole call.
base::core::Result<std::vector<schema::FileInfo>> FormatQueryResultsAllNodes(const base::core::ContextPtr& ctx,
                                                                             db::dravikctl::client::Client& ctl,
                                                                             const std::vector<QueryResult>& results,
                                                                             const std::string& suffix) {
  auto nodes = ctl.ListNodes(ctx);
  if (!nodes.ok()) return nodes.error();
  return FormatQueryResults(*nodes, results, suffix);
}

QueryResultsReader MakeQueryResultsReader(const std::string& collector_id) {
  // The ID is captured by value because the returned function outlives the argument.
  return [collector_id](schema::ReportReader& report, const std::string& host) {
    QueryResultsRead out;
    auto reader = report.Collector(host, collector_id);
    if (!reader.ok()) {
      out.Err = reader.error();
      return out;
    }
    out.Err = (*reader)->UnmarshalInto(&out.Results);
    return out;
  };
}

base::core::Error IsValidRowsLimit(const std::string& value) {
  if (value == "None") return {};
  auto parsed = base::core::ParseUint(value, 64);
  if (!parsed.ok()) return parsed.error();
  return {};
}

namespace {

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // `std::tolower` is undefined for negative values other than EOF, hence the casts. This
    // compares byte by byte and does no Unicode case folding.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The cell of `row` whose column is `name` in any letter case, or null.
std::string* Cell(std::map<std::string, std::string>& row, std::string_view name) {
  // The pointer leads into the row, so writing through it changes the answer in place. Should two
  // columns differ in case alone, the first in map order wins.
  for (auto& [column, value] : row) {
    if (SameLetters(column, name)) return &value;
  }
  return nullptr;
}

// "SET GLOBAL <name> = <value>;" as DUMP CLUSTER VARIABLES writes it, with
// the value of a secret variable masked whatever its quoting.
std::string MaskSetGlobal(std::string_view text) {
  // In `SET GLOBAL exporter_password = 'pw';` the name starts at 11, the equals sign is at 29 and
  // the quoted value runs from 31 to 34. Stripping the quotes leaves 32 to 33, so the result keeps
  // everything up to the opening quote and everything from the closing quote on, semicolon
  // included.
  constexpr std::string_view kSet = "SET GLOBAL ";
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos || !SameLetters(text.substr(start, kSet.size()), kSet)) {
    return std::string(text);
  }
  // The first equals sign ends the name; later ones belong to the value.
  const size_t eq = text.find('=', start);
  if (eq == std::string_view::npos) return std::string(text);
  std::string_view name = text.substr(start + kSet.size(), eq - start - kSet.size());
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  size_t value = eq + 1;
  while (value < text.size() && (text[value] == ' ' || text[value] == '\t')) ++value;
  size_t end = text.find_last_not_of(" \t\r\n");
  // Nothing follows the equals sign, so there is no value to mask.
  if (end == std::string_view::npos || end < value) return std::string(text);
  // `end` is the position just past the value: a closing semicolon already marks it, otherwise it
  // moves one beyond the last character.
  if (text[end] != ';') ++end;
  std::string_view current = text.substr(value, end - value);
  // The length check keeps a lone quote character from being taken as both ends of a pair.
  if (current.size() >= 2 && (current.front() == '\'' || current.front() == '"') && current.back() == current.front()) {
    current = current.substr(1, current.size() - 2);
    ++value;
    --end;
  }
  // MaskBackupSecrets runs the statement masking over each cell first, so the value may arrive
  // here already masked.
  if (current == "*****") return std::string(text);
  return std::string(text.substr(0, value)) + helpers::MaskSettingValue(name, current) + std::string(text.substr(end));
}

}  // namespace

void MaskBackupSecrets(QueryResult& r) {
  if (!r.Err.empty()) return;
  for (auto& row : r.Query.Rows) {
    // Statement masking comes first, over every cell of the row; the steps after it need the
    // variable's name to tell whether its value is a secret.
    for (auto& [column, value] : row) value = helpers::MaskStatementSecrets(value);
    // A row that names a variable: SHOW VARIABLES, information_schema's
    // variable views and DUMP CLUSTER VARIABLES.
    for (auto [name_column, value_column] :
         {std::pair{"Variable_name", "Value"}, std::pair{"VARIABLE_NAME", "VARIABLE_VALUE"}}) {
      const std::string* name = Cell(row, name_column);
      std::string* value = Cell(row, value_column);
      // In a SHOW VARIABLES row, `exporter_password` sits in one cell and its value in another, so
      // the value alone gives no hint. Both columns must be present for a pair to apply.
      if (name != nullptr && value != nullptr) *value = helpers::MaskSettingValue(*name, *value);
    }
    if (std::string* query = Cell(row, "Query")) *query = MaskSetGlobal(*query);
  }
}

void MaskBackupSecrets(std::vector<QueryResult>& results) {
  for (QueryResult& r : results) MaskBackupSecrets(r);
}

}  // namespace traskel::ops::report::collectors::database
