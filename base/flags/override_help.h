// The help flag that every command of a program shows.
#pragma once

namespace CLI {
class App;
}

namespace traskel::base::flags {

// Gives `root` and, depth first, every command below it the flag -h/--help
// with the usage text "Help for <command name>", in place of the
// framework's own help text.
void OverrideHelp(CLI::App* root);
// The same for `cmd` alone (its flag goes last among its flags).
void SetHelpFlag(CLI::App& cmd);

}  // namespace traskel::base::flags
