// The checks of node configuration and memory settings: sync variables set
// in the nodes' .cnf files, the memory limits of the nodes and hosts, and
// object names in the schema dumps that start or end with whitespace.
#include <re2/re2.h>

#include <map>
#include <set>

#include "base/core/textcompat.h"
#include "db/dravik/cnf/cnf.h"
#include "ops/report/checkers/checks_common.h"
#include "ops/report/checkers/cluster_checks.h"
#include "ops/report/checkers/helpers/helpers.h"
#include "ops/report/collectors/database/database.h"
#include "ops/report/collectors/database/files.h"
#include "ops/report/collectors/host.h"

namespace traskel::ops::report::checkers {

using namespace internal;

// Walks the file's settings, so a sync variable the file leaves out is no finding, and a setting
// that is no sync variable, such as port in the tests, is skipped. Values are compared by meaning:
// the tests pass 1G against 1073741824 and ON against true.
std::vector<WrongKey> CheckSyncVarInConf(const std::map<std::string, std::string>& sync,
                                         const std::map<std::string, std::string>& cnf) {
  std::vector<WrongKey> wrong;
  for (const auto& [key, value] : cnf) {
    auto cluster = sync.find(key);
    if (cluster == sync.end() || db::dravik::cnf::CheckSyncVarsEqual(cluster->second, value)) continue;
    wrong.push_back({key, value, cluster->second});
  }
  return wrong;
}

// A host needs all three collectors; the first that fails gives one result and the host is
// skipped. Mismatches are gathered over all hosts and reported as a single warning, after the
// unavailable results.
Results SyncCnfVariablesCheck(schema::ReportReader& report) {
  Results results;
  // Nodes with the same variable, file value and cluster value share an entry and so one line of
  // the warning: two nodes with 256 against 192 are listed together, a third with 100 gets its own
  // line.
  std::map<WrongKey, std::vector<std::string>> wrong;
  for (const auto& host : report.Hosts()) {
    auto sync = collectors::database::ReadSyncVariables(report, host);
    if (!sync.ok()) {
      results.push_back(check::UnavailableForHost("syncVariables", host, sync.error()));
      continue;
    }
    auto configs = collectors::database::DravikConfigReader(report, host);
    if (!configs.ok()) {
      results.push_back(check::UnavailableForHost("dravikConfig", host, configs.error()));
      continue;
    }
    auto nodes = helpers::NodesReader(report, host);
    if (!nodes.ok()) {
      results.push_back(check::UnavailableForHost(schema::kNodesCollectorID, host, nodes.error()));
      continue;
    }
    for (const auto& node : *nodes) {
      auto vars = sync->find(node.DravikID);
      // A node missing from both collectors is reported once, for the sync variables, since the
      // loop moves on before it looks for the file. A failed lookup has no error to pass on, hence
      // the fixed "<nil>" as the reason.
      if (vars == sync->end()) {
        results.push_back(check::UnavailableForNode("syncVariables", node.DravikID, "<nil>"));
        continue;
      }
      auto config = configs->find(node.DravikID);
      if (config == configs->end()) {
        results.push_back(check::UnavailableForNode("dravikConfig", node.DravikID, "<nil>"));
        continue;
      }
      // A file that was not collected, or not read whole, says nothing of
      // the node's settings.
      if (!config->second.Err.empty()) {
        results.push_back(
            check::UnavailableForNode("dravikConfig", node.DravikID, base::core::MakeError(config->second.Err)));
        continue;
      }
      auto body = Body(config->second);
      if (!body.ok()) {
        results.push_back(check::UnavailableForNode("dravikConfig", node.DravikID, body.error()));
        continue;
      }
      const auto& sources = config->second.SourcePaths;
      // The first source path names the file for the parser; the path of the report entry serves
      // when the list or its first item is empty.
      std::string path = !sources.empty() && !sources.front().empty() ? sources.front() : config->second.Path;
      auto cnf = db::dravik::cnf::Unmarshal(path, *body);
      if (!cnf.ok()) {
        results.push_back(check::UnavailableForNode("dravikConfig", node.DravikID, cnf.error()));
        continue;
      }
      for (auto& key : CheckSyncVarInConf(vars->second.Variables, db::dravik::cnf::ExtractCnfVars(*cnf))) {
        wrong[key].push_back(node.DravikID);
      }
    }
  }
  if (wrong.empty()) return results;
  std::vector<std::string> lines;
  for (const auto& [key, ids] : wrong) {
    std::vector<std::string> quoted;
    for (const auto& id : ids) quoted.push_back(base::core::Quote(id));
    lines.push_back(fmt::format("\t var: {}, cnf value: {}, db value: {}, nodes: [{}]", key.Key, key.CnfVal, key.DBVal,
                                fmt::join(quoted, " ")));
  }
  results.push_back(Warningf(
      "There are sync variables that have been set in the dravik.cnf file that either have no effect or have already "
      "been updated.\nList of these variables and nodes:\n{}\nPlease make sure that you haven't manually updated the "
      "dravik.cnf file. All sync variables must be set by running\n'SET GLOBAL variable_name=value' on the master "
      "aggregator node. To see the list of sync variables, run\n'DUMP CLUSTER VARIABLES'. See {} for more information.",
      fmt::join(lines, "\n"), Doc("/docs/engine-variables-overview/")));
  return results;
}

namespace {

// Value → node IDs, in the order met.
using ValueNodes = std::map<int64_t, std::vector<std::string>>;

std::string IDList(const std::vector<std::string>& ids) { return "[" + fmt::format("{}", fmt::join(ids, " ")) + "]"; }

Result FailCheckForNodes(const ValueNodes& table, const std::string& group) {
  std::vector<std::string> lines = {fmt::format("Inconsistent maximum_memory values for {}:", group)};
  for (const auto& [value, ids] : table) lines.push_back(fmt::format("{}Mb on {}", value, IDList(ids)));
  return {Status::Failure, fmt::format("{}", fmt::join(lines, "\n"))};
}

std::string ValueList(const ValueNodes& table) {
  std::vector<std::string> values;
  for (const auto& [value, ids] : table) values.push_back(std::to_string(value));
  return "[" + fmt::format("{}", fmt::join(values, " ")) + "]";
}

// Compares the values alone, not the nodes behind them. The loop tests only i for its end, so the
// size comparison before it is what keeps j inside b.
bool SameKeys(const ValueNodes& a, const ValueNodes& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first) return false;
  }
  return true;
}

}  // namespace

// Values are collected from all hosts before they are compared. Different values within the
// leaves, or within the aggregators, are a failure; a difference between the two groups is only a
// note. A node skipped on the way gets its own result and takes no part in the comparison.
Results ConsistentMaxMemoryCheck(schema::ReportReader& report) {
  Results results;
  ValueNodes leaves, aggregators;
  for (const auto& host : report.Hosts()) {
    auto variables = helpers::ReadShowVariables(report, host);
    if (!variables.ok()) {
      results.push_back(check::UnavailableForHost("showVariables", host, variables.error()));
      continue;
    }
    auto nodes = helpers::NodesReader(report, host);
    if (!nodes.ok()) {
      results.push_back(check::UnavailableForHost(schema::kNodesCollectorID, host, nodes.error()));
      continue;
    }
    for (const auto& node : *nodes) {
      auto vars = variables->find(node.DravikID);
      if (vars == variables->end()) {
        results.push_back(Warningf("No variables info for node: {}", node.DravikID));
        continue;
      }
      auto max = vars->second.Variables.find("maximum_memory");
      if (max == vars->second.Variables.end()) {
        results.push_back(Warningf("Variable maximum_memory in not defined for node {}", node.DravikID));
        continue;
      }
      auto value = base::core::ParseInt(max->second);
      if (!value.ok()) {
        results.push_back(Warningf("Cannot parse maximum_memory variable as int: {}", base::core::Quote(max->second)));
        continue;
      }
      if (!node.Err.empty() || !node.Props) {
        results.push_back(check::UnavailableForNode(schema::kNodesCollectorID, report.NodeInfo(node.DravikID),
                                                    node.Err.empty() ? std::string("no description of the node") : node.Err));
        continue;
      }
      // A master counts as an aggregator. A node with another role joins neither group and adds no
      // result.
      if (node.Props->Role == db::dravik::Role::Leaf) {
        leaves[*value].push_back(node.DravikID);
      } else if (node.Props->Role == db::dravik::Role::Aggregator || node.Props->Role == db::dravik::Role::Master) {
        aggregators[*value].push_back(node.DravikID);
      }
    }
  }
  if (leaves.size() > 1) results.push_back(FailCheckForNodes(leaves, "leaves"));
  if (aggregators.size() > 1) results.push_back(FailCheckForNodes(aggregators, "aggregators"));
  // Needs both groups, so a cluster of leaves alone gives no note. The note can come on top of a
  // failure: leaves at 10000 and 12000 with aggregators at 10000 give both.
  if (!leaves.empty() && !aggregators.empty() && !SameKeys(leaves, aggregators)) {
    results.push_back(Notef("Inconsistent maximum_memory values for aggregators and leaves:\n{} Mb on aggregators\n{} Mb on leaves",
                            ValueList(aggregators), ValueList(leaves)));
  }
  return results;
}

// Checks each node's table memory against its own maximum_memory, then the host's sum of
// maximum_memory against its RAM. A return in the lambda gives up only the current host, a
// continue only the current node.
Results MaxMemorySettingsCheck(schema::ReportReader& report) {
  Results results;
  helpers::ForEachGuardedHost(report, results, [&](const std::string& host, const schema::NodesOutput&) {
    // The memory total in MiB, as `free -m` shows it.
    auto memory = collectors::FreeReader(report, host);
    if (!memory.ok()) {
      results.push_back(check::UnavailableForHost("free", host, memory.error()));
      return;
    }
    auto variables = helpers::ReadShowVariables(report, host);
    if (!variables.ok()) {
      results.push_back(check::UnavailableForHost("showVariables", host, variables.error()));
      return;
    }
    int64_t total = 0;
    for (const auto& [id, node] : *variables) {
      std::string info = report.NodeInfo(id);
      if (node.Err) {
        results.push_back(check::UnavailableForNode("showVariables", info, node.Err));
        continue;
      }
      // Adds the unavailable result itself before it returns nullopt, so the callers just move on;
      // reporting there too would double the entry.
      auto read = [&](const std::string& name) -> std::optional<int64_t> {
        auto it = node.Variables.find(name);
        if (it == node.Variables.end()) {
          results.push_back(check::UnavailableForNode(name, info, name + " not found among `SHOW VARIABLES` output"));
          return std::nullopt;
        }
        auto value = base::core::ParseInt(it->second);
        if (!value.ok()) {
          results.push_back(check::UnavailableForNode(name, info, value.error()));
          return std::nullopt;
        }
        return *value;
      };
      auto max = read("maximum_memory");
      if (!max) continue;
      // Added before the table memory is read, so a node without maximum_table_memory still counts
      // toward the host's total.
      total += *max;
      auto table = read("maximum_table_memory");
      if (!table) continue;
      // The cast drops the fraction: 10000 gives 9100 - 1 = 9099, so a table memory of 9099 passes
      // and 9100 fails.
      auto limit = static_cast<int64_t>(static_cast<double>(*max) * 0.91 - 1);
      if (*table > limit) {
        // A maximum_memory of 0 has the limit -1, so even a table memory of 0 gets here; the fixed
        // 100 avoids a division by zero.
        results.push_back(Failuref("maximum_table_memory too high for node {} ({}% of maximum_memory) [{}/{}]", info,
                                   *max == 0 ? 100 : *table * 100 / *max, *table, *max));
        // Whole-number division comes first, so the maximum is cut to full hundreds before the 90
        // percent are taken: 10000 and 10050 both give 9000.
        results.push_back(Notef("recommend maximum_table_memory {} => {}", *table, *max / 100 * 90));
      }
    }
    // Signed arithmetic: a host under 10240 MiB has a negative first bound.
    int64_t ram = memory->Memory.Total;
    // The larger bound wins: 131072 gives 120832 against 119274, while 65536 gives 55296 against
    // 59636. The first takes over at about 113767 MiB. For 8000 it is -2240 against 7279, which an
    // unsigned type would turn into a huge limit.
    int64_t host_limit = std::max<int64_t>(ram - 10240, static_cast<int64_t>(static_cast<double>(ram) * 0.91 - 1));
    if (host_limit < total) {
      results.push_back(Failuref("total maximum_memory of all nodes on {} too high ({}% of RAM) [{}/{}]", host,
                                 ram == 0 ? 100 : total * 100 / ram, total, ram));
    }
  });
  return results;
}

Results MallocActiveMemoryCheck(schema::ReportReader& report) {
  const std::string id = "showStatusExtended";
  Results results;
  helpers::ForEachGuardedHost(report, results, [&](const std::string& host, const schema::NodesOutput&) {
    auto status = collectors::database::ShowStatusExtendedReader(report, host);
    if (!status.ok()) {
      results.push_back(check::UnavailableForHost(id, host, status.error()));
      return;
    }
    for (const auto& [node_id, node] : *status) {
      std::string info = report.NodeInfo(node_id);
      if (!node.Err.empty()) {
        results.push_back(check::UnavailableForNode(id, info, node.Err));
        continue;
      }
      auto value = node.Variables.find("Malloc_active_memory");
      if (value == node.Variables.end()) {
        results.push_back(check::UnavailableForNode(id, info, std::string("Malloc_active_memory not found in `SHOW STATUS EXTENDED`")));
        continue;
      }
      // Only the first word is the number: "5120.000 (+1.0 MB)" gives 5120.000. Extraction skips
      // blanks, so a value of blanks leaves the word empty, which fails to parse and makes the
      // node unavailable instead of passing as zero.
      std::istringstream words(value->second);
      std::string first;
      words >> first;
      auto mb = base::core::ParseFloat(first);
      if (!mb.ok()) {
        results.push_back(check::UnavailableForNode(id, info, mb.error()));
        continue;
      }
      // Exactly 5120 passes. 5121 fails although the message, divided by 1024 and rounded, shows
      // 5.00.
      if (*mb > 5120) results.push_back(Failuref("Malloc_active_memory too high on node {} ({:.2f} GB)", node_id, *mb / 1024));
    }
  });
  return results;
}

namespace {

// A back-quoted name without back quotes inside that starts or ends with
// whitespace (blank, tab, line feed, form feed, carriage return).
constexpr const char* kPaddedName = "`(?:\\s+[^`]*|[^`]*\\s+)`";

// RE2 can be neither copied nor moved, so the pointer is what lets this struct move into a vector.
// The name is the wording of the warning and can differ from the heading searched for: Table is
// reported as "Table or view".
struct ObjectKind {
  std::unique_ptr<re2::RE2> re;
  std::string name;
};

// The outer parentheses make the whole match the first group, which FindAndConsume stores for
// ForEachMatch. Without a group the call would fail and nothing would be found.
std::unique_ptr<re2::RE2> Pattern(const std::string& text) { return std::make_unique<re2::RE2>("(" + text + ")"); }

const std::vector<ObjectKind>& ObjectKinds() {
  static const std::vector<ObjectKind> kinds = [] {
    // Only the object name must be padded; the database name may be anything. A padded database
    // with a clean table is thus left to DatabasePattern.
    const std::string qualified = std::string("`[^`]*`\\.") + kPaddedName;
    std::vector<ObjectKind> out;
    for (const auto& [heading, name] : std::vector<std::pair<std::string, std::string>>{
             {"Table", "Table or view"}, {"Procedure", "Procedure"}, {"Function", "Function"}, {"Pipeline", "Pipeline"}}) {
      out.push_back({Pattern("-- " + heading + ": " + qualified), name});
    }
    return out;
  }();
  return kinds;
}

const re2::RE2& DatabasePattern() {
  static const auto re = Pattern(std::string("-- Database: ") + kPaddedName);
  return *re;
}

// Empty pieces and the tail after the last back quote are kept, so positions are fixed. A match
// for a qualified name has four back quotes and gives five pieces, with the database at 1 and the
// object at 3.
std::vector<std::string> SplitAtBackquotes(std::string_view text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '`') {
      pieces.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

// Relies on the name having matched the padded pattern: if it does not start with whitespace, it
// must end with it. A name padded at both ends counts as leading. The characters must stay those
// of \s in RE2, which leaves out the vertical tab.
std::string Position(const std::string& name) {
  static const std::string whitespace = " \t\n\f\r";
  return !name.empty() && whitespace.find(name.front()) != std::string::npos ? "leading" : "trailing";
}

// Every match of `re` in `text`, in text order.
template <class F>
void ForEachMatch(const re2::RE2& re, std::string_view text, F&& f) {
  // FindAndConsume moves the input past each match, which is how the loop advances and ends. A
  // match points into the text and is no copy, so f must not keep it beyond the life of the text.
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  while (re2::RE2::FindAndConsume(&input, re, &match)) f(std::string_view(match.data(), match.size()));
}

}  // namespace

Results WhitespacesInObjectNameCheck(schema::ReportReader& report) {
  Results results;
  // Shared by all hosts and files, so a schema dumped on two hosts is reported once. Databases are
  // keyed by the bare name, objects by both names in back quotes; a matched name holds no back
  // quote, so the two forms cannot collide.
  std::set<std::string> reported;
  for (const auto& host : report.Hosts()) {
    auto files = collectors::database::SchemaFilesReader(report, host);
    if (!files.ok()) {
      results.push_back(check::UnavailableForHost("schema", host, files.error()));
      continue;
    }
    for (const auto& file : *files) {
      if (!file.Err.empty()) {
        results.push_back(Notef("cannot read file {}: {}", file.Path, file.Err));
        continue;
      }
      auto text = Body(file);
      if (!text.ok()) {
        results.push_back(Notef("cannot read file {}: {}", file.Path, text.error().Message()));
        continue;
      }
      ForEachMatch(DatabasePattern(), *text, [&](std::string_view match) {
        auto pieces = SplitAtBackquotes(match);
        if (reported.insert(pieces[1]).second) {
          results.push_back(Warningf("Database `{}` has {} whitespace in its name", pieces[1], Position(pieces[1])));
        }
      });
      // One pass over the text per kind, so the warnings of a file come grouped in the order of
      // ObjectKinds, not in the order of the dump.
      for (const auto& kind : ObjectKinds()) {
        ForEachMatch(*kind.re, *text, [&](std::string_view match) {
          auto pieces = SplitAtBackquotes(match);
          std::string key = fmt::format("`{}`.`{}`", pieces[1], pieces[3]);
          if (reported.insert(key).second) {
            results.push_back(Warningf("{} {} has {} whitespace in its name", kind.name, key, Position(pieces[3])));
          }
        });
      }
    }
  }
  return results;
}

}  // namespace traskel::ops::report::checkers
