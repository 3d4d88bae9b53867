// plenk-admin: the program's entry point.
#include "admin/cmd/root.h"
#include "apps/program.h"

int main(int argc, char** argv) {
  return apps::Main({"plenk-admin", "plenk-admin helps you manage a Quarnel DB cluster", admin::cmd::AddCommands}, argc, argv);
}
