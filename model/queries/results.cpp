/*
 * Turns rows of text into typed values for the query functions, and escapes operands on their way
 * into statements. Field readers look a column up in one row and fall back to a default, so a
 * server that lacks a column does not fail a listing. Whole-result readers check the shape first
 * and return an error the caller must test before using the value. Nothing here keeps state
 * between calls.
 */
#include "model/queries/results.h"

#include <cctype>

#include "base/core/textcompat.h"
#include "base/text/semver.h"
#include "db/dravik/server_version.h"

namespace traskel::model::queries {

// For example, a`b becomes a``b, so the server reads the pair as one literal backtick instead of
// the end of the name.
std::string EscapeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out;
}

// For example, it's becomes it\'s. Backslashes need the same treatment: a value ending in a single
// backslash would otherwise escape the closing quote the caller adds.
std::string EscapeString(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

// Uses find because the row is const and must not gain an entry. A column that is present but
// empty gives the same result as an absent one.
std::string GetField(const Row& row, const std::string& column) {
  auto it = row.find(column);
  return it == row.end() ? std::string() : it->second;
}

// A genuine -1 cannot be told from unreadable text, so use this where -1 is no valid value.
int64_t ReadIntOrNegativeOne(std::string_view text) {
  auto n = base::core::ParseInt(text);
  return n.ok() ? *n : -1;
}

// Parses just to validate and returns the original spelling, so "+7" stays "+7" and is not
// normalised to "7".
std::string ReadIntOrEmptyString(std::string_view text) {
  return base::core::ParseInt(text).ok() ? std::string(text) : std::string();
}

db::dravik::Role ParseRole(std::string_view text) {
  std::string upper(text);
  // The cast to unsigned char is needed because toupper has undefined behaviour for negative
  // values other than EOF, which a plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "LEAF") return db::dravik::Role::Leaf;
  if (upper == "MA") return db::dravik::Role::Master;
  if (upper == "CA") return db::dravik::Role::Aggregator;
  return db::dravik::Role::Unknown;
}

base::core::Result<std::string> GetSingleValueFromQueryResult(const db::dravikctl::outputv1::Query& result) {
  if (result.Rows.size() != 1) {
    return base::core::Errorf("expected 1 row in the query result, got {}", result.Rows.size());
  }
  const Row& row = result.Rows.front();
  if (row.size() != 1) {
    return base::core::Errorf("expected 1 value in the only row of the query result, got {}", row.size());
  }
  // The column's name is ignored, so callers need not know how the server labels an expression.
  return row.begin()->second;
}

base::core::Result<std::string> GetSingleValueFromQuerier(const db::sql::Querier& querier, const std::string& query) {
  auto result = querier.ExecuteOne(query);
  if (!result.ok()) return result.error();
  return GetSingleValueFromQueryResult(*result);
}

base::core::Result<int64_t> SingleIntValue(std::string_view value) {
  // The match is exact: "null" in lower case goes on to the parser and fails there.
  if (value.empty() || value == "NULL") return int64_t{0};
  return base::core::ParseInt(value);
}

base::core::Result<std::vector<std::string>> StringSliceFromResult(const db::dravikctl::outputv1::Query& result) {
  std::vector<std::string> out;
  out.reserve(result.Rows.size());
  for (size_t i = 0; i < result.Rows.size(); ++i) {
    const Row& row = result.Rows[i];
    // Rows without values pass this check and add "", which keeps the output's indexes equal to
    // the row indexes.
    if (row.size() > 1) {
      return base::core::Errorf("expected 1 value in each row of the query result, but returned {} in row {}",
                                row.size(), i);
    }
    out.push_back(row.empty() ? std::string() : row.begin()->second);
  }
  return out;
}

base::core::Result<std::vector<std::string>> SingleColumnFromResult(const db::dravikctl::outputv1::Query& result,
                                                                    const std::string& column) {
  std::vector<std::string> out;
  out.reserve(result.Rows.size());
  for (size_t i = 0; i < result.Rows.size(); ++i) {
    auto it = result.Rows[i].find(column);
    // The row number in the message counts from 0.
    if (it == result.Rows[i].end()) return base::core::Errorf("expected column {} not found in the row {}", column, i);
    out.push_back(it->second);
  }
  return out;
}

base::core::Result<std::string> SingleNamedValueFromResult(const db::dravikctl::outputv1::Query& result,
                                                           const std::string& column) {
  if (result.Rows.empty()) return base::core::Errorf("Unexpected number of rows {}", result.Rows.size());
  return GetField(result.Rows.front(), column);
}

std::string GetRecentField(const Row& row, const std::string& name, std::string_view minVersionStr) {
  return GetField(row, name);
}

// The version comes from the row itself, so the statement has to select @@dravik_version next to
// the renamed column, or the old name is read.
std::string GetRenamedField(const Row& row, const std::string& name, const std::string& oldName,
                            std::string_view versionRenamedStr) {
  base::text::SemVer renamed = base::text::ParseSemVer(versionRenamedStr).value_or(base::text::SemVer{});
  base::text::SemVer version =
      base::text::ParseSemVer(GetField(row, "@@dravik_version")).value_or(base::text::SemVer{});
  // The renaming version itself counts as new. With 6.7.0 as the limit, 7.1.2 reads the new name
  // and 6.6.9 the old one.
  return GetField(row, base::text::CompareSemVer(version, renamed) >= 0 ? name : oldName);
}

}  // namespace traskel::model::queries
