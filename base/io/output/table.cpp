/*
 * Draws a bordered text table from header, footer and body cells. Format first measures all cells
 * through one Renderer, which gathers the widest line of each column, and only then draws borders
 * and lines with those widths. Cells may hold several lines, and a row is as tall as its tallest
 * cell.
 */
#include "base/io/output/table.h"

#include <algorithm>
#include <string_view>

#include "base/io/output/width.h"

namespace traskel::base::io::output {

namespace {

enum class Align { kLeft, kCenter };

// A cell cut at its line feeds, with the display width of each line.
struct Cell {
  // These view the text given to Split, so that string must outlive the cell.
  std::vector<std::string_view> lines;
  std::vector<size_t> widths;
};

// There is always at least one line: empty text gives one empty line, and "a\n" gives "a" and an
// empty line.
Cell Split(std::string_view text) {
  Cell cell;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    cell.lines.push_back(line);
    cell.widths.push_back(DisplayWidth(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return cell;
}

class Renderer {
 public:
  explicit Renderer(size_t columns) : widths_(columns, 0) {}

  // Widths only grow here, so every row must be measured before the first Border or Line call. A
  // row with fewer texts than columns is filled up with empty cells.
  std::vector<Cell> Measure(const std::vector<std::string>& texts) {
    std::vector<Cell> cells;
    cells.reserve(widths_.size());
    for (size_t i = 0; i < widths_.size(); ++i) {
      cells.push_back(Split(i < texts.size() ? std::string_view(texts[i]) : std::string_view()));
      for (size_t w : cells.back().widths) widths_[i] = std::max(widths_[i], w);
    }
    return cells;
  }

  void Border(std::string& out) const {
    out += '+';
    for (size_t w : widths_) {
      // The two extra dashes match the blank that Line puts on each side of a cell.
      out.append(w + 2, '-');
      out += '+';
    }
    out += '\n';
  }

  void Line(std::string& out, const std::vector<Cell>& cells, Align align) const {
    size_t height = 0;
    for (const Cell& c : cells) height = std::max(height, c.lines.size());
    for (size_t line = 0; line < height; ++line) {
      out += '|';
      for (size_t i = 0; i < widths_.size(); ++i) {
        const Cell& c = cells[i];
        std::string_view text = line < c.lines.size() ? c.lines[line] : std::string_view();
        // This cannot wrap below zero, because Measure has already raised the column to at least
        // this line's width.
        size_t spare = widths_[i] - (line < c.widths.size() ? c.widths[line] : 0);
        // An odd remainder goes to the right: a two-wide title in a five-wide column has spare 3
        // and left 1, so two blanks precede it and three follow, margins included.
        size_t left = align == Align::kCenter ? spare / 2 : 0;
        out.append(1 + left, ' ');
        out += text;
        out.append(spare - left + 1, ' ');
        out += '|';
      }
      out += '\n';
    }
  }

 private:
  std::vector<size_t> widths_;
};

}  // namespace

TableFormatter& TableFormatter::SetHeader(std::vector<std::string> cells) {
  header_ = std::move(cells);
  return *this;
}

TableFormatter& TableFormatter::SetFooter(std::vector<std::string> cells) {
  footer_ = std::move(cells);
  return *this;
}

TableFormatter& TableFormatter::SetLeftAlignment() {
  left_aligned_ = true;
  return *this;
}

TableFormatter& TableFormatter::Append(std::vector<std::string> cells) {
  rows_.push_back(std::move(cells));
  return *this;
}

core::Result<std::string> TableFormatter::Format(output::Format format) const {
  // This check comes first, so a table without rows gives ErrEmptyTable in any format, even with a
  // header set.
  if (rows_.empty()) return ErrEmptyTable;
  if (format != TextFormat) return ErrUnsupportedFormat;

  size_t columns = std::max(header_.size(), footer_.size());
  for (const auto& row : rows_) columns = std::max(columns, row.size());

  Renderer renderer(columns);
  std::vector<Cell> header = renderer.Measure(header_);
  std::vector<Cell> footer = renderer.Measure(footer_);
  std::vector<std::vector<Cell>> rows;
  rows.reserve(rows_.size());
  for (const auto& row : rows_) rows.push_back(renderer.Measure(row));

  // The alignment setting affects header and footer only; body rows are drawn left-aligned either
  // way.
  const Align titles = left_aligned_ ? Align::kLeft : Align::kCenter;
  std::string& out = out_;
  renderer.Border(out);
  if (!header_.empty()) {
    renderer.Line(out, header, titles);
    renderer.Border(out);
  }
  for (const auto& row : rows) renderer.Line(out, row, Align::kLeft);
  if (!footer_.empty()) {
    renderer.Border(out);
    renderer.Line(out, footer, titles);
  }
  renderer.Border(out);
  return out;
}

TableFormatter NewTableFormatter() { return TableFormatter(); }

}  // namespace traskel::base::io::output
