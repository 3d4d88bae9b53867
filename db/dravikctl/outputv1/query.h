// The result of `dravikctl query`: column names and rows, every value as text.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/core/json.h"
#include "base/core/result.h"
#include "base/io/output/formatter.h"

namespace traskel::db::dravikctl::outputv1 {

// JSON {"columns": [...], "rows": [{column: value}, ...]}, each member left
// out when empty; a row's members come in byte order of the column names.
// Text is a table (see FormatQueryTable) with values cut at 60 bytes.
struct Query final : base::io::output::Formatter {
  std::vector<std::string> Columns;
  std::vector<std::map<std::string, std::string>> Rows;

  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

// A Query rendered with a chosen cut width in text (0: no limit); JSON as the Query.
struct QueryOutputFormatter final : base::io::output::Formatter {
  Query Result;
  int64_t MaxColumnWidth = 0;

  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

base::core::Json ToJson(const Query& record);
base::core::Error UnmarshalJSON(const base::core::Json& json, Query* record);

// "Query OK\n" without columns, "Empty result set\n" without rows, else a
// table whose header is the column names. With `max_width` above 0, every
// header name and value longer than that many bytes is cut to max_width - 3
// bytes (never inside a character) and "...". Each row starts with empty
// cells: a column the row lacks stays empty, a member that names no column is
// left out; of repeated column names the last one takes the values.
base::core::Result<std::string> FormatQueryTable(const Query& query, int64_t max_width);

}  // namespace traskel::db::dravikctl::outputv1
