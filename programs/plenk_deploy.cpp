// plenk-deploy: the program's entry point.
#include "apps/program.h"
#include "deploy/cmd/commands.h"

int main(int argc, char** argv) {
  return apps::Main({"plenk-deploy", "plenk-deploy helps you deploy a Quarnel DB cluster",
                     deploy::cmd::AddCommands},
                    argc, argv);
}
