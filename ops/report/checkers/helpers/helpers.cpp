/*
 * Turns the collector data in a report into typed values and decides which hosts a check can work
 * on. The readers fetch one collector for one host and return its value or an error. The guards
 * call those readers in order, first for dravikctl and then for the nodes, and turn a negative
 * answer into a result the check can report as it is. The search for the master uses the first
 * guard on every host and gathers what it could not read along the way.
 */
#include "ops/report/checkers/helpers/helpers.h"

#include <fmt/format.h>

#include "base/text/outline/outline.h"
#include "ops/report/collectors/database/sql.h"

namespace traskel::ops::report::checkers::helpers {

using check::Result;
using check::Status;

// Returns a copy of the first entry with this path. An entry that carries a collection error is
// returned as that error, so a success means the file was collected.
base::core::Result<schema::FileInfo> FindFileInList(const std::string& name,
                                                    const std::vector<schema::FileInfo>& files) {
  for (const auto& file : files) {
    if (file.Path != name) continue;
    if (!file.Err.empty()) return base::core::MakeError(file.Err);
    return file;
  }
  return base::core::MakeError(fmt::format("{} not found among files", name));
}

namespace {

struct PathStat {
  std::string Path;
};
struct CtlInfo {
  std::optional<PathStat> Binary;
};

// A missing or null Binary leaves the field unset and is no error, since that is a legitimate
// answer; only a value of the wrong kind is refused.
base::core::Error UnmarshalJSON(const base::core::Json& json, CtlInfo* info) {
  if (!json.is_object()) return base::core::MakeError("dravikctl info is not an object");
  auto binary = json.find("Binary");
  if (binary == json.end() || binary->is_null()) return {};
  if (!binary->is_object()) return base::core::MakeError("dravikctl info: Binary is not an object");
  PathStat stat;
  auto path = binary->find("path");
  if (path != binary->end() && !path->is_null()) {
    if (!path->is_string()) return base::core::MakeError("dravikctl info: Binary.path is not a string");
    stat.Path = path->get<std::string>();
  }
  info->Binary = stat;
  return {};
}

}  // namespace

base::core::Result<bool> IsDravikctlInstalled(schema::ReportReader& report, const std::string& host) {
  auto reader = report.Collector(host, kDravikctlInfoCollectorID);
  if (!reader.ok()) return reader.error();
  CtlInfo info;
  if (base::core::Error err = (*reader)->UnmarshalInto(&info); !err.ok()) return err;
  // Both parts are needed: a Binary object without a path is stored with an empty one and counts
  // as not installed.
  return info.Binary.has_value() && !info.Binary->Path.empty();
}

base::core::Result<schema::NodesOutput> NodesReader(schema::ReportReader& report, const std::string& host) {
  auto reader = report.Collector(host, schema::kNodesCollectorID);
  if (!reader.ok()) return reader.error();
  schema::NodesOutput nodes;
  if (base::core::Error err = (*reader)->UnmarshalInto(&nodes); !err.ok()) return err;
  return nodes;
}

namespace {

// A member holding a text; anything else reads as empty.
std::string Text(const base::core::Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Keeps two levels of failure apart. Malformed data fails the whole host, while an error reported
// by one node is stored in that node's entry and leaves the others readable.
base::core::Result<std::map<std::string, ShowVariablesResult>> ReadShowVariables(schema::ReportReader& report,
                                                                                 const std::string& host) {
  auto reader = report.Collector(host, "showVariables");
  if (!reader.ok()) return reader.error();
  std::map<std::string, ShowVariablesResult> out;
  base::core::Error err = (*reader)->Unmarshal([&](const base::core::Json& json) -> base::core::Error {
    if (!json.is_array()) return base::core::MakeError("showVariables data is not a list");
    for (const auto& result : json) {
      if (!result.is_object()) return base::core::MakeError("showVariables data: a result is not an object");
      ShowVariablesResult node;
      std::string id = Text(result, "DravikID");
      std::string node_err = Text(result, "Err");
      if (!node_err.empty()) {
        // The rows are ignored when the node reported an error. A node with neither an error nor
        // rows ends up with an empty set of variables.
        node.Err = base::core::MakeError(node_err);
      } else if (auto rows = result.find("rows"); rows != result.end() && rows->is_array()) {
        for (const auto& row : *rows) {
          if (!row.is_object()) return base::core::MakeError("showVariables data: a row is not an object");
          // A value that is not a text, null included, is stored as empty, so the variable still
          // counts as present.
          node.Variables[Text(row, "Variable_name")] = Text(row, "Value");
        }
      }
      // If two answers carry the same ID, the later one replaces the earlier.
      out[id] = std::move(node);
    }
    return {};
  });
  if (!err.ok()) return err;
  return out;
}

// Separates three reasons to stop: a Failure when the report can't be read, Unavailable when the
// information was not collected, and SkipHost when it was collected and shows no dravikctl.
Guard CheckDravikctlInstalled(schema::ReportReader& report, const std::string& host) {
  auto failure = [&](const base::core::Error& err) {
    return Guard{false, {Status::Failure, fmt::format("Failed to detect whether dravikctl is installed on host {}: {}",
                                                      host, err.Message())}};
  };
  // Asked before reading, so that an absent collector is told apart from one that is there but
  // broken.
  auto has = report.HasCollector(host, kDravikctlInfoCollectorID);
  if (!has.ok()) return failure(has.error());
  if (!*has) return {false, {Status::Unavailable, fmt::format("dravikctl info is unavailable for host {}", host)}};
  auto installed = IsDravikctlInstalled(report, host);
  if (!installed.ok()) return failure(installed.error());
  if (!*installed) {
    return {false, {Status::SkipHost, fmt::format("Skipping check on host {} because dravikctl is not installed", host)}};
  }
  return {true, {}};
}

// On success the guard also carries the nodes, so the caller need not read them a second time.
Guard CheckDravikctlInstalledAndNodesExist(schema::ReportReader& report, const std::string& host) {
  Guard installed = CheckDravikctlInstalled(report, host);
  if (!installed.Proceed) return installed;
  auto nodes = NodesReader(report, host);
  if (!nodes.ok()) {
    return {false, {Status::Failure, fmt::format("Failed to get information about nodes on host {}: {}", host,
                                                 nodes.error().Message())}};
  }
  if (nodes->empty()) {
    return {false, {Status::SkipHost,
                    fmt::format("Skipping check on host {} because there are no Quarnel DB nodes", host)}};
  }
  return {true, {}, std::move(nodes).value()};
}

// A host that does not pass adds its one result to the list and the walk goes on, so a single bad
// host does not end the check for the rest.
void ForEachGuardedHost(schema::ReportReader& report, std::vector<check::Result>& results,
                        const GuardedHostFn& check) {
  for (const auto& host : report.Hosts()) {
    Guard guard = CheckDravikctlInstalledAndNodesExist(report, host);
    if (!guard.Proceed) {
      results.push_back(std::move(guard.Result));
      continue;
    }
    check(host, guard.Nodes);
  }
}

// Visits all hosts even after a master is found, because a second one has to be noticed. The node
// ID is filled only when there is exactly one master; callers test it for being empty.
std::pair<MasterNodeInfo, std::vector<Result>> GetMaster(schema::ReportReader& report) {
  std::vector<Result> results;
  std::vector<std::string> masters;
  std::string master_host;
  for (const auto& host : report.Hosts()) {
    Guard installed = CheckDravikctlInstalled(report, host);
    if (!installed.Proceed) {
      results.push_back(installed.Result);
      continue;
    }
    auto nodes = NodesReader(report, host);
    if (!nodes.ok()) {
      results.push_back(check::UnavailableForHost(schema::kNodesCollectorID, host, nodes.error()));
      continue;
    }
    // A host with an empty list of nodes adds no result here, unlike in the guard that demands
    // nodes.
    for (const auto& node : *nodes) {
      if (!node.Err.empty()) {
        results.push_back(check::UnavailableForNode(schema::kNodesCollectorID, node.DravikID, node.Err));
      } else if (!node.Props) {
        // Neither a description nor an error: nothing tells what the node is.
        results.push_back(check::UnavailableForNode(schema::kNodesCollectorID, node.DravikID,
                                                    std::string("no description of the node")));
      } else if (node.Props->Role == db::dravik::Role::Master) {
        masters.push_back(node.DravikID);
        master_host = host;
      }
    }
  }
  // The results met on the way are returned along with the skip, as they may explain why no master
  // was seen.
  if (masters.empty()) {
    results.push_back({Status::Skip, "Skipping the check as the report contains no information about the Master Aggregator"});
    return {{}, std::move(results)};
  }
  if (masters.size() == 1) return {{master_host, masters.front()}, std::move(results)};
  results.push_back({Status::Failure, fmt::format("report contains more than one master aggregator: nodes {}",
                                                  fmt::join(masters, ", "))});
  // With several masters the ID is left empty so that callers stop, although the host of the last
  // one seen is still set.
  return {{master_host, ""}, std::move(results)};
}

namespace {

}  // namespace

std::string MaskStatementSecrets(const std::string& statement) {
  return collectors::helpers::MaskSecrets(statement);
}

// Prints a fixed set of columns in a fixed order. A column the row lacks is printed with an empty
// value, and columns outside the list are left out.
std::string PrintProcessListRow(const std::map<std::string, std::string>& row) {
  static const char* const kColumns[] = {"COMMAND", "DB",    "EPOCH",         "HOST", "ID",
                                         "INFO",    "LWPID", "PARTITION_LOCKS_HELD", "PLAN_ID",
                                         "ROW_LOCKS_HELD", "STATE", "TIME", "TRANSACTION_STATE", "USER"};
  std::vector<std::string> lines;
  for (const char* column : kColumns) {
    auto it = row.find(column);
    std::string value = it == row.end() ? "" : it->second;
    // The statement text passes through the masking before it is put into a line. The string_view
    // makes this a comparison of characters; comparing the bare pointers would compare addresses.
    if (std::string_view(column) == "INFO") value = MaskStatementSecrets(value);
    lines.push_back(fmt::format("{}: {}", column, value));
  }
  base::text::outline::Tree wrapper;
  wrapper.Add(base::text::outline::OutlineStrings(lines));
  // The line breaks at the end are cut off below, so the text can be placed inside a longer
  // message.
  std::string text = wrapper.Render();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace traskel::ops::report::checkers::helpers
