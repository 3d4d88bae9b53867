/*
 * Names, compares, folds and prints the outcomes of checks. One table, indexed by the numeric
 * status, supplies both the full name and the short report tag, and merging compares the same
 * numbers, so the order of the enum carries the meaning of "worse". Formatter prints the results
 * and overall status it was given and does not work out the status itself.
 */
#include "ops/report/check/check.h"

#include <fmt/core.h>

#include <array>
#include <map>

#include <nlohmann/json.hpp>

#include "base/io/output/marshal.h"

namespace traskel::ops::report::check {

namespace {

struct Names {
  const char* name;
  const char* tag;
};
// The position is the status value, so entries must stay in the order of the enum: Warning is 6
// and finds "WARN".
constexpr std::array<Names, 9> kNames = {{
    {"Unknown", "????"},
    {"Note", "NOTE"},
    {"Skip", "SKIP"},
    {"SkipHost", "SKIP"},
    {"Success", "PASS"},
    {"Unavailable", "UNAVAILABLE"},
    {"Warning", "WARN"},
    {"Failure", "FAIL"},
    {"Error", "FAIL"},
}};

// Keyed by name because tags repeat: "SKIP" and "FAIL" each stand for two statuses.
const std::map<std::string, Status>& ByName() {
  static const std::map<std::string, Status> table = [] {
    std::map<std::string, Status> t;
    for (size_t i = 0; i < kNames.size(); ++i) t[kNames[i].name] = static_cast<Status>(i);
    return t;
  }();
  return table;
}

// Guards each index into the table: values such as -1 or 9 are refused.
bool InScale(Status s) { return static_cast<int>(s) >= 0 && static_cast<size_t>(s) < kNames.size(); }

}  // namespace

std::string String(Status s) {
  if (!InScale(s)) return fmt::format("Status({})", static_cast<int>(s));
  return kNames[static_cast<size_t>(s)].name;
}

std::string Tag(Status s) { return InScale(s) ? kNames[static_cast<size_t>(s)].tag : "????"; }

Status Merge(Status a, Status b) { return static_cast<int>(a) >= static_cast<int>(b) ? a : b; }

base::core::Json ToJson(Status s) { return String(s); }

base::core::Error UnmarshalJSON(const base::core::Json& json, Status* s) {
  // A value that is not a string leaves the target untouched, unlike an unknown name, which resets
  // it.
  if (!json.is_string()) return base::core::Errorf("Status should be a string, got {}", json.dump());
  auto found = ByName().find(json.get<std::string>());
  if (found == ByName().end()) {
    *s = Status::Unknown;
    return base::core::Errorf("{} does not belong to Status values", json.get<std::string>());
  }
  *s = found->second;
  return {};
}

base::core::Json ToJson(const Result& r) {
  base::core::Json json = base::core::Json::object();
  // Writes the tag, not the name, so Failure and Error look the same here.
  json["Status"] = r.Tag();
  json["Msg"] = r.Msg;
  return json;
}

Result UnavailableForHost(const std::string& resource, const std::string& host, const Extra& extra) {
  return {Status::Unavailable, fmt::format("{} unavailable on host {}: {}", resource, host, extra.text)};
}

Result UnavailableForNode(const std::string& resource, const std::string& node, const Extra& extra) {
  return {Status::Unavailable, fmt::format("{} unavailable on node {}: {}", resource, node, extra.text)};
}

Status OverallStatus(const std::vector<Result>& results) {
  // Starting at Success lifts milder statuses: Note with SkipHost gives Success, SkipHost with
  // Warning gives Warning. An empty list gives Success too.
  Status overall = Status::Success;
  for (const Result& r : results) overall = Merge(overall, r.Status);
  return overall;
}

bool OverallSkip(const std::vector<Result>& results, size_t host_count) {
  size_t skipped = 0;
  for (const Result& r : results) {
    if (r.Status == Status::SkipHost) ++skipped;
  }
  // Results of every host skipped, and nothing worse than a pass: a
  // checker that skipped one host twice and failed another is not skipped.
  return skipped == host_count && OverallStatus(results) == Status::Success;
}

base::core::Result<std::string> Formatter::Format(base::io::output::Format format) const {
  switch (format) {
    case base::io::output::JSONFormat: {
      // Keys in sorted order, as every JSON record of the programs.
      base::core::Json json = base::core::Json::object();
      json["checker"] = Checker;
      if (!Results.empty()) {
        base::core::Json results = base::core::Json::array();
        for (const Result& r : Results) results.push_back(ToJson(r));
        json["results"] = results;
      }
      // The overall status is written by name, such as "Warning", while the results above carry
      // tags, such as "WARN".
      json["status"] = ToJson(OverallStatus);
      return base::io::output::MarshalJSON(json);
    }
    case base::io::output::TextFormat: return FormatPretty();
    default: return base::io::output::ErrUnsupportedFormat;
  }
}

base::core::Result<std::string> Formatter::FormatPretty() const {
  std::string out;
  for (size_t i = 0; i < Results.size(); ++i) {
    if (i > 0) out += "\n";
    out += Results[i].Tag() + " " + Results[i].Msg;
  }
  // Ends the last line as well; without results the text stays empty.
  if (!out.empty() || !Results.empty()) out += "\n";
  return out;
}

}  // namespace traskel::ops::report::check
