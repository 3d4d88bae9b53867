/*
 * Joins shell steps into one script and splits its output back into an answer for each step.
 * RunBatch makes the mark and gives it to both BatchScript and ParseBatch, which must agree on it
 * and on the steps, since a step's index is the name of its frame.
 */
#include "base/proc/batch.h"

#include <fmt/format.h>

#include "base/core/textcompat.h"
#include "base/crypto/uuid.h"
#include "base/proc/framed_runs.h"
#include "base/proc/run_output.h"
#include "base/text/shellquote.h"

namespace traskel::base::proc {

std::string BatchScript(const std::vector<BatchStep>& steps, const std::string& mark) {
  const Frames frames(mark);
  std::string script;
  for (size_t i = 0; i < steps.size(); ++i) {
    script += frames.Step(std::to_string(i), steps[i].shell);
    // Reads the step's status from `s`. It leaves with 0 so that the failure shows in the step's
    // answer and not as a failed command.
    if (steps[i].stops) script += "[ \"$s\" -eq 0 ] || exit 0; ";
  }
  // Gives status 0 at the end, whatever the last step did, and a valid script when there are no
  // steps.
  script += ":";
  return script;
}

core::Result<std::vector<BatchAnswer>> ParseBatch(std::string_view output, const std::vector<BatchStep>& steps,
                                                  const std::string& mark) {
  const std::vector<Frame> frames = Frames(mark).Parse(output);
  std::vector<BatchAnswer> answers(steps.size());
  size_t next = 0;  // the frames are the steps', in the steps' order
  for (size_t i = 0; i < steps.size(); ++i) {
    // The remaining answers keep their default, `ran` false.
    if (i > 0 && answers[i - 1].ran && answers[i - 1].code != 0 && steps[i - 1].stops) break;
    const std::string name = std::to_string(i);
    while (next < frames.size() && frames[next].name != name) ++next;
    if (next == frames.size()) {
      return core::Errorf("unexpected output of a batch of commands: {}", core::Quote(Truncate(std::string(output))));
    }
    answers[i] = {true, frames[next].answer.status, frames[next].answer.out};
    ++next;
  }
  return answers;
}

core::Result<std::vector<BatchAnswer>> RunBatch(const core::ContextPtr& ctx, const Commander& comm,
                                                const std::vector<BatchStep>& steps,
                                                const std::vector<std::string>& args) {
  const std::string mark = "::batch-" + crypto::NewUUID4() + "::";
  // The word after the script becomes $0, so `args` start at $1.
  std::vector<std::string> all = {"-c", BatchScript(steps, mark), "sh"};
  all.insert(all.end(), args.begin(), args.end());
  CmdPtr cmd = comm(ctx, "sh", all);
  cmd->SetBinaryOutput();
  Output ran = RunAndGetOutput(*cmd);
  if (ran.err) return ran.err;
  return ParseBatch(ran.out, steps, mark);
}

}  // namespace traskel::base::proc
