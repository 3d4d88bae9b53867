// plenk-admin: the program's entry point.
#include "programs/admin/root.h"
#include "programs/program.h"

int main(int argc, char** argv) {
  return apps::Main({"plenk-admin", "plenk-admin helps you manage a Quarnel DB cluster", admin::cmd::AddCommands}, argc, argv);
}
