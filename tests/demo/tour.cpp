// A short tour through the I/O manager: a plan shown and confirmed (with
// --yes it answers itself), its work reported line by line, then one result
// record printed as a table and as JSON.
#include <CLI/CLI.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/core/stream.h"
#include "base/flags/override_help.h"
#include "base/io/action_with_plan.h"
#include "base/io/exit.h"
#include "base/io/manager.h"
#include "base/io/output/marshal.h"
#include "base/io/output/table.h"
#include "base/text/text_format.h"
#include "db/dravikctl/outputv1/dravik_id_prefix.h"

namespace {

struct Node {
  std::string role;
  std::string host;
  int port;
  std::string id;
  std::string state;
};

// The nodes of a small simulated cluster.
const std::vector<Node> kNodes = {
    {"Master", "db-1.example", 3306, "6A3F09C2D4E81B7750A9C3E2F1D0B4A6C8E7F901", "Online"},
    {"Aggregator", "db-2.example", 3306, "6A3F09C2D4F02C1184B2A9D7E6C5B3A2F1E0D9C8", "Online"},
    {"Leaf", "db-3.example", 3307, "D1E2F3A4B5C6D7E8F9A0B1C2D3E4F5A6B7C8D9E0", "Online"},
    {"Leaf", "db-4.example", 3307, "0F1E2D3C4B5A69788796A5B4C3D2E1F0A9B8C7D6", "Online"},
};

// A list of nodes: a titled table in text, the records in JSON, the IDs when quiet.
class NodeList final : public output::Formatter {
 public:
  NodeList(std::vector<Node> nodes, bool colour) : nodes_(std::move(nodes)), colour_(colour) {}

  util::Result<std::string> Format(output::Format format) const override {
    switch (format) {
      case output::JSONFormat: {
        util::Json list = util::Json::array();
        for (const Node& n : nodes_) {
          list.push_back({{"role", n.role},
                          {"host", n.host},
                          {"port", n.port},
                          {"dravikID", n.id},
                          {"processState", n.state}});
        }
        return output::MarshalJSON(util::Json{{"nodes", list}});
      }
      case output::TextFormat: {
        if (nodes_.empty()) return std::string("No nodes found\n");
        std::vector<std::string> ids;
        for (const Node& n : nodes_) ids.push_back(n.id);
        auto show_id = dravikctl::outputv1::DravikIDPrefix(ids);
        auto table = output::NewTableFormatter().SetHeader(
            {"Role", "Host", "Port", "Node ID", "Process State"});
        for (const Node& n : nodes_) {
          std::string state = colour_ ? "\x1b[32m" + n.state + "\x1b[0m" : n.state;
          table.Append({n.role, n.host, std::to_string(n.port), show_id(n.id), state});
        }
        return table.Format(format);
      }
      case output::QuietFormat: {
        std::vector<std::string> ids;
        for (const Node& n : nodes_) ids.push_back(n.id);
        return util::OnePerLine(ids);
      }
      default:
        return output::ErrUnsupportedFormat;
    }
  }

 private:
  std::vector<Node> nodes_;
  bool colour_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("A short tour of the Traskel foundation", "traskel-tour");
  bool yes = false;
  app.add_flag("-y,--yes", yes, "Answer yes to the confirmation");
  util::OverrideHelp(&app);
  CLI11_PARSE(app, argc, argv);

  auto stderr_writer = std::make_shared<util::FdWriter>(2);
  auto m = io::NewManager(std::make_shared<util::FdReader>(0), std::make_shared<util::FdWriter>(1),
                          stderr_writer);
  m->SetInteractive(!yes);
  m->SetCommitChanges(yes);
  const NodeList nodes(kNodes, ::isatty(1) == 1);

  std::vector<std::string> hosts;
  for (const Node& n : kNodes) hosts.push_back(n.host);
  io::Plan plan = [&]() -> util::Result<outline::MaybeTree> {
    outline::Tree tree;
    for (const Node& n : kNodes) {
      tree.Add(fmt::format("Start the {} node on {}:{}", n.role, n.host, n.port));
    }
    return outline::Outline({"The following changes will be made to the cluster:", tree});
  };
  io::Action start = [&]() -> util::Error {
    std::vector<util::Error> errors;
    for (const Node& n : kNodes) {
      util::Error err = m->Succeed(fmt::format("Started the {} node on {}", n.role, n.host));
      if (err) errors.push_back(err);
    }
    io::OutputExecutionResult(*m, &errors, "Started the nodes on " + util::ListElements(hosts),
                              "Some nodes could not be started");
    return {};
  };

  util::Error err = io::ActionWithPlan(start, plan)
                        .WithWarning("Queries will fail while the nodes start.")
                        .WithStandardQuestion()
                        .WithIOManager(*m)
                        .WithOutputOnSuccess(nodes)
                        .CommitAndExecute();
  if (err) return io::ExitWithError(*m, err, *stderr_writer);

  m->Println("").Ignore();
  m->Println("The same record as JSON:").Ignore();
  m->SetFormat(output::JSONFormat);
  err = m->Output(nodes);
  m->SetFormat(output::TextFormat);
  return io::ExitWithError(*m, err, *stderr_writer);
}
