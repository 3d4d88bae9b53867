// plenk-report: the program's entry point.
#include "apps/program.h"

int main(int argc, char** argv) {
  return apps::Main({"plenk-report", "plenk-report creates and diagnoses Quarnel DB cluster reports", nullptr}, argc, argv);
}
