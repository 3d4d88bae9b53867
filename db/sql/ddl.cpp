/*
 * Turns an SQL script into a list of statements in one pass over its lines. PrepareDDL gathers
 * trimmed lines until one ends with the current delimiter, then joins them and cuts the delimiter
 * off. ProcessDDL reads the script from a box, splits it that way and fills in placeholders
 * afterwards, so the splitter sees the raw placeholder text.
 */
#include "db/sql/ddl.h"
#include "base/text/text_format.h"

#include <algorithm>
#include <cctype>

namespace traskel::db::sql {
namespace {

bool StartsWithDelimiterWord(std::string_view line) {
  static constexpr std::string_view kWord = "DELIMITER";
  if (line.size() < kWord.size()) return false;
  for (size_t i = 0; i < kWord.size(); ++i) {
    // The cast matters because toupper is undefined for negative char values, which bytes above
    // 127 can be.
    if (std::toupper(static_cast<unsigned char>(line[i])) != kWord[i]) return false;
  }
  return true;
}

// The first non-empty word after the DELIMITER word, split at single blanks.
std::string_view DelimiterOf(std::string_view line) {
  // In "DELIMITER  //" the piece between the blanks at 9 and 10 is empty, so the search goes on
  // and returns "//".
  size_t pos = line.find(' ');
  while (pos != std::string_view::npos) {
    size_t next = line.find(' ', pos + 1);
    std::string_view piece = line.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    if (!piece.empty()) return piece;
    pos = next;
  }
  return {};
}

}  // namespace

base::core::Result<std::vector<std::string>> ProcessDDL(const std::string& fileName,
                                                        const base::resources_packer::Box& box,
                                                        const std::map<std::string, std::string>& placeholders) {
  auto text = base::resources_packer::ReadFile(fileName, box);
  if (!text.ok()) return text.error();
  std::vector<std::string> statements = PrepareDDL(*text);
  for (std::string& statement : statements)
    statement = base::resources_packer::ReplacePlaceholders(statement, placeholders);
  return statements;
}

std::vector<std::string> PrepareDDL(std::string_view text) {
  std::vector<std::string> statements;
  std::string delimiter = ";";
  std::vector<std::string_view> pending;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = base::text::TrimSpace(text.substr(start, end - start));
    start = end + 1;

    if (line.starts_with("--")) continue;
    // The comment goes before the delimiter test, so that "SELECT 1; -- x" still ends its
    // statement.
    if (size_t comment = line.find("--"); comment != std::string_view::npos) {
      line = base::text::TrimSpace(line.substr(0, comment));
    }
    if (pending.empty() && StartsWithDelimiterWord(line)) {
      if (std::string_view d = DelimiterOf(line); !d.empty()) delimiter = std::string(d);
      continue;
    }
    if (!line.empty()) pending.push_back(line);
    // Just the end of the line counts: "SELECT 1; SELECT 2;" stays one statement.
    if (!pending.empty() && pending.back().ends_with(delimiter)) {
      std::string statement;
      for (size_t i = 0; i < pending.size(); ++i) {
        if (i > 0) statement += ' ';
        statement += pending[i];
      }
      // The delimiter acts as a set of characters here, so with "//" the text "SELECT 8///" loses
      // all three slashes.
      size_t keep = statement.find_last_not_of(delimiter);
      statement.erase(keep == std::string::npos ? 0 : keep + 1);
      statements.emplace_back(base::text::TrimSpace(statement));
      pending.clear();
    }
  }
  return statements;
}

}  // namespace traskel::db::sql
