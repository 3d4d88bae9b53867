/*
 * Turns a tab-separated resource into a table of accepted variable values per release line, and
 * judges a node's variables against it. ReleaseKey maps the node's reported version to a key,
 * RowsOf gives that key's rows, and CompareVariable checks one variable against the values of its
 * row. The parsed table is a function-local static, built on first use and read through const
 * references afterwards, so no setup call is needed. RequiredSettings stands apart from the table
 * and does not depend on the release.
 */
#include "ops/report/checkers/default_variables.h"

#include <cctype>
#include <cmath>
#include <string_view>

#include "base/core/invariant.h"
#include "base/core/textcompat.h"
#include "base/resources_packer/resources_packer.h"
#include "base/text/semver.h"
#include "db/dravik/server_version.h"

namespace traskel::ops::report::checkers {

namespace {

constexpr const char* kExpectedVariablesFile = "default_variables.tsv";

// The result has at least one piece, even for empty text, and a trailing separator yields a final
// empty piece: "a\t" gives "a" and "". The pieces are views into `text`, so they must not outlive
// its buffer.
std::vector<std::string_view> SplitOn(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

base::core::Result<ExpectedVariables> ParseExpectedVariables(std::string_view text) {
  ExpectedVariables table;
  int number = 0;
  for (std::string_view line : SplitOn(text, '\n')) {
    // Counted before comments and empty lines are skipped, so the number in an error is the line's
    // position in the file.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> fields = SplitOn(line, '\t');
    if (fields.size() < 3 || fields[0].empty()) {
      return base::core::Errorf("line {}: want a variable, its release lines and its values, separated by tabs",
                                number);
    }
    // Copies the views into strings, because the returned table outlives the text. Everything from
    // the third field on is a value, so a trailing tab counts as an empty value and is refused
    // below.
    std::vector<std::string> values(fields.begin() + 2, fields.end());
    for (const std::string& value : values) {
      if (value.empty()) return base::core::Errorf("line {}: an empty value of {}", number, fields[0]);
    }
    bool any = false;
    for (std::string_view key : SplitOn(fields[1], ' ')) {
      if (key.empty()) continue;
      any = true;
      // Indexing creates the release line on its first row. emplace leaves an existing row alone
      // and reports added as false, which is how a repeated variable is caught. `values` is passed
      // as an lvalue, so each key gets its own copy.
      auto [row, added] = table[std::string(key)].emplace(fields[0], values);
      if (!added) return base::core::Errorf("line {}: {} is given twice for release line {}", number, fields[0], key);
    }
    if (!any) return base::core::Errorf("line {}: no release line for {}", number, fields[0]);
  }
  return table;
}

const ExpectedVariables& ExpectedVariablesByRelease() {
  static const ExpectedVariables table = [] {
    base::core::Result<std::string> text =
        base::resources_packer::ReadFile(kExpectedVariablesFile, base::resources_packer::Resources());
    // The arguments are evaluated before the call, even when the condition holds, so the
    // conditional keeps error() from being asked of a successful result.
    base::core::Invariant(text.ok(), "{}", text.ok() ? "" : text.error().Message());
    base::core::Result<ExpectedVariables> parsed = ParseExpectedVariables(*text);
    base::core::Invariant(parsed.ok(), "{}: {}", kExpectedVariablesFile, parsed.ok() ? "" : parsed.error().Message());
    return std::move(parsed).value();
  }();
  return table;
}

const base::text::SemVer& MinVersion() {
  static const base::text::SemVer version{7, 0, 0};
  return version;
}

const std::map<std::string, std::vector<std::string>>& RowsOf(const std::string& key) {
  // The function returns a reference, so the empty answer needs an object that lives on after the
  // call.
  static const std::map<std::string, std::vector<std::string>> none;
  auto rows = ExpectedVariablesByRelease().find(key);
  return rows == ExpectedVariablesByRelease().end() ? none : rows->second;
}

std::string ReleaseKey(const std::map<std::string, std::string>& variables) {
  auto text = variables.find("dravik_version");
  if (text == variables.end()) return "7.5";
  auto version = base::text::ParseSemVer(text->second);
  if (!version.ok()) return "7.5";
  if (base::text::CompareSemVer(*version, MinVersion()) < 0) return "7.0";
  // The key is not checked against the table: 7.2.5 gives "7.2", for which RowsOf returns the
  // empty map.
  return std::to_string(version->major) + "." + std::to_string(version->minor);
}

namespace {

bool EqualFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative arguments, which a plain char above 127 can be, hence the
    // casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

VariableOutcome CompareVariable(const std::string& name, const std::vector<std::string>& accepted,
                                const std::map<std::string, std::string>& variables) {
  auto value = variables.find(name);
  if (value == variables.end()) return VariableOutcome::kMissing;
  // A value that is not a number is no error here: the loop then compares by text alone. With a
  // candidate of 0.5, 0.5000001 is 0.0000001 away and counts as default, while 0.500002 is
  // 0.000002 away and does not.
  auto number = base::core::ParseFloat(value->second);
  for (const auto& candidate : accepted) {
    if (EqualFold(value->second, candidate)) return VariableOutcome::kDefault;
    if (!number.ok()) continue;
    auto other = base::core::ParseFloat(candidate);
    if (other.ok() && std::fabs(*number - *other) < 0.000001) return VariableOutcome::kDefault;
  }
  return VariableOutcome::kDiffers;
}

// The settings the cluster's failure detection and DDL rely on, held to
// these exact texts whatever the release.
const std::vector<std::pair<std::string, std::string>>& RequiredSettings() {
  static const std::vector<std::pair<std::string, std::string>> settings = {
      {"default_distributed_ddl_timeout", "180000"},
      {"internal_keepalive_count", "5"},
      {"internal_keepalive_timeout", "90"},
      {"internal_set_keepalive_on_connections", "ON"},
      {"distributed_heartbeat_timeout", "10"},
      {"heartbeat_period_ms", "150"},
      {"heartbeats_failed_before_node_failure", "200"},
      {"heartbeats_failed_before_reconnect", "67"},
  };
  return settings;
}

}  // namespace traskel::ops::report::checkers
