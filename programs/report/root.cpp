#include "report/cmd/root.h"

#include "report/cmd/calibrate.h"
#include "report/cmd/calibrate_blob_storage.h"
#include "report/cmd/check.h"
#include "report/cmd/collect.h"
#include "report/cmd/collect_kube.h"
#include "report/cmd/collect_local.h"
#include "report/cmd/send_alert.h"
#include "traskel/cmd/shape.h"

namespace report::cmd {

void AddCommands(traskel::config::Env& env, const traskel::cmd::Root& root) {
  AddCommands(env, root, ExecutablePath());
}

void AddCommands(traskel::config::Env& env, const traskel::cmd::Root& root, const std::string& executable_path) {
  ExecutablePath() = executable_path;
  // In the order of construction; help lists them by name.
  traskel::cmd::AddCommand(root, CollectLocal(env));
  traskel::cmd::AddCommand(root, Collect(env, executable_path));
  traskel::cmd::AddCommand(root, CollectKube(env, executable_path));
  traskel::cmd::AddCommand(root, Check(env));
  traskel::cmd::AddCommand(root, CollectAndCheck(env, executable_path));
  traskel::cmd::AddCommand(root, Calibrate(env));
  traskel::cmd::AddCommand(root, CalibrateBlobStorage(env));
  traskel::cmd::AddCommand(root, SendAlert(env, executable_path));
}

std::string& ExecutablePath() {
  static std::string path;
  return path;
}

}  // namespace report::cmd
