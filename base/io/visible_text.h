// Text for a terminal from any source (arguments, files, peers): control
// characters other than tab and line feed are written visibly escaped, the
// way Go's %q writes them, so that no text can move the cursor, retitle the
// terminal or split a table row.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace traskel::base::io {

// False (and `out` untouched) when `text` holds nothing to escape; else
// `out` is `text` with each C0 control but tab and line feed, DEL, each C1
// control (U+0080 to U+009F) and each byte of invalid UTF-8 escaped: "\a",
// "\b", "\f", "\r", "\v", "\x1b", "\x7f", "\u009b", "\xff".
bool EscapeControls(std::string_view text, std::string* out);

// Whether `word` holds only colour sequences ("\x1b[" digits and ";" "m")
// besides text that EscapeControls leaves as it is, and at least one of them.
bool IsColouredWord(std::string_view word);

// `text` with the controls escaped except in the first occurrence of each
// coloured word of `own` (words that are not coloured words are ignored).
std::string EscapeControlsKeeping(std::string_view text, const std::vector<std::string>& own);

}  // namespace traskel::base::io
