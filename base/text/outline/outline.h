// Outline trees: nested bullet lines for plans, questions, multi-line errors
// and results.
//
//   base::text::outline::Outline({"Plan", {"a", {"b"}}, ""}).Render()
//
// gives "Plan\n  · a\n    - b\n": elements of the tree itself stand at
// level 0 (no indentation, no bullet), each nested list goes one level deeper
// with two blanks per level and the bullets "·", "-", "+", "*" (again "·" from
// level 5 on). An empty text is an empty line; an empty nested tree prints no
// line at all; a text with line feeds is not re-indented after its first line.
//
// A tree can be absent (nothing at all) or present and possibly empty; the
// plan machinery tells them apart. Absent is `std::nullopt` of
// `base::text::outline::MaybeTree` (= std::optional<Tree>); every Tree value is present.
#pragma once

#include <concepts>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace traskel::base::text::outline {

// Anything that renders itself at a nesting level.
class Renderable {
 public:
  virtual ~Renderable() = default;
  // The text at `level` (0 = top, no bullet); no final line feed.
  virtual std::string RenderAt(int level) const = 0;
};

// One line of text.
class String final : public Renderable {
 public:
  explicit String(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  std::string RenderAt(int level) const override;

 private:
  std::string text_;
};

class Tree;

// One element handed to a tree: a text (becomes a String), a braced list or a
// list of texts (becomes a nested Tree), or any Renderable (kept as it is).
// Elements of other kinds do not compile.
class Item {
 public:
  Item(const char* text);                         // NOLINT: implicit by design
  Item(std::string text);                         // NOLINT
  Item(std::string_view text);                    // NOLINT
  Item(std::initializer_list<Item> nested);       // NOLINT
  Item(const std::vector<std::string>& nested);   // NOLINT
  Item(std::shared_ptr<const Renderable> element) // NOLINT
      : element_(std::move(element)) {}
  template <class R>
    requires std::derived_from<std::decay_t<R>, Renderable>
  Item(R&& element)  // NOLINT
      : element_(std::make_shared<const std::decay_t<R>>(std::forward<R>(element))) {}

  const std::shared_ptr<const Renderable>& element() const { return element_; }

 private:
  std::shared_ptr<const Renderable> element_;
};

// An ordered list of elements. A value: copies share the (immutable) elements.
class Tree final : public Renderable {
 public:
  Tree() = default;

  // Appends the element; returns the tree for chaining.
  Tree& Add(Item element);
  // Appends the element only when `add` is true.
  Tree& AddOpt(bool add, Item element);

  // The text of the tree: its own elements at level 0.
  std::string Render() const { return RenderAt(-1); }
  std::string RenderAt(int level) const override;

  const std::vector<std::shared_ptr<const Renderable>>& Elements() const { return elements_; }
  bool empty() const { return elements_.empty(); }
  size_t size() const { return elements_.size(); }

 private:
  std::vector<std::shared_ptr<const Renderable>> elements_;
};

using MaybeTree = std::optional<Tree>;

// A present tree of the elements, in order (present and empty for none).
Tree Outline(std::initializer_list<Item> elements = {});
// A present tree of one String per text.
Tree OutlineStrings(const std::vector<std::string>& texts);
// The first tree's elements followed by the elements of each further tree
// (flattened one level). Absent only when `first` is absent and the further
// trees bring no element.
MaybeTree ConcatTrees(const MaybeTree& first, std::initializer_list<MaybeTree> rest);
MaybeTree ConcatTrees(const MaybeTree& first, const std::vector<MaybeTree>& rest);

}  // namespace traskel::base::text::outline
