/*
 * Reads query results from JSON and renders them as JSON or as a text table. Query and
 * QueryOutputFormatter share ToJson and FormatQueryTable and differ only in the cut width they
 * pass. The table places each value by looking up its column name, so the order of members in a
 * row does not matter.
 */
#include "db/dravikctl/outputv1/query.h"

#include <nlohmann/json.hpp>

#include <unordered_map>

#include "base/io/output/marshal.h"
#include "base/io/output/table.h"
#include "db/dravik/json_decode.h"

namespace traskel::db::dravikctl::outputv1 {

namespace jd = dravik::json;

namespace {

constexpr int64_t kQueryWidth = 60;

// UTF-8 continuation bytes have the form 10xxxxxx, which the mask tests.
bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Lengths are in bytes. At width 60, 61 bytes become 57 and "...". At width 5, the six bytes of
// "a\xc3\xa9xyz" give keep = 2, which falls inside the two-byte character, so keep steps back to 1
// and the result is "a...".
std::string Cut(const std::string& text, int64_t max_width) {
  if (max_width <= 0 || static_cast<int64_t>(text.size()) <= max_width) return text;
  // Widths 1 to 3 leave no room for text, so the result is just "...". Here the text is longer
  // than max_width, so text[keep] is in range.
  size_t keep = max_width > 3 ? static_cast<size_t>(max_width - 3) : 0;
  while (keep > 0 && IsContinuationByte(text[keep])) --keep;
  return text.substr(0, keep) + "...";
}

base::core::Error ReadRows(const base::core::Json& v, std::vector<std::map<std::string, std::string>>* rows) {
  // Clearing first makes null mean no rows and keeps earlier rows from mixing with the new ones.
  rows->clear();
  if (v.is_null()) return {};
  const jd::Where where{"Query", "rows"};
  if (!v.is_array()) return jd::TypeError(v, where, "[]map[string]string");
  for (const base::core::Json& element : v) {
    std::map<std::string, std::string> row;
    // Errors in a cell are reported against Query.rows, not the column. Rows read before the
    // failing one stay in the list.
    if (base::core::Error err = jd::Read(element, &row, where)) return err;
    rows->push_back(std::move(row));
  }
  return {};
}

}  // namespace

base::core::Json ToJson(const Query& q) {
  base::core::Json j = base::core::Json::object();
  if (!q.Columns.empty()) j["columns"] = q.Columns;
  if (!q.Rows.empty()) {
    base::core::Json rows = base::core::Json::array();
    for (const auto& row : q.Rows) rows.push_back(base::core::Json(row));
    j["rows"] = std::move(rows);
  }
  return j;
}

base::core::Error UnmarshalJSON(const base::core::Json& json, Query* q) {
  static constexpr std::string_view kKeys[] = {"columns", "rows"};
  return jd::ForEachMember(json, "Query", kKeys, [q](size_t i, const base::core::Json& v) {
    return i == 0 ? jd::Read(v, &q->Columns, {"Query", "columns"}) : ReadRows(v, &q->Rows);
  });
}

base::core::Result<std::string> FormatQueryTable(const Query& q, int64_t max_width) {
  // Columns are checked before rows, so rows without any columns also give "Query OK".
  if (q.Columns.empty()) return std::string("Query OK\n");
  if (q.Rows.empty()) return std::string("Empty result set\n");

  std::vector<std::string> header;
  std::unordered_map<std::string, size_t> position;
  for (size_t i = 0; i < q.Columns.size(); ++i) {
    header.push_back(Cut(q.Columns[i], max_width));
    // Keyed by the uncut name, since rows use full names. A repeated name overwrites its index:
    // for a, b, a the entry for "a" ends as 2.
    position[q.Columns[i]] = i;
  }
  base::io::output::TableFormatter table = base::io::output::NewTableFormatter();
  table.SetHeader(std::move(header));
  for (const auto& row : q.Rows) {
    // A new vector for each row keeps a missing value from showing the previous row's.
    std::vector<std::string> cells(q.Columns.size());
    for (const auto& [column, value] : row) {
      auto it = position.find(column);
      if (it != position.end()) cells[it->second] = Cut(value, max_width);
    }
    table.Append(std::move(cells));
  }
  return table.Format(base::io::output::TextFormat);
}

base::core::Result<std::string> Query::Format(base::io::output::Format format) const {
  switch (format) {
    case base::io::output::JSONFormat: return base::io::output::MarshalJSON(ToJson(*this));
    case base::io::output::TextFormat: return FormatQueryTable(*this, kQueryWidth);
    default: return base::io::output::ErrUnsupportedFormat;
  }
}

base::core::Result<std::string> QueryOutputFormatter::Format(base::io::output::Format format) const {
  switch (format) {
    case base::io::output::JSONFormat: return base::io::output::MarshalJSON(ToJson(Result));
    case base::io::output::TextFormat: return FormatQueryTable(Result, MaxColumnWidth);
    default: return base::io::output::ErrUnsupportedFormat;
  }
}

}  // namespace traskel::db::dravikctl::outputv1
