/*
 * Runs several shell steps in one sh process and splits the combined output into an answer per
 * step. BatchScript ends each step with a line of mark, step number and exit code, and ParseBatch
 * looks for those lines, so the two must change together. RunBatch makes a new mark for each run,
 * so that a step's output does not contain it by chance.
 */
#include "util/proc/batch.h"

#include <fmt/format.h>

#include "util/core/textcompat.h"
#include "util/crypto/uuid.h"
#include "util/proc/run_output.h"
#include "util/text/shellquote.h"

namespace commander {

std::string BatchScript(const std::vector<BatchStep>& steps, const std::string& mark) {
  std::string script;
  // The braces run a step in the script's own shell: variables it sets last into later steps, and
  // an exit in it ends the script, so that ParseBatch misses the closing line and fails.
  for (size_t i = 0; i < steps.size(); ++i) {
    // The closing line begins a line of its own whatever the step wrote; a
    // step reads nothing of the script's standard input.
    script += fmt::format("{{ {}\n}} </dev/null 2>/dev/null; s=$?; printf '\\n%s {} %d\\n' {} \"$s\"; ", steps[i].shell,
                          i, util::Shellquote(mark));
    // Exits with 0 because the step's own code is already in its closing line; sh itself has not
    // failed.
    if (steps[i].stops) script += "[ \"$s\" -eq 0 ] || exit 0; ";
  }
  script += ":";
  return script;
}

util::Result<std::vector<BatchAnswer>> ParseBatch(std::string_view output, const std::vector<BatchStep>& steps,
                                                  const std::string& mark) {
  std::vector<BatchAnswer> answers(steps.size());
  size_t at = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i > 0 && answers[i - 1].ran && answers[i - 1].code != 0 && steps[i - 1].stops) break;
    // The space after the number keeps step 1 from matching the line of step 10. The leading
    // newline is the script's own, so a step that wrote "abc\n" gets back exactly that.
    const std::string closing = fmt::format("\n{} {} ", mark, i);
    const size_t found = output.find(closing, at);
    if (found == std::string_view::npos) {
      return util::Errorf("unexpected output of a batch of commands: {}", util::Quote(Truncate(std::string(output))));
    }
    std::string_view out = output.substr(at, found - at);
    if (out.ends_with('\r')) out.remove_suffix(1);  // a terminal's line end
    const size_t code_at = found + closing.size();
    size_t end = output.find('\n', code_at);
    if (end == std::string_view::npos) end = output.size();
    auto code = util::ParseInt(TrimSpace(output.substr(code_at, end - code_at)));
    if (!code.ok()) {
      return util::Errorf("unexpected output of a batch of commands: {}", util::Quote(Truncate(std::string(output))));
    }
    answers[i] = {true, static_cast<int>(*code), std::string(out)};
    at = end == output.size() ? end : end + 1;
  }
  return answers;
}

util::Result<std::vector<BatchAnswer>> RunBatch(const util::ContextPtr& ctx, const Commander& comm,
                                                const std::vector<BatchStep>& steps,
                                                const std::vector<std::string>& args) {
  const std::string mark = "::batch-" + util::NewUUID4() + "::";
  // The word after the script becomes $0, so args start at $1 in the steps.
  std::vector<std::string> all = {"-c", BatchScript(steps, mark), "sh"};
  all.insert(all.end(), args.begin(), args.end());
  CmdPtr cmd = comm(ctx, "sh", all);
  cmd->SetBinaryOutput();
  Output ran = RunAndGetOutput(*cmd);
  if (ran.err) return ran.err;
  return ParseBatch(ran.out, steps, mark);
}

}  // namespace commander
