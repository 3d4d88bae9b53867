// plenk-traskel-config: the program's entry point.
#include "programs/program.h"
#include "programs/traskel-config/root.h"

// AddCommands already has the signature that Main expects, so it is passed directly, with no
// lambda to bind arguments.
int main(int argc, char** argv) {
  return traskel::programs::Main({"plenk-traskel-config", "plenk-traskel-config configures Quarnel DB Traskel",
                                  traskel::programs::traskel_config::AddCommands},
                                 argc, argv);
}
