// SQL scripts as lists of statements: placeholders filled in, comments
// dropped, and the statement delimiter changeable by DELIMITER lines so that
// bodies with inner semicolons stay whole.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/resources_packer/resources_packer.h"

namespace traskel::db::sql {

// The statements of the script `fileName` of `box`: the script is split
// first (PrepareDDL), then every "{{key}}" of `placeholders` in each statement
// is replaced by its value, so a value never changes how the script splits
// (a "--", a line feed or a delimiter in it stays inside its statement). The
// read error is returned unchanged.
base::core::Result<std::vector<std::string>> ProcessDDL(const std::string& fileName,
                                                        const base::resources_packer::Box& box,
                                                        const std::map<std::string, std::string>& placeholders);

// Splits a script into statements, line by line: lines are trimmed; "--"
// starts a comment to the end of the line (also inside quotes); a line
// beginning with DELIMITER (any case) while no statement is pending sets the
// delimiter to its next word; a statement ends with the line that ends with
// the delimiter, its lines joined by single blanks, every trailing character
// of the delimiter cut. A statement left without its delimiter at the end is
// dropped. A DELIMITER line without a word keeps the current delimiter.
std::vector<std::string> PrepareDDL(std::string_view text);

}  // namespace traskel::db::sql
