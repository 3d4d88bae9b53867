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

namespace deploy::cmd {

using traskel::config::Env;

struct InstallOptions {
  traskel::brisel::ReleaseSpec Version;
  util::PflagAbsPath FilePath;
  traskel::system::pkg::PflagPackageType ForcePackageFormat;
  util::PflagAbsPath PreinstalledPath;
  std::vector<std::string> Hosts;
  bool All = false;
};

struct ListVersionsOptions {
  traskel::system::pkg::PflagPackageType ForcePackageFormat;
};

struct UninstallOptions {
  std::string Version;
  bool AllVersions = false;
  traskel::system::pkg::PflagPackageType ForcePackageFormat;
  std::vector<std::string> Hosts;
  bool All = false;
  bool IgnoreNodesExistError = false;
};

struct DestroyClusterOptions {
  traskel::system::pkg::PflagPackageType ForcePackageFormat;
  bool SkipUninstall = false;
};

inline constexpr std::string_view kMsgPreinstalledPathForm =
    "must be of the form 'quarneldb-server-<version>*' or 'dravik-server-<version>*'";

util::Error ValidateInstallOptions(const InstallOptions& o, io::API& io);
util::Error RunInstall(Env& env, lowlevel::Commands& commands, InstallOptions& o);
util::Error RunListVersions(Env& env, lowlevel::Commands& commands, ListVersionsOptions& o);
util::Error ValidateUninstallOptions(const UninstallOptions& o);
io::ActionWithPlan UninstallActionWithPlan(Env& env, lowlevel::Commands& commands, UninstallOptions options);
util::Error RunUninstall(Env& env, lowlevel::Commands& commands, UninstallOptions& o);
util::Error RunDestroyCluster(Env& env, lowlevel::Commands& commands, DestroyClusterOptions& o);

traskel::cmd::Command Install(Env& env, lowlevel::Commands& commands);
traskel::cmd::Command ListVersions(Env& env, lowlevel::Commands& commands);
traskel::cmd::Command Uninstall(Env& env, lowlevel::Commands& commands);
traskel::cmd::Command DestroyCluster(Env& env, lowlevel::Commands& commands);

// install, list-versions, uninstall and destroy-cluster, after the shared
// commands.
void AddCommands(Env& env, const traskel::cmd::Root& root);

}  // namespace deploy::cmd
