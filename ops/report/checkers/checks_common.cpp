/*
 * Walks the hosts and nodes of a report and hands each readable answer to a callback, turning read
 * errors into Unavailable results. One walk serves SHOW VARIABLES, the other the statement of any
 * one collector, with or without the host guard. Both append to the caller's results, so errors
 * stand in walk order among whatever the callback adds.
 */
#include "ops/report/checkers/checks_common.h"

#include "ops/report/checkers/helpers/helpers.h"

namespace traskel::ops::report::checkers::internal {

void ForEachNodeVariables(schema::ReportReader& report, Results& results, const NodeVariablesFn& judge) {
  helpers::ForEachGuardedHost(report, results, [&](const std::string& host, const schema::NodesOutput&) {
    auto variables = helpers::ReadShowVariables(report, host);
    if (!variables.ok()) {
      results.push_back(check::UnavailableForHost("showVariables", host, variables.error()));
      // Leaves only the lambda, so the walk goes on with the next host.
      return;
    }
    for (const auto& [id, node] : *variables) {
      std::string entry = report.NodeInfo(id);
      if (node.Err) {
        results.push_back(check::UnavailableForNode("showVariables", entry, node.Err));
        continue;
      }
      judge(id, entry, node.Variables);
    }
  });
}

void ForEachNodeAnswer(schema::ReportReader& report, Results& results, const std::string& id, AnswerWalk walk,
                       const NodeAnswerFn& judge) {
  auto walk_host = [&](const std::string& host, const schema::NodesOutput&) {
    auto read = collectors::database::MakeQueryResultsReader(id)(report, host);
    if (read.Err) {
      results.push_back(check::UnavailableForHost(id, host, read.Err));
      return;
    }
    for (const auto& node : read.Results) {
      std::string entry = report.NodeInfo(node.DravikID);
      if (!node.Err.empty()) {
        results.push_back(check::UnavailableForNode(id, walk.NodeEntry ? entry : node.DravikID, node.Err));
        continue;
      }
      judge(node, entry);
    }
  };
  if (walk.Guarded) {
    helpers::ForEachGuardedHost(report, results, walk_host);
    return;
  }
  // walk_host does not read its second argument, so the unguarded walk can pass an empty one.
  for (const auto& host : report.Hosts()) walk_host(host, {});
}

}  // namespace traskel::ops::report::checkers::internal
