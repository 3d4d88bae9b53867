// The bordered text table behind every tabular result:
//
//   +------+-------+
//   | NAME | PORT  |      header cells centred (the smaller half of the
//   +------+-------+      spare room on the left), or left aligned
//   | h1   | 3306  |      cells left aligned; a cell with line feeds spans
//   | h2   | 3307  |      several lines; nothing is wrapped
//   +------+-------+
//   | ALL  |   2   |      footer (when set), centred like the header
//   +------+-------+
//
// Columns are as wide as their widest cell in display width (wide characters
// count two, colour codes nothing). Rows with fewer cells than the table has
// columns get empty cells.
#pragma once

#include <string>
#include <vector>

#include "base/core/result.h"
#include "base/io/output/formatter.h"

namespace traskel::base::io::output {

class TableFormatter final : public Formatter {
 public:
  TableFormatter() = default;

  TableFormatter& SetHeader(std::vector<std::string> cells);
  TableFormatter& SetFooter(std::vector<std::string> cells);
  // Header, footer and cells all left aligned.
  TableFormatter& SetLeftAlignment();
  TableFormatter& Append(std::vector<std::string> cells);

  // ErrEmptyTable without rows (whatever the format), ErrUnsupportedFormat
  // for anything but TextFormat, else the table. The table is rendered into
  // the formatter's buffer, so a second call returns two copies: make one
  // formatter per rendering.
  core::Result<std::string> Format(output::Format format) const override;

 private:
  std::vector<std::string> header_;
  std::vector<std::string> footer_;
  std::vector<std::vector<std::string>> rows_;
  bool left_aligned_ = false;
  mutable std::string out_;
};

// An empty table with left-aligned cells and centred header.
TableFormatter NewTableFormatter();

}  // namespace traskel::base::io::output
