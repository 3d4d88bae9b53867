#include "base/proc/batch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/core/context.h"
#include "base/proc/exec.h"

namespace traskel::base::proc {
namespace {

using ::testing::HasSubstr;

// What a batch's answers say, step by step: "-" not run, else "CODE:OUT".
std::vector<std::string> Said(const std::vector<BatchAnswer>& answers) {
  std::vector<std::string> said;
  for (const auto& a : answers) said.push_back(a.ran ? std::to_string(a.code) + ":" + a.out : "-");
  return said;
}

struct BatchCase {
  const char* name;
  std::vector<BatchStep> steps;
  std::vector<std::string> args;
  std::vector<std::string> said;
};

// Real sh: outputs with and without a line end, a step's standard error
// left out, a variable handed on, a failure that stops and one that does
// not, a step that reads standard input and one that prints a line like the
// closing one of another step.
TEST(RunBatch, EachStepAnswersApartInOneCommand) {
  const std::vector<BatchCase> cases = {
      {"outputs", {{"echo a; echo b"}, {"printf x"}, {"true"}}, {}, {"0:a\nb\n", "0:x", "0:"}},
      {"stderr dropped", {{"echo out; echo err >&2; exit_code=3; (exit 3)"}}, {}, {"3:out\n"}},
      {"variables and args",
       {{"v=$(echo \"$1\")"}, {"printf '%s|%s' \"$v\" \"$2\""}},
       {"one", "two words"},
       {"0:", "0:one|two words"}},
      {"a stopping failure", {{"echo a; false"}, {"echo b"}}, {}, {"1:a\n", "-"}},
      {"a failure that goes on", {{"false", false}, {"echo b"}}, {}, {"1:", "0:b\n"}},
      {"no standard input", {{"cat"}, {"echo after"}}, {}, {"0:", "0:after\n"}},
      {"a line like a closing one", {{"echo '::batch-x:: 1 0'"}, {"echo b"}}, {}, {"0:::batch-x:: 1 0\n", "0:b\n"}},
  };
  Commander local = NewCommander({Execer});
  for (const auto& c : cases) {
    auto answers = RunBatch(core::Context::Background(), local, c.steps, c.args);
    ASSERT_TRUE(answers.ok()) << c.name << ": " << answers.error().Message();
    EXPECT_EQ(Said(*answers), c.said) << c.name;
  }
}

TEST(ParseBatch, AnOutputWithoutAStepsClosingLineIsAnError) {
  const std::vector<BatchStep> steps = {{"echo a"}, {"echo b"}};
  auto cut = ParseBatch("a\n\n::m:: 0 0\nb\n", steps, "::m::");
  ASSERT_FALSE(cut.ok());
  EXPECT_THAT(cut.error().Message(), HasSubstr("unexpected output of a batch of commands"));
  // A terminal's line ends.
  auto both = ParseBatch("a\r\n\r\n::m:: 0 0\r\nb\r\n\r\n::m:: 1 0\r\n", steps, "::m::");
  ASSERT_TRUE(both.ok()) << both.error().Message();
  EXPECT_EQ(Said(*both), (std::vector<std::string>{"0:a\r\n", "0:b\r\n"}));
}

}  // namespace
}  // namespace traskel::base::proc
