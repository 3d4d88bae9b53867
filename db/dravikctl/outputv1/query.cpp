#include "db/dravikctl/outputv1/query.h"

#include <nlohmann/json.hpp>

#include <unordered_map>

#include "base/io/output/marshal.h"
#include "base/io/output/table.h"
#include "db/dravik/json_decode.h"

namespace dravikctl::outputv1 {

namespace jd = dravik::json;

namespace {

constexpr int64_t kQueryWidth = 60;

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string Cut(const std::string& text, int64_t max_width) {
  if (max_width <= 0 || static_cast<int64_t>(text.size()) <= max_width) return text;
  size_t keep = max_width > 3 ? static_cast<size_t>(max_width - 3) : 0;
  while (keep > 0 && IsContinuationByte(text[keep])) --keep;
  return text.substr(0, keep) + "...";
}

util::Error ReadRows(const util::Json& v, std::vector<std::map<std::string, std::string>>* rows) {
  rows->clear();
  if (v.is_null()) return {};
  const jd::Where where{"Query", "rows"};
  if (!v.is_array()) return jd::TypeError(v, where, "[]map[string]string");
  for (const util::Json& element : v) {
    std::map<std::string, std::string> row;
    if (util::Error err = jd::Read(element, &row, where)) return err;
    rows->push_back(std::move(row));
  }
  return {};
}

}  // namespace

util::Json ToJson(const Query& q) {
  util::Json j = util::Json::object();
  if (!q.Columns.empty()) j["columns"] = q.Columns;
  if (!q.Rows.empty()) {
    util::Json rows = util::Json::array();
    for (const auto& row : q.Rows) rows.push_back(util::Json(row));
    j["rows"] = std::move(rows);
  }
  return j;
}

util::Error UnmarshalJSON(const util::Json& json, Query* q) {
  static constexpr std::string_view kKeys[] = {"columns", "rows"};
  return jd::ForEachMember(json, "Query", kKeys, [q](size_t i, const util::Json& v) {
    return i == 0 ? jd::Read(v, &q->Columns, {"Query", "columns"}) : ReadRows(v, &q->Rows);
  });
}

util::Result<std::string> FormatQueryTable(const Query& q, int64_t max_width) {
  if (q.Columns.empty()) return std::string("Query OK\n");
  if (q.Rows.empty()) return std::string("Empty result set\n");

  std::vector<std::string> header;
  std::unordered_map<std::string, size_t> position;
  for (size_t i = 0; i < q.Columns.size(); ++i) {
    header.push_back(Cut(q.Columns[i], max_width));
    position[q.Columns[i]] = i;
  }
  output::TableFormatter table = output::NewTableFormatter();
  table.SetHeader(std::move(header));
  for (const auto& row : q.Rows) {
    std::vector<std::string> cells(q.Columns.size());
    for (const auto& [column, value] : row) {
      auto it = position.find(column);
      if (it != position.end()) cells[it->second] = Cut(value, max_width);
    }
    table.Append(std::move(cells));
  }
  return table.Format(output::TextFormat);
}

util::Result<std::string> Query::Format(output::Format format) const {
  switch (format) {
    case output::JSONFormat: return output::MarshalJSON(ToJson(*this));
    case output::TextFormat: return FormatQueryTable(*this, kQueryWidth);
    default: return output::ErrUnsupportedFormat;
  }
}

util::Result<std::string> QueryOutputFormatter::Format(output::Format format) const {
  switch (format) {
    case output::JSONFormat: return output::MarshalJSON(ToJson(Result));
    case output::TextFormat: return FormatQueryTable(Result, MaxColumnWidth);
    default: return output::ErrUnsupportedFormat;
  }
}

}  // namespace dravikctl::outputv1
