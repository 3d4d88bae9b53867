// Passwords taken from the environment or asked for.
#pragma once

#include <string>
#include <string_view>

namespace traskel::base::io {

class API;

struct PasswordLookup {
  std::string password;
  bool found = false;
  // The prompt read a line (an empty password typed is one); false for the
  // variable and for the prompt's empty answer without a terminal to read.
  bool typed = false;
};

// The value of the environment variable `env_name` when it exists (even
// empty). Otherwise, when the manager is interactive, the answer to a
// password prompt with the line feeds at its ends removed; a prompt that fails
// or a manager that may not ask gives an empty password, not found.
PasswordLookup GetPassword(io::API& m, std::string_view env_name);

}  // namespace traskel::base::io
