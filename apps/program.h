// The entry point shared by the four programs.
#pragma once

namespace apps {

// Runs one command line of `program` and returns the process's exit status.
int Main(const char* program, int argc, char** argv);

}  // namespace apps
