// The `collect` command: a report of every host of the cluster.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/flags/paths.h"
#include "cli/shape.h"
#include "model/env/env.h"
#include "model/host_selection/host_selection.h"
#include "ops/report/driver/collect.h"
#include "ops/report/schema/registry.h"

namespace report::cmd {

struct CollectOptions {
  std::unique_ptr<schema::Registry> Registry;
  util::PflagAbsPath OutputPath;
  std::vector<std::string> Hosts;
  std::string MergePath;
  util::PflagAbsPath TempDir;
  util::PflagAbsPath RemoteTempDir;
  std::unique_ptr<traskel::host_selection::HostNamesFlag> HostFlag;

  CollectOptions();
  driver::CollectOptions ForDriver() const;
};

traskel::cmd::Command Collect(traskel::config::Env& env, const std::string& executable_path);

util::Error PreRunCollect(traskel::config::Env& env, CollectOptions& options);

// A deprecated flag: hidden from help, its use noted on standard error.
void AddDeprecatedFlag(CLI::Option* option, const std::string& why);

}  // namespace report::cmd
