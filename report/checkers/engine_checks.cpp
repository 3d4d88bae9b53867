// The checks of single engine variables: how the cluster heals after a
// failure (attach delay, auto attach, failure detection) and how it runs
// queries (interpreter mode).
#include <map>

#include "report/checkers/catalogue.h"
#include "report/checkers/checks_common.h"
#include "report/checkers/cluster_checks.h"
#include "report/checkers/helpers/helpers.h"
#include "report/collectors/database/database.h"
#include "util/core/textcompat.h"

namespace report::checkers {

using namespace internal;

namespace {

// The master's sync variables, or the single result that ends the check.
bool MasterSyncVariables(schema::ReportReader& report, std::map<std::string, std::string>* vars, Results* results) {
  // An empty NodeID means no master could be named. `found` then already holds the results that
  // say why, and they become the whole outcome of the check.
  auto [master, found] = helpers::GetMaster(report);
  if (master.NodeID.empty()) {
    *results = std::move(found);
    return false;
  }
  // The read covers a host and is keyed by node ID, so it can fail at three depths: the host's
  // data, the master's entry in it, and the error stored in that entry. Each one replaces *results
  // with a single Unavailable result and leaves *vars untouched, so callers may use *vars only
  // after true.
  auto sync = collectors::database::ReadSyncVariables(report, master.Host);
  if (!sync.ok()) {
    *results = {check::UnavailableForHost("syncVariables", master.Host, sync.error())};
    return false;
  }
  auto entry = sync->find(master.NodeID);
  // With no entry there is no error to quote, so the literal "<nil>" fills the reason.
  if (entry == sync->end()) {
    *results = {check::UnavailableForNode("syncVariables", master.NodeID, "<nil>")};
    return false;
  }
  if (entry->second.Err) {
    *results = {check::UnavailableForNode("syncVariables", master.NodeID, entry->second.Err)};
    return false;
  }
  *vars = entry->second.Variables;
  return true;
}

// A missing variable reads as an empty string, the same as one set to nothing. Both callers rely
// on this: the delay check then fails to parse "", and the auto attach check warns because "" is
// not "ON".
std::string Value(const std::map<std::string, std::string>& vars, const std::string& name) {
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

// The variables of every node that passes the guard, given to `judge` with
// the node entry.
void NodeVariables(schema::ReportReader& report, Results& results,
                   const std::function<void(const std::string&, const std::map<std::string, std::string>&)>& judge) {
  // A host that fails the guard or cannot be read adds its own result and the loop moves on, so
  // one bad host does not hide findings on the others.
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
      // A node's error is reported here and `judge` is skipped, so the callbacks never have to
      // tell a failed query from a variable that is absent.
      if (node.Err) {
        results.push_back(check::UnavailableForNode("showVariables", entry, node.Err));
        continue;
      }
      judge(entry, node.Variables);
    }
  }
}

}  // namespace

Results attachRebalanceDelayCheck(schema::ReportReader& report) {
  Results results;
  std::map<std::string, std::string> vars;
  if (!MasterSyncVariables(report, &vars, &results)) return results;
  auto delay = util::ParseUint(Value(vars, "attach_rebalance_delay_seconds"));
  // Text that is not a number, including the "" of a missing variable, ends as a Failure that
  // carries the parser's message, not as Unavailable.
  if (!delay.ok()) {
    return {Failuref("could not parse attach_rebalance_delay_seconds variable value: {}", delay.error().Message())};
  }
  // The default of 120 seconds is silent: an empty result list means there is nothing to report.
  if (*delay == 120) return {};
  // Exactly one day (24 * 3600 = 86400) gets its own text with the command that restores the
  // default. Other values, such as 600, fall through to the general warning below.
  if (*delay == 86400) {
    return {Warningf("attach_rebalance_delay_seconds sync variable is set to {}. This may impact how quickly a leaf will "
                     "heal after a failover.\nIf you did not explicitly set this value, it is recommended that you set "
                     "attach_rebalance_delay_seconds to its default value by running\n'SET GLOBAL "
                     "attach_rebalance_delay_seconds = {};' on the Master Aggregator node.",
                     *delay, 120)};
  }
  return {Warningf("attach_rebalance_delay_seconds sync variable is set to {}. Default value of this variable is {}.\n"
                   "Setting this variable to a large value may impact how quickly a leaf will heal after a failover.",
                   *delay, 120)};
}

Results autoAttachCheck(schema::ReportReader& report) {
  Results results;
  std::map<std::string, std::string> vars;
  if (!MasterSyncVariables(report, &vars, &results)) return results;
  std::string value = Value(vars, "auto_attach");
  // The match is exact and case-sensitive, so "on" warns just as "OFF" does.
  if (value == "ON") return {};
  return {Warningf("The auto_attach sync variable value is set to \"{}\" and is preventing the nodes from reattaching "
                   "after restart.\nIf you did not explicitly set this value, set auto_attach to the default value by "
                   "running\n'plenk-admin update-config --key auto_attach --value \"{}\"'",
                   value, "ON")};
}

Results failureDetectionOnCheck(schema::ReportReader& report) {
  Results results;
  // The lambda appends to the same vector that NodeVariables fills, so findings and unavailable
  // hosts or nodes stay in the order they were visited.
  NodeVariables(report, results, [&](const std::string& node, const std::map<std::string, std::string>& vars) {
    for (const auto& [name, recommended] : failureDetectionRecommendedSettings()) {
      auto it = vars.find(name);
      // An absent variable is Unavailable, since its state is unknown, while a present one with a
      // different value is a Failure. Values are compared as plain text, so "on" does not satisfy
      // "ON".
      if (it == vars.end()) {
        results.push_back(check::UnavailableForNode("showVariables", node, fmt::format("Unable to get variable '{}'", name)));
      } else if (it->second != recommended) {
        results.push_back(Failuref("{} is {} on node {} (recommended: {})", name, it->second, node, recommended));
      }
    }
  });
  return results;
}

Results interpreterModeCheck(schema::ReportReader& report) {
  Results results;
  // Maps each mode to the nodes that use it. The ordered map keeps the paragraphs below sorted by
  // mode name, whatever order the nodes come in.
  std::map<std::string, std::vector<std::string>> modes;
  NodeVariables(report, results, [&](const std::string& node, const std::map<std::string, std::string>& vars) {
    auto it = vars.find("interpreter_mode");
    if (it == vars.end()) {
      results.push_back(Failuref("interpreter_mode for {} not found in show variables output", node));
    } else {
      modes[it->second].push_back(node);
    }
  });
  // Two or more keys mean the nodes disagree. With no keys, because no node supplied a mode,
  // neither branch runs and only the results gathered above are returned.
  if (modes.size() > 1) {
    results.push_back(Failuref("Inconsistent interpreter_mode configuration detected"));
    std::vector<std::string> paragraphs;
    for (const auto& [mode, nodes] : modes) {
      paragraphs.push_back(fmt::format("{} interpreter mode on:\n{}", mode, fmt::join(nodes, "\n")));
    }
    results.push_back({Status::Note, fmt::format("{}", fmt::join(paragraphs, "\n"))});
  } else if (modes.size() == 1) {
    results.push_back(Notef("interpreter mode {} found on all nodes", modes.begin()->first));
  }
  // This test is separate from the consistency result: a cluster wholly on MBC gets the "found on
  // all nodes" note first, then this warning and the list of nodes. In a mixed cluster the MBC
  // nodes are listed a second time here.
  if (auto mbc = modes.find("MBC"); mbc != modes.end()) {
    results.push_back(Warningf("MBC interpreter_mode detected"));
    results.push_back({Status::Note, fmt::format("MBC interpreter_mode on:\n{}", fmt::join(mbc->second, "\n"))});
  }
  return results;
}

}  // namespace report::checkers
