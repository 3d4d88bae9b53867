/*
 * Checks the exact text of rendered outlines, and the building, copying and joining of trees. The
 * tables build trees from nested braces, so they also test which Item constructor each form of
 * argument selects. The joining test compares presence as well as text, because an absent tree and
 * an empty one are different results.
 */
#include "base/text/outline/outline.h"

#include <gtest/gtest.h>

namespace traskel::base::text::outline {
namespace {

// A renderable of its own: shows the level it was rendered at.
class LevelTag final : public Renderable {
 public:
  // Returning the level itself shows what the tree passes down: 0 for its own elements and 1
  // inside a nested list.
  std::string RenderAt(int level) const override { return "<" + std::to_string(level) + ">"; }
};

TEST(Outline, Render) {
  struct Case {
    const char* name;
    Tree tree;
    std::string want;
  };
  // In the row with six nested lists, "6" stands at level 6: twelve blanks and, from (6 - 1) % 4 =
  // 1, the bullet "-". Rows with empty trees expect no line for them, while rows with empty texts
  // expect a line without blanks or bullet.
  const Case cases[] = {
      {"nested lists and a final empty line", Outline({"Plan", {"a", {"b"}}, ""}),
       "Plan\n  · a\n    - b\n"},
      {"empty tree", Outline(), ""},
      {"only an empty nested tree", Outline({Tree()}), ""},
      {"empty nested trees make no line", Outline({"a", Tree(), "b", std::vector<std::string>{}}),
       "a\nb"},
      {"a nested tree at the top stands at level 1", Outline({Outline({"x", "y"})}),
       "  · x\n  · y"},
      {"bullets per level, again from level 5",
       Outline({"0", {"1", {"2", {"3", {"4", {"5", {"6"}}}}}}}),
       "0\n"
       "  · 1\n"
       "    - 2\n"
       "      + 3\n"
       "        * 4\n"
       "          · 5\n"
       "            - 6"},
      {"empty texts are empty lines at any depth", Outline({"a", {"", "b"}}), "a\n\n  · b"},
      {"a text with line feeds is indented on its first line only", Outline({{"one\ntwo"}}),
       "  · one\ntwo"},
      {"list of texts becomes a nested tree",
       Outline({"hosts:", std::vector<std::string>{"h1", "h2"}}), "hosts:\n  · h1\n  · h2"},
      {"other renderables are kept and rendered at their level",
       Outline({LevelTag(), {LevelTag()}}), "<0>\n<1>"},
      {"strings of every form", Outline({std::string("s"), std::string_view("v"), String("S")}),
       "s\nv\nS"},
      {"OutlineStrings", OutlineStrings({"a", "", "c"}), "a\n\nc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.tree.Render(), c.want);
  }
}

TEST(Outline, AddAndAddOpt) {
  Tree tree = Outline({"a"});
  // The copy has its own list of pointers to the same elements, so later additions to tree must
  // not show up in it.
  Tree before = tree;
  tree.AddOpt(false, "skipped");
  EXPECT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree.Render(), before.Render());

  // The braces around "c" make it a nested list, not a plain text, so it is rendered one level
  // deeper with a bullet.
  tree.AddOpt(true, "b").Add({"c"});
  EXPECT_EQ(tree.Render(), "a\nb\n  · c");
  // Copies are independent values.
  EXPECT_EQ(before.Render(), "a");
}

TEST(Outline, ConcatTrees) {
  struct Case {
    const char* name;
    MaybeTree first;
    std::vector<MaybeTree> rest;
    std::optional<std::string> want;  // nullopt: absent
  };
  const Case cases[] = {
      {"flattened one level", Outline({"a", {"b"}}), {Outline({"c"}), Outline({{"d"}})},
       "a\n  · b\nc\n  · d"},
      {"absent first, elements after", std::nullopt, {std::nullopt, Outline({"x"})}, "x"},
      {"absent first, nothing after", std::nullopt, {std::nullopt, Outline()}, std::nullopt},
      {"absent first, no further trees", std::nullopt, {}, std::nullopt},
      {"present empty first stays present", Outline(), {std::nullopt}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MaybeTree got = ConcatTrees(c.first, c.rest);
    // Presence is compared first, since the text alone could not tell an absent result from the
    // empty tree that the last row expects.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->Render(), *c.want);
    }
  }
  // The braced form for a fixed number of trees.
  EXPECT_EQ(ConcatTrees(Outline({"a"}), {Outline({"b"}), std::nullopt})->Render(), "a\nb");
}

}  // namespace
}  // namespace traskel::base::text::outline
