// plenk-deploy: the program's entry point.
#include "apps/program.h"

int main(int argc, char** argv) {
  return apps::Main({"plenk-deploy", "plenk-deploy helps you deploy a Quarnel DB cluster", nullptr}, argc, argv);
}
