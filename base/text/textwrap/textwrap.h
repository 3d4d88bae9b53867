// Indentation of multi-line texts.
#pragma once

#include <string>
#include <string_view>

namespace traskel::base::text::textwrap {

// `indent` in front of every line, empty lines included: a text that ends
// with a line feed therefore ends with the indent.
std::string Indent(std::string_view text, std::string_view indent);

// An indented multi-line literal without its common margin:
//   Dedent(R"(
//       a
//         b
//   )")  ->  "a\n  b"
// One line feed at the start and one at the end (after trailing blanks and
// tabs) are dropped, lines of only blanks and tabs become empty, and the
// longest run of leading blanks and tabs that all non-empty lines share is
// removed from each line.
std::string Dedent(std::string_view text);

}  // namespace traskel::base::text::textwrap
