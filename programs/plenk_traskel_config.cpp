// plenk-traskel-config: the program's entry point.
#include "apps/program.h"
#include "traskel-config/cmd/root.h"

int main(int argc, char** argv) {
  return apps::Main({"plenk-traskel-config", "plenk-traskel-config configures Quarnel DB Traskel",
                     traskel_config::cmd::AddCommands},
                    argc, argv);
}
