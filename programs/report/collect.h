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

namespace traskel::programs::report {

struct CollectOptions {
  std::unique_ptr<ops::report::schema::Registry> Registry;
  base::flags::PflagAbsPath OutputPath;
  std::vector<std::string> Hosts;
  std::string MergePath;
  base::flags::PflagAbsPath TempDir;
  base::flags::PflagAbsPath RemoteTempDir;
  std::unique_ptr<model::host_selection::HostNamesFlag> HostFlag;

  CollectOptions();
  ops::report::driver::CollectOptions ForDriver() const;
};

cli::Command Collect(model::env::Env& env, const std::string& executable_path);

base::core::Error PreRunCollect(model::env::Env& env, CollectOptions& options);

// A deprecated flag: hidden from help, its use noted on standard error.
void AddDeprecatedFlag(CLI::Option* option, const std::string& why);

}  // namespace traskel::programs::report
