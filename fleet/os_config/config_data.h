// The text merges of a host's operating-system configuration: the kernel
// settings file and the files that get lines appended (limits, boot unit,
// boot script).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace traskel::fleet::os_config {

// The text split into lines at "\n", "\r\n" or "\r" (empty lines included;
// a text ending in a line break gives a last empty line).
std::vector<std::string> SplitLines(std::string_view text);

// The new text of a host's sysctl file, from its current content:
//   - the comment lines (first character "#" or ";"), in their order;
//   - then the other lines without "=", unchanged, in their order;
//   - then one "name=value" line per setting: the database's defaults with
//     the file's settings merged over them. A line is split at its first
//     "="; the name loses its surrounding white space, the value is kept as
//     written. vm.overcommit_memory of exactly "2" brings
//     vm.overcommit_ratio=99.
// Empty lines are dropped. Each call starts from a fresh copy of the
// defaults, so one host's settings never reach another's file.
std::string GetConfigureSysctlData(std::string_view existing);

// `existing` followed by every line of `text` that does not yet occur
// anywhere in it (a plain substring test), each with a line break. A line
// break goes first when `existing` does not end in one, so that its last
// line and the first new one stay apart. Empty lines are never added.
std::string CreateConfigData(std::string_view text, std::string_view existing);

}  // namespace traskel::fleet::os_config
