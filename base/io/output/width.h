// Display width of terminal text, independent of the process's locale.
#pragma once

#include <cstddef>
#include <string_view>

namespace traskel::base::io::output {

// Columns that one code point takes on a terminal: 2 for wide and fullwidth
// East Asian characters (and emoji presented wide), 0 for combining marks,
// zero-width characters and controls, 1 otherwise.
int RuneWidth(char32_t rune);

// Columns that `text` takes: the UTF-8 text is decoded (an invalid byte counts
// as one replacement character) and terminal escape sequences (CSI such as
// colour codes "\x1b[31m", and OSC such as hyperlinks) count nothing. Line
// feeds are not special here: measure one line at a time.
size_t DisplayWidth(std::string_view text);

}  // namespace traskel::base::io::output
