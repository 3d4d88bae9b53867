// The checks of engine variables: how the cluster heals after a failure
// (attach delay, auto attach, failure detection), how it runs queries
// (interpreter mode), and the variables that should keep the values the
// server ships with (defaults and workload management).
#include <map>

#include "base/core/textcompat.h"
#include "base/text/semver.h"
#include "db/dravik/server_version.h"
#include "ops/report/checkers/catalogue.h"
#include "ops/report/checkers/checks_common.h"
#include "ops/report/checkers/cluster_checks.h"
#include "ops/report/checkers/default_variables.h"
#include "ops/report/checkers/helpers/helpers.h"
#include "ops/report/collectors/database/database.h"

namespace traskel::ops::report::checkers {

using namespace internal;

namespace {

// The master's sync variables, or the single result that ends the check.
bool MasterSyncVariables(schema::ReportReader& report, std::map<std::string, std::string>* vars, Results* results) {
  // With no single master the node ID comes back empty, and the second value then holds the
  // reasons: a skip when there is none, a failure when there are several. Once a master is known,
  // those side results are not passed on.
  auto [master, found] = helpers::GetMaster(report);
  if (master.NodeID.empty()) {
    *results = std::move(found);
    return false;
  }
  // This failure concerns the whole host, so the result names the host; the two failures further
  // down concern only the master and name the node.
  auto sync = collectors::database::ReadSyncVariables(report, master.Host);
  if (!sync.ok()) {
    *results = {check::UnavailableForHost("syncVariables", master.Host, sync.error())};
    return false;
  }
  // One host can answer for several nodes, so the master's own entry is picked by its ID. An entry
  // that carries an error is refused before its variables are copied out.
  auto entry = sync->find(master.NodeID);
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

// Gives an empty text for an absent variable, so callers cannot tell absent from empty. The attach
// delay check then fails to parse it, while the auto attach check warns with an empty value in the
// quotes.
std::string Value(const std::map<std::string, std::string>& vars, const std::string& name) {
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

}  // namespace

// Judges the delay in three steps: 120 gives no result, 86400 gets a warning with the command that
// restores the default, and other numbers get a shorter warning. A value of 600, for example, ends
// in the last branch.
Results AttachRebalanceDelayCheck(schema::ReportReader& report) {
  Results results;
  std::map<std::string, std::string> vars;
  // On false the results already hold the explanation and vars has not been filled, so the check
  // must end here.
  if (!MasterSyncVariables(report, &vars, &results)) return results;
  auto delay = base::core::ParseUint(Value(vars, "attach_rebalance_delay_seconds"));
  // Covers an absent variable as well as a malformed one, because an absent one arrives as empty
  // text and does not parse as an unsigned number.
  if (!delay.ok()) {
    return {Failuref("could not parse attach_rebalance_delay_seconds variable value: {}", delay.error().Message())};
  }
  if (*delay == 120) return {};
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

// Reads the setting from the master's sync variables and not from the nodes one by one, so there
// is at most one warning for the cluster.
Results AutoAttachCheck(schema::ReportReader& report) {
  Results results;
  std::map<std::string, std::string> vars;
  if (!MasterSyncVariables(report, &vars, &results)) return results;
  std::string value = Value(vars, "auto_attach");
  // The comparison is on exact text: "on" in lower case is reported, and so is an absent variable.
  if (value == "ON") return {};
  return {Warningf("The auto_attach sync variable value is set to \"{}\" and is preventing the nodes from reattaching "
                   "after restart.\nIf you did not explicitly set this value, set auto_attach to the default value by "
                   "running\n'plenk-admin update-config --key auto_attach --value \"{}\"'",
                   value, "ON")};
}

// Compares each node with the recommended settings and adds one result per deviating variable, so
// one node can contribute several. The results list is also handed to ForEachNodeVariables, which
// puts hosts and nodes that could not be read there.
Results FailureDetectionOnCheck(schema::ReportReader& report) {
  Results results;
  ForEachNodeVariables(report, results, [&](const std::string&, const std::string& node,
                                             const std::map<std::string, std::string>& vars) {
    for (const auto& [name, recommended] : FailureDetectionRecommendedSettings()) {
      auto it = vars.find(name);
      // A missing variable is Unavailable rather than a Failure, since its setting is unknown and
      // not known to be wrong.
      if (it == vars.end()) {
        results.push_back(check::UnavailableForNode("showVariables", node, fmt::format("Unable to get variable '{}'", name)));
      } else if (it->second != recommended) {
        // The text must match exactly, so "on" fails against a recommended "ON".
        results.push_back(Failuref("{} is {} on node {} (recommended: {})", name, it->second, node, recommended));
      }
    }
  });
  return results;
}

// Works in two phases: the callback groups the nodes by mode, then the groups are judged once the
// walk is over. Consistency can't be decided inside the callback, as it sees one node at a time.
Results InterpreterModeCheck(schema::ReportReader& report) {
  Results results;
  // Ordered by mode name, which keeps the paragraphs of the note in a stable order: "compile"
  // comes before "interpret_first" whatever node was read first.
  std::map<std::string, std::vector<std::string>> modes;
  ForEachNodeVariables(report, results, [&](const std::string&, const std::string& node,
                                             const std::map<std::string, std::string>& vars) {
    auto it = vars.find("interpreter_mode");
    if (it == vars.end()) {
      results.push_back(Failuref("interpreter_mode for {} not found in show variables output", node));
    } else {
      modes[it->second].push_back(node);
    }
  });
  // More than one key means that at least two nodes disagree. With no key at all, when no node
  // gave a mode, neither branch adds a result.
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
  // Independent of the consistency verdict above: a cluster that runs MBC everywhere gets the note
  // about one common mode and this warning too, and a mixed cluster gets the warning with just its
  // MBC nodes listed.
  if (auto mbc = modes.find("MBC"); mbc != modes.end()) {
    results.push_back(Warningf("MBC interpreter_mode detected"));
    results.push_back({Status::Note, fmt::format("MBC interpreter_mode on:\n{}", fmt::join(mbc->second, "\n"))});
  }
  return results;
}

namespace {

// Files the result under the variable's own name, so it reads "dravik_version unavailable on node
// ..." and not "showVariables unavailable".
check::Result VariableNotFound(const std::string& name, const std::string& node) {
  return check::UnavailableForNode(name, node, fmt::format("{} not found in `SHOW VARIABLES` output", name));
}


// The release key of one node, with the results met on the way: a missing,
// unreadable or too old version is judged against the nearest table.
std::string NodeReleaseKey(const std::string& node, const std::map<std::string, std::string>& vars,
                           Results& results) {
  // Stands in when the node gives no version. It has no patch number, so the parser rejects it,
  // and such a node gets both the Unavailable result and the parse warning before the 7.5 table is
  // used.
  std::string text = "7.5";
  if (auto it = vars.find("dravik_version"); it != vars.end()) {
    text = it->second;
  } else {
    results.push_back(VariableNotFound("dravik_version", node));
  }
  auto version = base::text::ParseSemVer(text);
  if (!version.ok()) {
    results.push_back(Warningf("Cannot parse Quarnel DB version {} on {}", text, node));
    return "7.5";
  }
  // Versions below the minimum are still compared, against the 7.0 table, after the warning. A
  // node at 6.8.10 takes this path.
  if (base::text::CompareSemVer(*version, MinVersion()) < 0) {
    results.push_back(Warningf("Cannot compare variable values with defaults for Quarnel DB versions earlier than {}; "
                               "node {} has version {}",
                               MinVersion().String(), node, text));
    return "7.0";
  }
  // The patch number is dropped, so 7.5.1 and 7.5.8 share the key "7.5". The key may name a
  // release that has no table, such as 7.2; the tests expect no notes about defaults then.
  return fmt::format("{}.{}", version->major, version->minor);
}

}  // namespace

// Runs two comparisons per node: the required settings by exact text, with warnings, then the
// defaults of the node's release, with notes. A variable in both lists can be reported twice, as
// default_distributed_ddl_timeout is at 200000.
Results DefaultVariablesCheck(schema::ReportReader& report) {
  Results results;
  ForEachNodeVariables(report, results, [&](const std::string&, const std::string& node,
                                             const std::map<std::string, std::string>& vars) {
    // Plain text equality, so "150.0" is reported where "150" is required, though the numbers are
    // equal.
    for (const auto& [name, required] : RequiredSettings()) {
      auto it = vars.find(name);
      if (it == vars.end()) {
        results.push_back(VariableNotFound(name, node));
      } else if (it->second != required) {
        results.push_back(Warningf("{} is {} on {} (expected: {})", name, it->second, node, required));
      }
    }
    // The release key is worked out once per node, after the required settings, so its version
    // warnings stand between the required results and the default ones.
    for (const auto& [name, accepted] : RowsOf(NodeReleaseKey(node, vars, results))) {
      switch (CompareVariable(name, accepted, vars)) {
        case VariableOutcome::kMissing:
          results.push_back(Notef("{} is not found in the output of the SHOW VARIABLES command ran on {}", name, node));
          break;
        case VariableOutcome::kDiffers:
          // A row may accept several values; the first one is named as the default. Looking the
          // value up with at() relies on kMissing having taken the absent names, since at() throws
          // for an unknown key.
          results.push_back(
              Notef("{} is set to {} on node {} (default: {}))", name, vars.at(name), node, accepted.front()));
          break;
        case VariableOutcome::kDefault:
          break;
      }
    }
  });
  return results;
}

// Splits the settings by how they compare: switches as exact text, numbers after parsing, so that
// "100.0" and "3.6e3" count as the defaults 100 and 3600.
Results DefaultWorkloadManagementCheck(schema::ReportReader& report) {
  static const std::vector<std::pair<std::string, std::string>> switches = {
      {"workload_management", "ON"},
      {"workload_management_memory_queuing", "ON"},
  };
  static const std::vector<std::pair<std::string, double>> numbers = {
      {"workload_management_expected_aggregators", 0},
      {"workload_management_max_connections_per_leaf", 10000},
      {"workload_management_max_queue_depth", 100},
      {"workload_management_max_threads_per_leaf", 8192},
      {"workload_management_memory_queue_threshold", 0.01},
      {"workload_management_queue_time_warning_ratio", 0.5},
      {"workload_management_queue_timeout", 3600},
  };
  Results results;
  ForEachNodeVariables(report, results, [&](const std::string&, const std::string& node,
                                             const std::map<std::string, std::string>& vars) {
    for (const auto& [name, default_value] : switches) {
      auto it = vars.find(name);
      if (it == vars.end()) {
        results.push_back(VariableNotFound(name, node));
      } else if (it->second != default_value) {
        results.push_back(Warningf("{} is set to {} on {} (default: {})", name, it->second, node, default_value));
      }
    }
    for (const auto& [name, default_value] : numbers) {
      auto it = vars.find(name);
      if (it == vars.end()) {
        results.push_back(VariableNotFound(name, node));
        // Without a value there is nothing to parse, so an absent number yields this one result
        // and no type mismatch.
        continue;
      }
      auto value = base::core::ParseFloat(it->second);
      if (!value.ok()) {
        results.push_back(Warningf(
            "Type mismatch for the field {}, expected a numeric value but given a string value: {}", name, it->second));
      }
      // The order of the operands matters: the value may be read only if parsing succeeded. Text
      // such as "abc" gets the type warning and this one as well, even where the default is 0.
      if (!value.ok() || *value != default_value) {
        // The f format prints six decimals, so a default of 0.01 appears as 0.010000.
        results.push_back(Warningf("{} is set to {} on {} (default: {:f})", name, it->second, node, default_value));
      }
    }
  });
  return results;
}

}  // namespace traskel::ops::report::checkers
