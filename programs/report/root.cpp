/*
 * Builds the program's own commands and attaches them to a root supplied by the caller. The
 * executable path is kept in one process-wide string, which the shorter overload reads and the
 * longer one overwrites.
 */
#include "programs/report/root.h"

#include "cli/shape.h"
#include "programs/report/calibrate.h"
#include "programs/report/calibrate_blob_storage.h"
#include "programs/report/check.h"
#include "programs/report/collect.h"
#include "programs/report/collect_kube.h"
#include "programs/report/collect_local.h"
#include "programs/report/send_alert.h"

namespace traskel::programs::report {

// Passes the stored string itself, so the assignment in the other overload is a self-assignment
// that leaves it unchanged.
void AddCommands(model::env::Env& env, const cli::Root& root) { AddCommands(env, root, ExecutablePath()); }

void AddCommands(model::env::Env& env, const cli::Root& root, const std::string& executable_path) {
  ExecutablePath() = executable_path;
  // In the order of construction; help lists them by name.
  cli::AddCommand(root, CollectLocal(env));
  cli::AddCommand(root, Collect(env, executable_path));
  cli::AddCommand(root, CollectKube(env, executable_path));
  cli::AddCommand(root, Check(env));
  cli::AddCommand(root, CollectAndCheck(env, executable_path));
  cli::AddCommand(root, Calibrate(env));
  cli::AddCommand(root, CalibrateBlobStorage(env));
  cli::AddCommand(root, SendAlert(env, executable_path));
}

// Created on the first call and returned by reference, so a write through it is seen by later
// callers.
std::string& ExecutablePath() {
  static std::string path;
  return path;
}

}  // namespace traskel::programs::report
