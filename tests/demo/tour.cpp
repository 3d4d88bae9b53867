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

namespace traskel::tests::demo {
namespace {

// One row of the demo: NodeList prints every field, while main() reuses role, host and port for
// the plan and the progress lines.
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
class NodeList final : public base::io::output::Formatter {
 public:
  // Colour is fixed here by the caller, because Format() is told the format but not the stream it
  // ends up on.
  NodeList(std::vector<Node> nodes, bool colour) : nodes_(std::move(nodes)), colour_(colour) {}

  base::core::Result<std::string> Format(base::io::output::Format format) const override {
    switch (format) {
      case base::io::output::JSONFormat: {
        // Made an array explicitly, so that an empty list prints as [] and not as null, which a
        // default Json value would give.
        base::core::Json list = base::core::Json::array();
        for (const Node& n : nodes_) {
          // The keys differ from the field names: id goes out as dravikID and state as
          // processState, without colour codes.
          list.push_back({{"role", n.role},
                          {"host", n.host},
                          {"port", n.port},
                          {"dravikID", n.id},
                          {"processState", n.state}});
        }
        return base::io::output::MarshalJSON(base::core::Json{{"nodes", list}});
      }
      case base::io::output::TextFormat: {
        // An empty list gives this sentence instead of a table with only its header.
        if (nodes_.empty()) return std::string("No nodes found\n");
        std::vector<std::string> ids;
        for (const Node& n : nodes_) ids.push_back(n.id);
        // All IDs are gathered before the first row because show_id is built from the whole list.
        // In kNodes the first two share ten characters, 6A3F09C2D4, and part at the eleventh.
        auto show_id = db::dravikctl::outputv1::DravikIDPrefix(ids);
        auto table =
            base::io::output::NewTableFormatter().SetHeader({"Role", "Host", "Port", "Node ID", "Process State"});
        for (const Node& n : nodes_) {
          // The state is wrapped in green and a reset, without which the colour would run on into
          // the text that follows. The state's value plays no part in the choice of colour.
          std::string state = colour_ ? "\x1b[32m" + n.state + "\x1b[0m" : n.state;
          table.Append({n.role, n.host, std::to_string(n.port), show_id(n.id), state});
        }
        return table.Format(format);
      }
      case base::io::output::QuietFormat: {
        // Full IDs here, not passed through show_id as in the table.
        std::vector<std::string> ids;
        for (const Node& n : nodes_) ids.push_back(n.id);
        return base::text::OnePerLine(ids);
      }
      default: return base::io::output::ErrUnsupportedFormat;
    }
  }

 private:
  std::vector<Node> nodes_;
  bool colour_;
};

}  // namespace
}  // namespace traskel::tests::demo

int main(int argc, char** argv) {
  CLI::App app("A short tour of the Traskel foundation", "traskel-tour");
  bool yes = false;
  app.add_flag("-y,--yes", yes, "Answer yes to the confirmation");
  traskel::base::flags::OverrideHelp(&app);
  // On a parse error or a help request this macro returns from main() with CLI11's exit code, so
  // nothing below runs.
  CLI11_PARSE(app, argc, argv);

  // Kept in a variable because the manager shares it with the ExitWithError calls below.
  auto stderr_writer = std::make_shared<traskel::base::core::FdWriter>(2);
  auto m = traskel::base::io::NewManager(std::make_shared<traskel::base::core::FdReader>(0),
                                         std::make_shared<traskel::base::core::FdWriter>(1), stderr_writer);
  // One flag drives both settings in opposite directions: --yes turns interaction off and
  // committing on, and without it both are reversed.
  m->SetInteractive(!yes);
  m->SetCommitChanges(yes);
  // Asks about standard output, so a table sent to a file or a pipe carries no escape codes.
  const traskel::tests::demo::NodeList nodes(traskel::tests::demo::kNodes, ::isatty(1) == 1);

  std::vector<std::string> hosts;
  for (const traskel::tests::demo::Node& n : traskel::tests::demo::kNodes) hosts.push_back(n.host);
  traskel::base::io::Plan plan = [&]() -> traskel::base::core::Result<traskel::base::text::outline::MaybeTree> {
    traskel::base::text::outline::Tree tree;
    for (const traskel::tests::demo::Node& n : traskel::tests::demo::kNodes) {
      // The first node gives "Start the Master node on db-1.example:3306".
      tree.Add(fmt::format("Start the {} node on {}:{}", n.role, n.host, n.port));
    }
    return traskel::base::text::outline::Outline({"The following changes will be made to the cluster:", tree});
  };
  // Starts no process, it only reports. It holds m and hosts by reference, which is sound because
  // CommitAndExecute() is called while main() still has both.
  traskel::base::io::Action start = [&]() -> traskel::base::core::Error {
    std::vector<traskel::base::core::Error> errors;
    for (const traskel::tests::demo::Node& n : traskel::tests::demo::kNodes) {
      traskel::base::core::Error err = m->Succeed(fmt::format("Started the {} node on {}", n.role, n.host));
      // A line that fails to print is remembered and the loop goes on to the remaining nodes.
      if (err) errors.push_back(err);
    }
    traskel::base::io::OutputExecutionResult(*m, &errors,
                                             "Started the nodes on " + traskel::base::text::ListElements(hosts),
                                             "Some nodes could not be started");
    return {};
  };

  traskel::base::core::Error err = traskel::base::io::ActionWithPlan(start, plan)
                                       .WithWarning("Queries will fail while the nodes start.")
                                       .WithStandardQuestion()
                                       .WithIOManager(*m)
                                       .WithOutputOnSuccess(nodes)
                                       .CommitAndExecute();
  // The JSON part below is reached only when the action came back without an error.
  if (err) return traskel::base::io::ExitWithError(*m, err, *stderr_writer);

  m->Println("").Ignore();
  m->Println("The same record as JSON:").Ignore();
  // The format is state of the manager, so it is switched for this one record and set back before
  // ExitWithError gets the same manager.
  m->SetFormat(traskel::base::io::output::JSONFormat);
  err = m->Output(nodes);
  m->SetFormat(traskel::base::io::output::TextFormat);
  // Called on success too, with an empty err, so the exit status comes from one place.
  return traskel::base::io::ExitWithError(*m, err, *stderr_writer);
}
