// What a program's bash completion script offers, asked of a real bash.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>

#include "base/core/context.h"
#include "base/core/stream.h"
#include "base/proc/exec.h"

namespace traskel::tests::support {

// What the bash completion script `script` of program `program` offers for
// the command line `line` (its words as bash splits them): the words of
// COMPREPLY, blank-separated, and a line feed.
inline std::string BashCompletes(const std::string& script, const std::string& program, const std::string& line) {
  std::string function = "_" + program;
  for (char& c : function) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  auto out = std::make_shared<base::core::StringWriter>();
  auto cmd = base::proc::NewCommander({base::proc::Execer})(
      base::core::Context::Background(), "bash",
      {"-c", "source " + script + "; COMP_WORDS=(" + line + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); " + function +
                 "; echo \"${COMPREPLY[*]}\""});
  cmd->SetStdout(out);
  EXPECT_TRUE(cmd->Run().ok()) << "bash completing: " << line;
  return out->str();
}

}  // namespace traskel::tests::support
