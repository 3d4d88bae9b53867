// plenk-deploy's package commands, added to the root that the programs
// share (cli). `env` and `commands` must outlive the commands.
#pragma once

#include <string>
#include <vector>

#include "base/flags/paths.h"
#include "base/io/action_with_plan.h"
#include "cli/root.h"
#include "cli/shape.h"
#include "fleet/brisel/brisel.h"
#include "fleet/pkg/types.h"
#include "ops/packages/commands.h"

namespace traskel::programs::deploy {

using model::env::Env;

// Version, FilePath and PreinstalledPath exclude one another, as do Hosts and All; with none of
// the three, the latest release is fetched.
struct InstallOptions {
  fleet::brisel::ReleaseSpec Version;
  base::flags::PflagAbsPath FilePath;
  // Ignored, with a notice, when FilePath is set, as the file decides the format.
  fleet::pkg::PflagPackageType ForcePackageFormat;
  base::flags::PflagAbsPath PreinstalledPath;
  std::vector<std::string> Hosts;
  bool All = false;
};

struct ListVersionsOptions {
  fleet::pkg::PflagPackageType ForcePackageFormat;
};

// Needs either Version or AllVersions, not both.
struct UninstallOptions {
  std::string Version;
  bool AllVersions = false;
  fleet::pkg::PflagPackageType ForcePackageFormat;
  std::vector<std::string> Hosts;
  bool All = false;
  // Set by destroy-cluster, whose uninstall is planned while the nodes still exist.
  bool IgnoreNodesExistError = false;
};

struct DestroyClusterOptions {
  fleet::pkg::PflagPackageType ForcePackageFormat;
  // Nodes and host registrations still go.
  bool SkipUninstall = false;
};

inline constexpr std::string_view kMsgPreinstalledPathForm =
    "must be of the form 'quarneldb-server-<version>*' or 'dravik-server-<version>*'";

base::core::Error ValidateInstallOptions(const InstallOptions& o, base::io::API& io);
// An active server on one host, say 8.1.30 on h2, ends the run before any download, so h1 gets
// nothing either.
base::core::Error RunInstall(Env& env, ops::packages::Commands& commands, InstallOptions& o);
// A host whose listing fails is logged and left out; the command still succeeds.
base::core::Error RunListVersions(Env& env, ops::packages::Commands& commands, ListVersionsOptions& o);
base::core::Error ValidateUninstallOptions(const UninstallOptions& o);
base::io::ActionWithPlan UninstallActionWithPlan(Env& env, ops::packages::Commands& commands, UninstallOptions options);
// An empty registry is an error unless a format is forced, since detection needs a host.
base::core::Error RunUninstall(Env& env, ops::packages::Commands& commands, UninstallOptions& o);
// Combines its steps behind one confirmation; interrupted after that, it reports what remains, as
// nothing can be restored.
base::core::Error RunDestroyCluster(Env& env, ops::packages::Commands& commands, DestroyClusterOptions& o);

cli::Command Install(Env& env, ops::packages::Commands& commands);
cli::Command ListVersions(Env& env, ops::packages::Commands& commands);
cli::Command Uninstall(Env& env, ops::packages::Commands& commands);
cli::Command DestroyCluster(Env& env, ops::packages::Commands& commands);

// install, list-versions, uninstall and destroy-cluster, after the shared
// commands.
void AddCommands(Env& env, const cli::Root& root);

}  // namespace traskel::programs::deploy
