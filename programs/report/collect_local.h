// The `collect-local` command: a report of the host it runs on.
#pragma once

#include <memory>
#include <string>

#include "base/flags/paths.h"
#include "cli/shape.h"
#include "model/env/env.h"
#include "ops/report/schema/registry.h"

namespace traskel::programs::report {

struct CollectLocalOptions {
  std::unique_ptr<ops::report::schema::Registry> Registry;
  base::flags::PflagAbsPath OutputPath;
  std::string Hostname = "localhost";
  std::string DravikctlPath;
  std::string DravikctlConfigPath;

  CollectLocalOptions();
};

cli::Command CollectLocal(model::env::Env& env);

// Checks the selection and the output path before anything is collected.
base::core::Error PreRunCollectLocal(model::env::Env& env, CollectLocalOptions& options);
// Collects, writes the archive and prints its path once the file is closed.
base::core::Error RunCollectLocal(model::env::Env& env, CollectLocalOptions& options);

}  // namespace traskel::programs::report
