#include "base/proc/framed_runs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/core/context.h"
#include "base/proc/batch.h"
#include "base/proc/exec.h"
#include "base/proc/run_output.h"

namespace traskel::base::proc {
namespace {

// What the frames of an output say: "NAME STATUS:OUT" each.
std::vector<std::string> Said(const std::vector<Frame>& frames) {
  std::vector<std::string> said;
  for (const auto& f : frames) said.push_back(f.name + " " + std::to_string(f.answer.status) + ":" + f.answer.out);
  return said;
}

// Hostile outputs: steps that print what looks like an end line, cut
// output, a step that never answered. What is not a whole end line of this
// mark is a step's output; a frame whose end line is missing is not there.
TEST(Frames, OnlyWholeEndLinesOfTheMarkEndAFrame) {
  const Frames frames("::m1");
  struct Case {
    const char* name;
    std::string out;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"two frames", "a\n\n::m1 one 0\nb\n::m1 two 3\n", {"one 0:a\n", "two 3:b"}},
      {"nothing printed", "\n::m1 one 0\n\n::m1 two 0\n", {"one 0:", "two 0:"}},
      {"another mark", "\n::m2 one 0\n\n::m1 one 1\n", {"one 1:\n::m2 one 0\n"}},
      {"the old end line", "::end 0\n\n::m1 one 0\n", {"one 0:::end 0\n"}},
      {"the mark within a line", "x ::m1 one 0\n\n::m1 one 2\n", {"one 2:x ::m1 one 0\n"}},
      {"the mark as a longer word", "\n::m10 one 0\n\n::m1 one 0\n", {"one 0:\n::m10 one 0\n"}},
      {"no number", "\n::m1 one zero\n\n::m1 one 0\n", {"one 0:\n::m1 one zero\n"}},
      {"a number and more", "\n::m1 one 0 0\n\n::m1 one 0\n", {"one 0:\n::m1 one 0 0\n"}},
      {"no name", "\n::m1  0\n\n::m1 one 0\n", {"one 0:\n::m1  0\n"}},
      {"truncated within the end line", "a\n\n::m1 one 0\nb\n::m1 two 1", {"one 0:a\n"}},
      {"truncated within the output", "a\n\n::m1 one 0\npartial", {"one 0:a\n"}},
      {"a step that never answered", "a\n\n::m1 one 0\n", {"one 0:a\n"}},
      {"empty", "", {}},
      {"a terminal's line ends", "a\r\n\r\n::m1 one 0\r\nb\r\n::m1 two 0\r\n", {"one 0:a\r\n", "two 0:b"}},
      {"bytes of any value", std::string("\0\n\0", 3) + "\n::m1 one 0\n", {std::string("one 0:\0\n\0", 9)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Said(frames.Parse(c.out)), c.said) << c.name;
  }
  EXPECT_EQ(frames.Find("a\n\n::m1 one 0\nb\n::m1 two 3\n", "two")->out, "b");
  EXPECT_FALSE(frames.Find("a\n\n::m1 one 0\npartial", "two"));
}

// The shell text that the frames write, run by a real sh: outputs with and
// without their line end, standard error dropped or kept, no standard
// input, a run's bound, and a step that prints this very mark in a line of
// its own with something after it.
TEST(Frames, WhatTheWriterWritesTheParserReads) {
  const Frames frames;
  const std::string script = frames.Step("lines", "echo a; echo b") + frames.Step("bare", "printf x") +
                             frames.Step("dropped", "echo out; echo err >&2; (exit 4)") +
                             frames.Step("kept", "echo err >&2", /*keep_stderr=*/true) + frames.Step("stdin", "cat") +
                             frames.Step("lookalike", "echo '" + frames.Mark() + " lookalike x'") +
                             frames.Run("bounded", {"sleep", "5"}, 1) +
                             frames.Run("quoted", {"printf", "%s", "a b"}, 0);
  // Standard error into the one output, as a terminal has it.
  auto cmd = NewCommander({Execer})(core::Context::Background(), "sh", {"-c", "exec 2>&1; " + script + ":"});
  cmd->SetBinaryOutput();
  Output ran = RunAndGetOutput(*cmd);
  ASSERT_FALSE(ran.err) << ran.err.Message();
  EXPECT_EQ(Said(frames.Parse(ran.out)),
            (std::vector<std::string>{"lines 0:a\nb\n", "bare 0:x", "dropped 4:out\n", "kept 0:err\n",
                                      "stdin 0:", "lookalike 0:" + frames.Mark() + " lookalike x\n",
                                      "bounded 124:", "quoted 0:a b"}));
}

// The batches of RunBatch are frames too: an output cut before a step that
// should have run is the batch's error, not an answer.
TEST(Frames, ABatchCutBeforeAStepsEndIsAnError) {
  const std::vector<BatchStep> steps = {{"echo a"}, {"echo b"}, {"echo c"}};
  const std::string mark = "::m1";
  auto whole = ParseBatch("a\n\n::m1 0 0\nb\n\n::m1 1 1\n", steps, mark);
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  EXPECT_TRUE((*whole)[1].ran);
  EXPECT_FALSE((*whole)[2].ran);  // the failure stopped the batch
  for (const char* cut : {"a\n\n::m1 0 0\nb\n", "a\n\n::m1 0 0\nb\n\n::m1 1 0", "a\n\n::m1 0 0\nb\n\n::m1 1 0\n"}) {
    auto answers = ParseBatch(cut, steps, mark);
    EXPECT_FALSE(answers.ok()) << cut;
  }
}

}  // namespace
}  // namespace traskel::base::proc
