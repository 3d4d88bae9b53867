/*
 * Registers collect-local alone or, when an executable path is supplied, collect-kube as well,
 * after storing that path in a function-local static that ExecutablePath() hands out by reference.
 */
#include "report/cmd/root.h"

#include "report/cmd/collect_kube.h"
#include "report/cmd/collect_local.h"
#include "traskel/cmd/shape.h"

namespace report::cmd {

void AddCommands(traskel::config::Env& env, const traskel::cmd::Root& root) {
  traskel::cmd::AddCommand(root, CollectLocal(env));
}

void AddCommands(traskel::config::Env& env, const traskel::cmd::Root& root, const std::string& executable_path) {
  ExecutablePath() = executable_path;
  AddCommands(env, root);
  traskel::cmd::AddCommand(root, CollectKube(env, executable_path));
}

std::string& ExecutablePath() {
  static std::string path;
  return path;
}

}  // namespace report::cmd
