// Decoding of query results for the statement library. Results come as the
// node-control `Query` record: rows read by column name, every value text.
// Decoding is lenient: an absent column reads as the empty text (or -1, or
// Unknown); shape errors are raised only where a reader says so.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "db/dravik/node_enums.h"
#include "db/dravikctl/outputv1/query.h"
#include "db/sql/querier.h"

namespace traskel::model::queries {

using Row = std::map<std::string, std::string>;

// Operands written into statement texts. A name goes between backticks with
// every backtick doubled: "`" + EscapeName(db) + "`". A text value goes between
// single quotes with a backslash before every backslash and single quote:
// "'" + EscapeString(value) + "'".
std::string EscapeName(std::string_view name);
std::string EscapeString(std::string_view value);

// The value of `column`; "" when the row lacks it.
std::string GetField(const Row& row, const std::string& column);
// The text as a decimal signed 64-bit integer with an optional sign; -1 for
// anything else (empty, "NULL", blanks, out of range).
int64_t ReadIntOrNegativeOne(std::string_view text);
// The text itself when it reads as such an integer, else "".
std::string ReadIntOrEmptyString(std::string_view text);
// "LEAF" Leaf, "MA" Master, "CA" Aggregator, in any case; else Unknown.
db::dravik::Role ParseRole(std::string_view text);

// The only value of the only row: "expected 1 row in the query result, got
// N", "expected 1 value in the only row of the query result, got N".
base::core::Result<std::string> GetSingleValueFromQueryResult(const db::dravikctl::outputv1::Query& result);
// The statement through the querier, then the single value; the querier's
// error unchanged.
base::core::Result<std::string> GetSingleValueFromQuerier(const db::sql::Querier& querier, const std::string& query);
// A single value as an integer: "" and "NULL" give 0, other texts must read
// as a decimal signed 64-bit integer (the parser's error otherwise).
base::core::Result<int64_t> SingleIntValue(std::string_view value);
// One text per row, each row's only value ("" for a row without values);
// "expected 1 value in each row of the query result, but returned N in row I".
base::core::Result<std::vector<std::string>> StringSliceFromResult(const db::dravikctl::outputv1::Query& result);
// Each row's value of `column`; "expected column C not found in the row I".
base::core::Result<std::vector<std::string>> SingleColumnFromResult(const db::dravikctl::outputv1::Query& result,
                                                                    const std::string& column);
// The first row's value of `column` ("" when absent); a result without rows
// fails with "Unexpected number of rows 0".
base::core::Result<std::string> SingleNamedValueFromResult(const db::dravikctl::outputv1::Query& result,
                                                           const std::string& column);

// A column that only newer servers return (the first version with it is
// named for the reader, not tested): its value or "".
std::string GetRecentField(const Row& row, const std::string& name, std::string_view minVersionStr);
// A column renamed in `versionRenamedStr`: `name` when the row's
// "@@dravik_version" is at least that version, else `oldName` (an absent or
// unreadable version counts as 0.0.0).
std::string GetRenamedField(const Row& row, const std::string& name, const std::string& oldName,
                            std::string_view versionRenamedStr);

}  // namespace traskel::model::queries
