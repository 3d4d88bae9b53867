/*
 * Checks that a filter in front of a writer withholds everything up to a start token and forwards
 * the rest, however the token is split over writes. One test compares the text collected in a
 * string with the expected remainder; the other puts a failing target behind the filter to see
 * when its errors surface.
 */
#include "base/fs/skip_writer.h"

#include <gtest/gtest.h>

namespace traskel::base::fs {
namespace {

// Takes everything until it is told to fail.
class FailingWriter final : public core::Writer {
 public:
  core::Error Write(std::string_view data) override {
    if (fail_) return core::MakeError("broken pipe");
    got_ += data;
    return {};
  }
  bool fail_ = false;
  std::string got_;
};

TEST(SkipWriterTest, PassesOnlyWhatFollowsTheToken) {
  struct Case {
    std::vector<std::string> chunks;
    std::string want;
  };
  // In the last case the second AB makes ABAB, cut to BAB; C! then completes BABC! and only "!" is
  // left to pass on.
  for (const Case& c : std::vector<Case>{
           {{"xxAB", "Cdata"}, "data"},
           {{"xxABCyy"}, "yy"},
           {{"A", "B", "C", "", "1", "ABC"}, "1ABC"},
           {{"password: ", "\nABC"}, ""},
           {{"no token here"}, ""},
           {{"AB", "AB", "C!"}, "!"},
       }) {
    core::StringWriter out;
    SkipWriter w = NewSkipWriter(out, "ABC");
    for (const std::string& chunk : c.chunks) ASSERT_FALSE(w.Write(chunk));
    EXPECT_EQ(out.str(), c.want);
  }
  core::StringWriter out;
  SkipWriter all(out, "");
  ASSERT_FALSE(all.Write("everything"));
  EXPECT_EQ(out.str(), "everything");
}

TEST(SkipWriterTest, TargetErrorsPassThroughOnlyOncePassing) {
  FailingWriter target;
  target.fail_ = true;
  SkipWriter w(target, "TOK");
  EXPECT_FALSE(w.Write("noise")) << "searching never fails";
  EXPECT_FALSE(w.Write("TOK")) << "nothing after the token to hand over";
  core::Error err = w.Write("data");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "broken pipe");
}

}  // namespace
}  // namespace traskel::base::fs
