#include "report/cmd/root.h"

#include "report/cmd/calibrate.h"
#include "report/cmd/calibrate_blob_storage.h"
#include "report/cmd/collect_local.h"
#include "traskel/cmd/shape.h"

namespace report::cmd {

void AddCommands(traskel::config::Env& env, const traskel::cmd::Root& root) {
  traskel::cmd::AddCommand(root, CollectLocal(env));
  traskel::cmd::AddCommand(root, Calibrate(env));
  traskel::cmd::AddCommand(root, CalibrateBlobStorage(env));
}

void AddCommands(traskel::config::Env& env, const traskel::cmd::Root& root, const std::string& executable_path) {
  ExecutablePath() = executable_path;
  AddCommands(env, root);
}

std::string& ExecutablePath() {
  static std::string path;
  return path;
}

}  // namespace report::cmd
