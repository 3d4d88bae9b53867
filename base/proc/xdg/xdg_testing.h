// Test helper: a command runner that answers `printenv` from a table, so that
// tests choose what the XDG resolution sees. Header-only; not used by the
// programs.
#pragma once

#include <map>
#include <string>

#include "base/proc/fake_commander_testing.h"

namespace traskel::base::proc::xdg::testing {

// Answers the resolver's one read of the variables, `sh -c "printf '%s\0'
// "${NAME-}" ..."`, and `printenv NAME`, from (*vars): a name missing from the
// table prints nothing (printenv exits 1 as it does); any other program exits
// 127. The table is read at each call, so a test may change it between runs.
inline proc::FakeCommander FakePrintenv(const std::map<std::string, std::string>* vars) {
  return proc::FakeCommander([vars](const proc::FakeCall& call) {
    if (call.program == "sh" && call.args.size() == 2 && call.args[0] == "-c" &&
        call.args[1].starts_with("printf '%s\\0'")) {
      std::string out;
      const std::string& script = call.args[1];
      for (size_t at = script.find("${"); at != std::string::npos; at = script.find("${", at)) {
        size_t end = script.find("-}", at);
        if (end == std::string::npos) break;
        auto it = vars->find(script.substr(at + 2, end - at - 2));
        out += (it == vars->end() ? std::string() : it->second) + '\0';
        at = end;
      }
      return proc::FakeReply{out, "", 0};
    }
    if (call.program != "printenv") return proc::FakeReply{"", "", 127};
    auto it = vars->find(call.args.at(0));
    if (it == vars->end()) return proc::FakeReply{"", "", 1};
    return proc::FakeReply{it->second + "\n", "", 0};
  });
}

}  // namespace traskel::base::proc::xdg::testing
