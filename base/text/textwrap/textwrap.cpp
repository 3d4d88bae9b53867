/*
 * Indents and dedents text by splitting it into views of the caller's buffer and joining them into
 * a new string. Line feeds are written between lines and not after them, so a trailing line feed
 * survives as an empty last line.
 */
#include "base/text/textwrap/textwrap.h"

#include <vector>

namespace traskel::base::text::textwrap {

namespace {

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      // After a final line feed start equals text.size(), which substr accepts: "a\n" gives "a"
      // and "".
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

constexpr std::string_view kBlanks = " \t";

}  // namespace

std::string Indent(std::string_view text, std::string_view indent) {
  std::string out;
  out.reserve(text.size() + indent.size());
  bool first = true;
  for (std::string_view line : Lines(text)) {
    if (!first) out += '\n';
    first = false;
    out += indent;
    out += line;
  }
  return out;
}

std::string Dedent(std::string_view text) {
  if (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  // Trailing blanks go first, because the indentation of a closing line hides the line feed before
  // it.
  size_t last = text.find_last_not_of(kBlanks);
  if (last == std::string_view::npos) return {};
  text = text.substr(0, last + 1);
  if (text.back() == '\n') text.remove_suffix(1);

  std::vector<std::string_view> lines = Lines(text);
  std::string_view margin;
  bool have_margin = false;
  for (std::string_view& line : lines) {
    // Emptied lines take no part in the margin, so a short blank line cannot narrow it.
    if (line.find_first_not_of(kBlanks) == std::string_view::npos) {
      line = {};
      continue;
    }
    std::string_view lead = line.substr(0, line.find_first_not_of(kBlanks));
    if (!have_margin) {
      margin = lead;
      have_margin = true;
      continue;
    }
    size_t common = 0;
    while (common < margin.size() && common < lead.size() && margin[common] == lead[common]) {
      ++common;
    }
    margin = margin.substr(0, common);
  }

  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (std::string_view line : lines) {
    if (!first) out += '\n';
    first = false;
    // An emptied line can be shorter than the margin, and substr throws when it starts past the
    // end.
    if (!line.empty()) out += line.substr(margin.size());
  }
  return out;
}

}  // namespace traskel::base::text::textwrap
