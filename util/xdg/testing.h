// Test helper: a command runner that answers `printenv` from a table, so that
// tests choose what the XDG resolution sees. Header-only; not used by the
// programs.
#pragma once

#include <map>
#include <string>

#include "util/commander/fake.h"

namespace xdg::testing {

// `printenv NAME` prints (*vars)[NAME]; a name missing from the table exits
// 1 as printenv does, and any other program exits 127. The table is read at
// each call, so a test may change it between runs.
inline commander::FakeCommander FakePrintenv(const std::map<std::string, std::string>* vars) {
  return commander::FakeCommander([vars](const commander::FakeCall& call) {
    if (call.program != "printenv") return commander::FakeReply{"", "", 127};
    auto it = vars->find(call.args.at(0));
    if (it == vars->end()) return commander::FakeReply{"", "", 1};
    return commander::FakeReply{it->second + "\n", "", 0};
  });
}

}  // namespace xdg::testing
