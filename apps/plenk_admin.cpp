// plenk-admin: the program's entry point.
#include "apps/program.h"

int main(int argc, char** argv) {
  return apps::Main({"plenk-admin", "plenk-admin helps you manage a Quarnel DB cluster", nullptr}, argc, argv);
}
