// plenk-report: the program's entry point.
#include <cstdio>
#include <string>

#include "ops/report/driver/local.h"
#include "programs/program.h"
#include "programs/report/root.h"

int main(int argc, char** argv) {
  // The program copies itself to remote hosts: without its own path nothing
  // else is built.
  auto executable = traskel::ops::report::driver::ExecutablePath();
  if (!executable.ok()) {
    std::string line = executable.error().Message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  std::string path = *executable;
  return traskel::programs::Main({"plenk-report", "plenk-report creates and diagnoses Quarnel DB cluster reports",
                                  [path](traskel::model::env::Env& env, const traskel::cli::Root& root) {
                                    traskel::programs::report::AddCommands(env, root, path);
                                  }},
                                 argc, argv);
}
