// plenk-traskel-config: the program's entry point.
#include "apps/program.h"

int main(int argc, char** argv) {
  return apps::Main({"plenk-traskel-config", "plenk-traskel-config configures Quarnel DB Traskel", nullptr}, argc, argv);
}
