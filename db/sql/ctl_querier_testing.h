// A scripted dravikctl for the tests of queriers through `query`: it
// answers `api-version` with its API version and every statement with one
// row holding the statement, and records each call. Header-only; not used by
// the programs.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/io/io_testing.h"
#include "base/proc/fake_commander_testing.h"
#include "db/dravikctl/client/node_connector.h"

namespace traskel::db::sql {

// A dravikctl at API version `api` that fails the statements starting with
// "bad" and answers the others with one row holding the statement.
struct ScriptedCtl {
  explicit ScriptedCtl(int api)
      : fake([api](const base::proc::FakeCall& call) -> base::proc::FakeReply {
          auto sub = std::find_if(call.args.begin(), call.args.end(),
                                  [](const std::string& a) { return a == "api-version" || a == "query"; });
          if (sub != call.args.end() && *sub == "api-version") {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return {R"({"version": )" + std::to_string(api) + "}"};
          }
          auto sql = std::find(call.args.begin(), call.args.end(), "--sql");
          std::string text = sql + 1 < call.args.end() ? *(sql + 1) : "";
          if (text.starts_with("bad")) return {"", "Error 1064: bad\n", 1};
          return {R"({"columns": ["sql"], "rows": [{"sql": ")" + text + R"("}]})"};
        }),
        conn{"AB12", std::make_shared<dravikctl::client::Client>(
                         fake.Get(), dravikctl::client::Config{"", "", streams.io.get()})} {}

  // Each call after the default arguments, joined by blanks.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const auto& call : fake.Calls()) {
      std::string line;
      for (size_t i = 2; i < call.args.size(); ++i) line += (i > 2 ? " " : "") + call.args[i];
      lines.push_back(line);
    }
    return lines;
  }

  base::io::testing::Streams streams;
  base::proc::FakeCommander fake;
  dravikctl::client::NodeConnector conn;
};

}  // namespace traskel::db::sql
