// Text for a terminal from any source (arguments, files, peers): control
// characters other than tab and line feed are written visibly escaped, the
// way Go's %q writes them, so that no text can move the cursor, retitle the
// terminal or split a table row.
#pragma once

#include <string>
#include <string_view>

namespace io {

// False (and `out` untouched) when `text` holds nothing to escape; else
// `out` is `text` with each C0 control but tab and line feed, DEL and each
// C1 control (U+0080 to U+009F) escaped: "\a", "\b", "\f", "\r", "\v",
// "\x1b", "\x7f", "\u009b".
bool EscapeControls(std::string_view text, std::string* out);

}  // namespace io
