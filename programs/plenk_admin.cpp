// plenk-admin: the program's entry point.
#include "programs/admin/root.h"
#include "programs/program.h"

// Passes admin::AddCommands to the shared Main, whose result becomes the process's exit status.
int main(int argc, char** argv) {
  return traskel::programs::Main(
      {"plenk-admin", "plenk-admin helps you manage a Quarnel DB cluster", traskel::programs::admin::AddCommands}, argc,
      argv);
}
