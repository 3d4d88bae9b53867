// The INI hosts file of setup-cluster --hosts-file.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "ops/cluster_config/cluster_config.h"

namespace traskel::ops::cluster_config {

namespace {

// Holds no '\n', because LogicalLines has already split the text on it.
constexpr std::string_view kBlanks = " \t\r\f\v";

// The result is a view into the caller's text and lasts no longer than that text does.
std::string_view TrimLeft(std::string_view s) {
  size_t i = s.find_first_not_of(kBlanks);
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  size_t j = s.find_last_not_of(kBlanks);
  return j == std::string_view::npos ? std::string_view() : s.substr(0, j + 1);
}

// The file's lines, a line ending in a backslash joined with the next.
std::vector<std::string> LogicalLines(std::string_view data) {
  std::vector<std::string> out;
  // The joined text so far without its backslash; it counts only while `continuing` is true.
  std::string acc;
  bool continuing = false;
  size_t start = 0;
  while (true) {
    size_t end = data.find('\n', start);
    bool last = end == std::string_view::npos;
    std::string_view line = data.substr(start, last ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string piece = continuing ? acc + std::string(line) : std::string(line);
    // Blanks after the backslash do not stop the joining, but blanks at the start of the next line
    // are kept: `leaf1\` followed by `  -cont` gives `leaf1  -cont`.
    size_t keep = piece.find_last_not_of(kBlanks);
    if (keep != std::string::npos && piece[keep] == '\\') {
      acc = piece.substr(0, keep);
      continuing = true;
    } else {
      out.push_back(std::move(piece));
      acc.clear();
      continuing = false;
    }
    if (last) break;
    start = end + 1;
  }
  // A backslash on the last line has nothing to join with; the text before it is still kept.
  if (continuing) out.push_back(acc);
  return out;
}

// Cuts the comment first, then everything from '=', then outer blanks, then one pair of matching
// quotes. `=x` comes out empty, and the caller skips it.
std::string EntryText(std::string_view line) {
  size_t comment = line.find_first_of("#;");
  if (comment != std::string_view::npos) line = line.substr(0, comment);
  size_t eq = line.find('=');
  if (eq != std::string_view::npos) line = line.substr(0, eq);
  line = Trim(line);
  // Without the length check a lone quote would match itself and vanish.
  if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') &&
      line.back() == line.front()) {
    line = line.substr(1, line.size() - 2);
  }
  return std::string(line);
}

}  // namespace

// Reads every line before judging the sections, then returns the first rule broken: master,
// misspelled names, then leaves.
base::core::Result<HostsFileEntries> ParseHostsFile(std::string_view data) {
  std::map<std::string, std::vector<std::string>> sections;
  // Filters repeats within one section while the vectors keep file order; the same host may stand
  // in two sections.
  std::map<std::string, std::set<std::string>> seen;
  std::optional<std::string> current;
  for (const std::string& raw : LogicalLines(data)) {
    std::string_view line = TrimLeft(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // The last ']' closes the header and text after it is ignored. As the line starts with '[',
      // `close` is at least 1 and the length below cannot wrap.
      size_t close = line.rfind(']');
      if (close == std::string_view::npos) {
        return base::core::Errorf("unclosed section: {}", line);
      }
      current = std::string(line.substr(1, close - 1));
      // Creates the section even if no host follows, so an empty section can be told from a
      // missing one.
      sections[*current];
      continue;
    }
    if (!current) continue;
    std::string entry = EntryText(line);
    if (entry.empty()) continue;
    if (seen[*current].insert(entry).second) sections[*current].push_back(entry);
  }
  auto master = sections.find("master");
  if (master == sections.end()) return base::core::MakeError("Missing section [master] in hosts file");
  if (master->second.size() != 1) {
    return base::core::MakeError("Hosts file '[master]' section should have exactly one host");
  }
  if (sections.count("aggs") || sections.count("agg")) {
    return base::core::MakeError("Use '[aggregators]' to specify aggregator hosts");
  }
  if (sections.count("leaf")) return base::core::MakeError("Use '[leaves]' to specify leaf hosts");
  auto leaves = sections.find("leaves");
  if (leaves == sections.end()) return base::core::MakeError("Missing section [leaves] in hosts file");
  if (leaves->second.empty()) {
    return base::core::MakeError("Hosts file '[leaves]' section should have at least one host");
  }
  HostsFileEntries out;
  out.Master = master->second;
  out.Leaves = leaves->second;
  if (auto aggs = sections.find("aggregators"); aggs != sections.end()) out.Aggregators = aggs->second;
  return out;
}

}  // namespace traskel::ops::cluster_config
