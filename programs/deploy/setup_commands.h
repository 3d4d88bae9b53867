// setup-cluster, cluster-in-a-box and generate-cluster-file.
#pragma once

#include <ctime>
#include <string>

#include "base/flags/text.h"
#include "ops/cluster_config/cluster_config.h"
#include "ops/setup_cluster/checks.h"
#include "programs/deploy/commands.h"

namespace CLI {
class App;
}

namespace deploy::cmd {

struct SetupClusterOptions {
  deploy::setup_cluster::Options Options;
  CLI::App* Cmd = nullptr;  // tells flags given with their default value apart
};

struct ClusterInABoxOptions {
  traskel::brisel::ReleaseSpec Version;
  util::PflagAbsPath FilePath;
  util::PflagAbsPath PreinstalledPath;
  traskel::system::pkg::PflagPackageType ForcePackageFormat;
  util::PflagAbsPath TarInstallDir;
  util::PflagRequiredString Password;
  util::PflagPort MasterPort;
  util::PflagPortSlice LeafPort;
  util::PflagIPv4 BindAddress;
  bool NoOptimize = false;
};

struct GenerateClusterFileArgs {
  util::PflagAbsPath OutputPath;
};

util::Error CheckSetupClusterFlags(Env& env, SetupClusterOptions& o);
util::Error RunSetupCluster(Env& env, deploy::setup_cluster::Commander& commander, SetupClusterOptions& o);
util::Error CheckClusterInABoxFlags(Env& env, ClusterInABoxOptions& o);
util::Result<config::ClusterConfig> GetClusterInABoxConfig(Env& env, lowlevel::Commands& low,
                                                           const ClusterInABoxOptions& o);
// "cluster-config-<date>T<time>.yaml" in local time.
std::string ClusterFileName(std::time_t now);
util::Error CheckGenerateClusterFileFlags(Env& env, const GenerateClusterFileArgs& o);
util::Error RunGenerateClusterFile(Env& env, const GenerateClusterFileArgs& o);

void AddSetupCommands(Env& env, const traskel::cmd::Root& root, lowlevel::Commands& low);

}  // namespace deploy::cmd
