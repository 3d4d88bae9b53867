// setup-cluster, cluster-in-a-box and generate-cluster-file.
#pragma once

#include <ctime>
#include <string>

#include "base/flags/text.h"
#include "ops/cluster_config/cluster_config.h"
#include "ops/setup_cluster/checks.h"
#include "programs/deploy/commands.h"

namespace CLI {
// The pointer in SetupClusterOptions needs no more than this forward declaration, so includers
// don't pull in the flag parser's header.
class App;
}

namespace traskel::programs::deploy {

struct SetupClusterOptions {
  ops::setup_cluster::Options Options;
  // Null when the options are built without a parser, as the tests do, so CheckSetupClusterFlags
  // must work without it.
  CLI::App* Cmd = nullptr;  // tells flags given with their default value apart
};

struct ClusterInABoxOptions {
  fleet::brisel::ReleaseSpec Version;
  base::flags::PflagAbsPath FilePath;
  base::flags::PflagAbsPath PreinstalledPath;
  fleet::pkg::PflagPackageType ForcePackageFormat;
  base::flags::PflagAbsPath TarInstallDir;
  base::flags::PflagRequiredString Password;
  base::flags::PflagPort MasterPort;
  base::flags::PflagPortSlice LeafPort;
  base::flags::PflagIPv4 BindAddress;
  bool NoOptimize = false;
};

struct GenerateClusterFileArgs {
  base::flags::PflagAbsPath OutputPath;
};

// Takes the options by mutable reference because it also completes them: a password from the
// environment or the prompt is stored in o.
base::core::Error CheckSetupClusterFlags(Env& env, SetupClusterOptions& o);
base::core::Error RunSetupCluster(Env& env, ops::setup_cluster::Commander& commander, SetupClusterOptions& o);
base::core::Error CheckClusterInABoxFlags(Env& env, ClusterInABoxOptions& o);
// Reads the options as they stand and asks for nothing, so CheckClusterInABoxFlags has to fill in
// the password first.
base::core::Result<ops::cluster_config::ClusterConfig> GetClusterInABoxConfig(Env& env, ops::packages::Commands& low,
                                                                              const ClusterInABoxOptions& o);
// "cluster-config-<date>T<time>.yaml" in local time.
std::string ClusterFileName(std::time_t now);
// An existing regular file is refused, while an existing directory or an unused path passes.
base::core::Error CheckGenerateClusterFileFlags(Env& env, const GenerateClusterFileArgs& o);
base::core::Error RunGenerateClusterFile(Env& env, const GenerateClusterFileArgs& o);

void AddSetupCommands(Env& env, const cli::Root& root, ops::packages::Commands& low);

}  // namespace traskel::programs::deploy
