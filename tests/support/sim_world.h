// Simulated database hosts for tests: hosts of the test world's simulated
// dravikctl sharing one cluster state, set up in one go by
// model/queries/testdata/sim_cluster.py (its argument documents the spec),
// with a node-control client per host and the statements each host received.
//
// Header-only, so that only the test programs that use it link the
// node-control client.
#pragma once

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/io/io_testing.h"
#include "base/proc/exec.h"
#include "db/dravikctl/client/client.h"
#include "db/dravikctl/client/node_connector.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/temp_dir.h"

namespace traskel::tests::support {

class SimWorld {
 public:
  using Json = nlohmann::json;

  // Empty on success, else what failed.
  std::string Start(const Json& spec) {
    std::string out;
    int status =
        support::RunProgram({"/usr/bin/python3", support::SourceDir() + "/model/queries/testdata/sim_cluster.py",
                             support::SourceDir() + "/tests/world/dravikctl", dir_.path(), spec.dump()},
                            &out);
    if (status != 0) return out;
    auto ids = Json::parse(out.substr(out.find('{')), nullptr, false);
    if (ids.is_discarded()) return out;
    for (auto& [key, id] : ids.items()) ids_[key] = id.get<std::string>();
    for (const auto& h : spec["hosts"]) {
      std::string name = h["name"];
      std::string base = dir_.path() + "/" + name;
      clients_[name] = std::make_shared<db::dravikctl::client::Client>(
          base::proc::NewCommander({base::proc::Execer}),
          db::dravikctl::client::Config{base + "/bin/dravikctl", base + "/etc/dravikctl.hcl", streams_.io.get()});
      for (const auto& n : h["nodes"]) host_of_[n["key"]] = name;
    }
    return "";
  }

  // Runs `dravik-sim <command> --settings <the host's settings> <args>`
  // (inject, clear-inject, set-node, ...); empty on success, else its output.
  std::string Control(const std::string& host, const std::string& command, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {support::SourceDir() + "/tests/world/dravikctl/dravik-sim", command, "--settings",
                                     dir_.path() + "/" + host + "/settings.json"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    return support::RunProgram(argv, &out) == 0 ? "" : out;
  }
  // The state the hosts share, as `cluster show` prints it (the members,
  // the variables, the upgrade lock); null when it cannot be read.
  Json ClusterState(const std::string& host) {
    std::string out;
    if (support::RunProgram({support::SourceDir() + "/tests/world/dravikctl/dravik-sim", "cluster", "--settings",
                             dir_.path() + "/" + host + "/settings.json", "show"},
                            &out) != 0) {
      return nullptr;
    }
    Json state = Json::parse(out, nullptr, false);
    return state.is_discarded() ? Json() : state;
  }
  // The directory that holds the hosts' folders.
  const std::string& Dir() const { return dir_.path(); }

  const std::string& ID(const std::string& key) { return ids_.at(key); }
  db::dravikctl::client::NodeConnector Connector(const std::string& key) {
    return {ids_.at(key), clients_.at(host_of_.at(key))};
  }
  struct Call {
    std::string sql;    // the value of --sql
    std::string flags;  // the other flags after the subcommand, without --dravik-id
  };
  // The queries on the host since the last call, in order.
  std::vector<Call> TakeQueries(const std::string& host) {
    std::vector<Call> calls;
    std::ifstream in(dir_.path() + "/" + host + "/log/calls.jsonl");
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    const std::string* log = &text;
    size_t& seen = seen_[host];
    std::vector<std::string> lines;
    for (size_t start = 0; start < log->size();) {
      size_t end = log->find('\n', start);
      if (end == std::string::npos) end = log->size();
      lines.push_back(log->substr(start, end - start));
      start = end + 1;
    }
    for (; seen < lines.size(); ++seen) {
      auto argv = Json::parse(lines[seen], nullptr, false)["argv"];
      auto at = std::find(argv.begin(), argv.end(), "query");
      if (at == argv.end()) continue;
      Call call;
      for (++at; at != argv.end(); ++at) {
        if (*at == "--sql" || *at == "--dravik-id") {
          if (*at == "--sql") call.sql = *(at + 1);
          ++at;
          continue;
        }
        std::string word = *at;
        call.flags += (call.flags.empty() ? "" : " ") + word;
      }
      calls.push_back(std::move(call));
    }
    return calls;
  }
  std::vector<std::string> TakeStatements(const std::string& host) {
    std::vector<std::string> sql;
    for (Call& call : TakeQueries(host)) sql.push_back(std::move(call.sql));
    return sql;
  }

 private:
  support::TempDir dir_;
  base::io::testing::Streams streams_;
  std::map<std::string, std::string> ids_;
  std::map<std::string, std::string> host_of_;
  std::map<std::string, size_t> seen_;
  std::map<std::string, std::shared_ptr<db::dravikctl::client::Client>> clients_;
};

}  // namespace traskel::tests::support
