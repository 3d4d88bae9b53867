#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/flags/value.h"
#include "base/text/text_format.h"
#include "cli/shape.h"
#include "ops/setup_cluster/engine.h"
#include "ops/upgrade/package_adapter.h"
#include "programs/deploy/commands.h"
#include "programs/deploy/setup_commands.h"
#include "programs/deploy/ui/server.h"
#include "programs/deploy/upgrade/upgrade_command.h"

namespace traskel::programs::deploy {

using cli::Command;
using cli::MakeCommand;

namespace {

const std::string kForceHelp(fleet::pkg::kForcePackageFormatDescription);

}  // namespace

Command Install(Env& env, ops::packages::Commands& commands) {
  return cli::MakeCommand<InstallOptions>(
      "install", "Install `quarneldb-server` on a host", "",
      [](CLI::App& cmd, InstallOptions& o) {
        cmd.add_option("--host", o.Hosts, "Specify host(s) to use");
        cmd.add_flag("--all", o.All, "Use all hosts");
        base::flags::AddFlag(cmd, "--file-path", o.FilePath, "The quarneldb-server package to install");
        base::flags::AddFlag(cmd, "--preinstalled-path", o.PreinstalledPath,
                             fmt::format("The path to the folder ({}) that contains the quarneldb-server "
                                         "binaries. The folder contains the unpacked tarball file of "
                                         "quarneldb-server. (ADVANCED)",
                                         kMsgPreinstalledPathForm));
        base::flags::AddFlag(cmd, "--force-package-format", o.ForcePackageFormat, kForceHelp);
        base::flags::AddFlag(cmd, "--version", o.Version, "The version of quarneldb-server to install");
      },
      nullptr,
      [&env, &commands](InstallOptions& o) {
        if (auto err = ValidateInstallOptions(o, *env.Io)) return err;
        return RunInstall(env, commands, o);
      });
}

Command ListVersions(Env& env, ops::packages::Commands& commands) {
  return cli::MakeCommand<ListVersionsOptions>(
      "list-versions", "List installed versions of `quarneldb-server`",
      "List installed versions of `quarneldb-server`.\n\nIf you have multiple package managers "
      "(for .dpkg/.deb, .rpm, and .tar files) on a host, you must specify which one to use",
      [](CLI::App& cmd, ListVersionsOptions& o) {
        base::flags::AddFlag(cmd, "--force-package-format", o.ForcePackageFormat,
                             "Specify 'tar', 'deb' or 'rpm' to indicate the package manager you used to "
                             "install quarneldb-server. Only versions installed by the specified package "
                             "manager will be listed");
      },
      nullptr, [&env, &commands](ListVersionsOptions& o) { return RunListVersions(env, commands, o); });
}

Command Uninstall(Env& env, ops::packages::Commands& commands) {
  return cli::MakeCommand<UninstallOptions>(
      "uninstall", "Uninstall `quarneldb-server` from a host",
      fmt::format("Uninstall {} from a host.\n\nThis command uninstalls the {} package from your "
                  "host(s).\n\nIt will NOT:\n- delete Quarnel DB node(s) (use {} to do so)\n- "
                  "unregister the host from Traskel (use {} to do so)\n- uninstall other Quarnel "
                  "DB packages like Traskel or Vistrel\n\n{}",
                  "`quarneldb-server`", "`quarneldb-server`", "`plenk-admin delete-node`",
                  "`plenk-traskel-config unregister-host`", base::text::kConsiderUsingDestroyClusterDescription),
      [](CLI::App& cmd, UninstallOptions& o) {
        base::flags::AddFlag(cmd, "--force-package-format", o.ForcePackageFormat, kForceHelp);
        cmd.add_option("--version", o.Version, "The version of quarneldb-server to uninstall");
        cmd.add_flag("--all-versions", o.AllVersions, "Uninstall all versions of quarneldb-server");
        cmd.add_option("--host", o.Hosts, "Specify the host(s) to use");
        cmd.add_flag("--all", o.All, "Use all hosts");
      },
      nullptr,
      [&env, &commands](UninstallOptions& o) {
        if (auto err = ValidateUninstallOptions(o)) return err;
        return RunUninstall(env, commands, o);
      });
}

Command DestroyCluster(Env& env, ops::packages::Commands& commands) {
  return cli::MakeCommand<DestroyClusterOptions>(
      "destroy-cluster", "Destroy cluster",
      "Destroy a Quarnel DB cluster.\n\nThe command will delete all data, delete all Quarnel DB "
      "nodes, and unregister all hosts.\n\nThis action is irreversible.",
      [](CLI::App& cmd, DestroyClusterOptions& o) {
        base::flags::AddFlag(cmd, "--force-package-format", o.ForcePackageFormat, kForceHelp);
        cmd.add_flag("--skip-uninstall", o.SkipUninstall,
                     "Do not uninstall the quarneldb-server package used by the cluster")
            ->group("");
      },
      nullptr, [&env, &commands](DestroyClusterOptions& o) { return RunDestroyCluster(env, commands, o); });
}

void AddCommands(Env& env, const cli::Root& root) {
  // Stateless; lives as long as the program.
  static auto shared_commands = std::make_shared<ops::packages::Commands>();
  ops::packages::Commands& commands = *shared_commands;
  cli::AddCommand(root, Install(env, commands));
  cli::AddCommand(root, ListVersions(env, commands));
  cli::AddCommand(root, Uninstall(env, commands));
  cli::AddCommand(root, upgrade::Upgrade(env, ops::upgrade::NewDeployPackageCommands(shared_commands)));
  AddSetupCommands(env, root, commands);
  static ops::setup_cluster::DeployCommander ui_commander;
  ui::AddUICommand(env, root, ui_commander);
  cli::AddCommand(root, DestroyCluster(env, commands));
}

}  // namespace traskel::programs::deploy
