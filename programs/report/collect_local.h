// The `collect-local` command: a report of the host it runs on.
#pragma once

#include <memory>
#include <string>

#include "base/flags/paths.h"
#include "cli/shape.h"
#include "model/env/env.h"
#include "ops/report/schema/registry.h"

namespace report::cmd {

struct CollectLocalOptions {
  std::unique_ptr<schema::Registry> Registry;
  util::PflagAbsPath OutputPath;
  std::string Hostname = "localhost";
  std::string DravikctlPath;
  std::string DravikctlConfigPath;

  CollectLocalOptions();
};

traskel::cmd::Command CollectLocal(traskel::config::Env& env);

// Checks the selection and the output path before anything is collected.
util::Error PreRunCollectLocal(traskel::config::Env& env, CollectLocalOptions& options);
// Collects, writes the archive and prints its path once the file is closed.
util::Error RunCollectLocal(traskel::config::Env& env, CollectLocalOptions& options);

}  // namespace report::cmd
