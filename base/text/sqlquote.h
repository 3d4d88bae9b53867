// SQL string literals for values embedded in statement text.
#pragma once

#include <string>
#include <string_view>

namespace traskel::base::text::sql {

// The text as a MySQL-protocol string literal: between single quotes, with
// backslash, single quote, double quote, NUL, line feed, carriage return and
// Ctrl-Z escaped by a backslash ('it\'s').
std::string Quote(std::string_view text);

}  // namespace traskel::base::text::sql
