// plenk-report: the program's entry point.
#include "apps/program.h"
#include "report/cmd/root.h"

int main(int argc, char** argv) {
  return apps::Main({"plenk-report", "plenk-report creates and diagnoses Quarnel DB cluster reports", report::cmd::AddCommands}, argc, argv);
}
