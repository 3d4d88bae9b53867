/*
 * Builds outline trees and renders them as indented, bulleted lines. An Item turns whatever it is
 * given into a shared, constant element, and a Tree just collects those pointers. Rendering is one
 * recursive walk: a tree adds no text of its own besides line feeds and passes level + 1 down, and
 * String turns that level into blanks and a bullet.
 */
#include "base/text/outline/outline.h"

namespace traskel::base::text::outline {

namespace {

constexpr std::string_view kBullets[] = {"·", "-", "+", "*"};

std::shared_ptr<const Tree> Nested(Tree tree) {
  return std::make_shared<const Tree>(std::move(tree));
}

}  // namespace

std::string String::RenderAt(int level) const {
  // Returning before the indentation keeps an empty text free of blanks and bullet at every level;
  // the tree still separates it with line feeds, which makes the empty line.
  if (text_.empty()) return {};
  if (level <= 0) return text_;
  std::string out(2 * static_cast<size_t>(level), ' ');
  // Level 1 takes index 0, "·", after two blanks; level 5 gives (5 - 1) % 4 = 0 and so "·" again,
  // after ten.
  out += kBullets[(level - 1) % 4];
  out += ' ';
  out += text_;
  return out;
}

Item::Item(const char* text) : element_(std::make_shared<const String>(text)) {}
Item::Item(std::string text) : element_(std::make_shared<const String>(std::move(text))) {}
Item::Item(std::string_view text) : element_(std::make_shared<const String>(std::string(text))) {}
Item::Item(std::initializer_list<Item> nested) : element_(Nested(Outline(nested))) {}
Item::Item(const std::vector<std::string>& nested) : element_(Nested(OutlineStrings(nested))) {}

Tree& Tree::Add(Item element) {
  elements_.push_back(element.element());
  return *this;
}

Tree& Tree::AddOpt(bool add, Item element) {
  if (add) Add(std::move(element));
  return *this;
}

std::string Tree::RenderAt(int level) const {
  std::string out;
  bool first = true;
  for (const auto& element : elements_) {
    // Skipped before the separator is written, since otherwise an empty nested tree would leave a
    // blank line.
    if (auto* nested = dynamic_cast<const Tree*>(element.get()); nested && nested->empty()) {
      continue;
    }
    // A flag is needed because out can still be empty after an element: {"", "x"} must give "\nx".
    if (!first) out += '\n';
    first = false;
    out += element->RenderAt(level + 1);
  }
  return out;
}

Tree Outline(std::initializer_list<Item> elements) {
  Tree tree;
  for (const Item& element : elements) tree.Add(element);
  return tree;
}

Tree OutlineStrings(const std::vector<std::string>& texts) {
  Tree tree;
  for (const auto& text : texts) tree.Add(text);
  return tree;
}

MaybeTree ConcatTrees(const MaybeTree& first, std::initializer_list<MaybeTree> rest) {
  return ConcatTrees(first, std::vector<MaybeTree>(rest));
}

MaybeTree ConcatTrees(const MaybeTree& first, const std::vector<MaybeTree>& rest) {
  MaybeTree out = first;
  for (const MaybeTree& tree : rest) {
    if (!tree || tree->empty()) continue;
    // Created only once there is an element to add, so an absent first tree stays absent when the
    // others are absent or empty.
    if (!out) out.emplace();
    for (const auto& element : tree->Elements()) out->Add(element);
  }
  return out;
}

}  // namespace traskel::base::text::outline
