// plenk-deploy: the program's entry point.
#include "programs/deploy/commands.h"
#include "programs/program.h"

// Main adds the shared commands first, then calls deploy::AddCommands, and returns the exit
// status.
int main(int argc, char** argv) {
  return traskel::programs::Main(
      {"plenk-deploy", "plenk-deploy helps you deploy a Quarnel DB cluster", traskel::programs::deploy::AddCommands},
      argc, argv);
}
