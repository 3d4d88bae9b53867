#include "programs/report/root.h"

#include "cli/shape.h"
#include "programs/report/calibrate.h"
#include "programs/report/calibrate_blob_storage.h"
#include "programs/report/check.h"
#include "programs/report/collect.h"
#include "programs/report/collect_kube.h"
#include "programs/report/collect_local.h"
#include "programs/report/send_alert.h"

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
