/*
 * Walks the hosts of a report and the nodes on them, so that a check supplies only its judgement
 * of one node. A host or node that can't be read becomes an unavailable result, and the walk moves
 * on to the next. `judge` therefore sees readable nodes alone.
 */
#include "report/checkers/checks_common.h"

#include "report/checkers/helpers/helpers.h"

namespace report::checkers::internal {

void ForEachNodeVariables(schema::ReportReader& report, Results& results, const NodeVariablesFn& judge) {
  for (const auto& host : report.Hosts()) {
    auto guard = helpers::CheckDravikctlInstalledAndNodesExist(report, host);
    if (!guard.Proceed) {
      results.push_back(guard.Result);
      continue;
    }
    auto variables = helpers::ReadShowVariables(report, host);
    if (!variables.ok()) {
      results.push_back(check::UnavailableForHost("showVariables", host, variables.error()));
      continue;
    }
    for (const auto& [id, node] : *variables) {
      std::string entry = report.NodeInfo(id);
      if (node.Err) {
        results.push_back(check::UnavailableForNode("showVariables", entry, node.Err));
        continue;
      }
      // `judge` isn't handed `results`, so a check that adds findings has to capture the vector
      // itself.
      judge(id, entry, node.Variables);
    }
  }
}

void ForEachNodeAnswer(schema::ReportReader& report, Results& results, const std::string& id, AnswerWalk walk,
                       const NodeAnswerFn& judge) {
  for (const auto& host : report.Hosts()) {
    // Without the guard, a host goes straight to the read, and `read.Err` reports what is missing.
    if (walk.Guarded) {
      auto guard = helpers::CheckDravikctlInstalledAndNodesExist(report, host);
      if (!guard.Proceed) {
        results.push_back(guard.Result);
        continue;
      }
    }
    auto read = collectors::helpers::MakeQueryResultsReader(id)(report, host);
    if (read.Err) {
      results.push_back(check::UnavailableForHost(id, host, read.Err));
      continue;
    }
    for (const auto& node : read.Results) {
      std::string entry = report.NodeInfo(node.DravikID);
      if (!node.Err.empty()) {
        // `NodeEntry` changes the name in this result alone; `judge` gets the full entry either
        // way.
        results.push_back(check::UnavailableForNode(id, walk.NodeEntry ? entry : node.DravikID, node.Err));
        continue;
      }
      judge(node, entry);
    }
  }
}

}  // namespace report::checkers::internal
