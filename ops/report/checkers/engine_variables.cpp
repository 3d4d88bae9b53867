/*
 * Reads engine variables and configuration files out of a report for checks that need them by
 * node. The lookup for the master takes the host and node ID found beforehand and returns either
 * the variables or a ready result that explains their absence. The configuration reader joins two
 * parts of one collector, its data and its files.
 */
#include "ops/report/checkers/engine_variables.h"

#include <fmt/format.h>

namespace traskel::ops::report::checkers {

// Callers must test Found first: Variables is filled only when it is true, and Result only when it
// is false.
MasterVariables ShowMasterAggVariables(schema::ReportReader& report, const helpers::MasterNodeInfo& master) {
  MasterVariables out;
  auto variables = helpers::ReadShowVariables(report, master.Host);
  if (!variables.ok()) {
    out.Result = check::UnavailableForHost("showVariables", master.Host, variables.error());
    return out;
  }
  auto node = variables->find(master.NodeID);
  if (node == variables->end()) {
    out.Result = check::UnavailableForNode(
        "showVariables", master.NodeID,
        fmt::format("Could not find `SHOW VARIABLES` output for Master Aggregator node {}", master.NodeID));
    return out;
  }
  // A node that answered with an error is present in the map but has no variables, so presence
  // alone is not enough.
  if (!node->second.Err.ok()) {
    out.Result = check::UnavailableForNode("showVariables", master.NodeID, node->second.Err);
    return out;
  }
  out.Variables = node->second;
  out.Found = true;
  return out;
}

base::core::Result<std::map<std::string, schema::FileInfo>> DravikNumaConfigReader(schema::ReportReader& report,
                                                                                   const std::string& host) {
  auto reader = report.Collector(host, "dravikNumaConfig");
  if (!reader.ok()) return reader.error();
  // Maps a file path to the node ID that owns it, as given by the collector's data.
  std::map<std::string, std::string> owners;
  base::core::Error err = (*reader)->Unmarshal([&](const base::core::Json& json) -> base::core::Error {
    // Null data counts as no owners and is not an error.
    if (json.is_null()) return {};
    if (!json.is_object()) return base::core::MakeError("dravikNumaConfig data is not an object");
    for (const auto& [entry, id] : json.items()) {
      if (!id.is_string()) return base::core::MakeError("dravikNumaConfig data: a node ID is not a string");
      owners[entry] = id.get<std::string>();
    }
    return {};
  });
  if (!err.ok()) return err;
  auto files = (*reader)->Files();
  if (!files.ok()) return files.error();
  std::map<std::string, schema::FileInfo> out;
  for (auto& file : *files) {
    auto owner = owners.find(file.Path);
    // A file whose path has no owner is kept under the empty node ID.
    out[owner == owners.end() ? "" : owner->second] = std::move(file);
  }
  return out;
}

}  // namespace traskel::ops::report::checkers
