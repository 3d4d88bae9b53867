// setup-cluster, cluster-in-a-box and generate-cluster-file: the commands
// of the cluster set-up engine.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "base/core/docs.h"
#include "base/core/errors.h"
#include "base/encoding/yaml_helper/yaml_helper.h"
#include "base/flags/value.h"
#include "base/fs/fs.h"
#include "base/io/action_with_plan.h"
#include "base/io/manager.h"
#include "base/io/password.h"
#include "base/proc/host_queries.h"
#include "base/proc/look_path.h"
#include "base/proc/numa/numa.h"
#include "base/text/outline/outline.h"
#include "ops/cluster_config/cluster_config.h"
#include "ops/setup_cluster/current_cluster.h"
#include "ops/setup_cluster/engine.h"
#include "programs/deploy/setup_commands.h"

namespace traskel::programs::deploy {

namespace sc = ops::setup_cluster;
using cli::Command;
using cli::MakeCommand;

namespace {

// The same text for setup-cluster and cluster-in-a-box.
std::string PreinstalledPathHelp() {
  return fmt::format(
      "The path to the folder ({}) that contains the quarneldb-server binaries. Depending on the mode "
      "of cluster deployment, the folder contains either the unpacked tarball file or the installed "
      "package file (Debian or RPM) of quarneldb-server. (ADVANCED)",
      kMsgPreinstalledPathForm);
}

constexpr const char* kPasswordVariable = "DRAVIK_PASSWORD";
constexpr const char* kPasswordRequired =
    "password is required to setup default authentication for the database root user";

// The password from the environment or a prompt. An empty value or answer
// is the empty password, as the user gave it; none only when nothing could
// be asked.
std::optional<std::string> LookUpPassword(base::io::API& io) {
  base::io::PasswordLookup found = base::io::GetPassword(io, kPasswordVariable);
  if (!found.found) return std::nullopt;
  if (!found.password.empty()) io.HideSecret(found.password);
  return found.password;
}

sc::DeployCommander& SetupCommander() {
  static sc::DeployCommander commander;
  return commander;
}

bool Passed(CLI::App* cmd, const std::string& name) { return cmd && cmd->count(name) > 0; }

}  // namespace

base::core::Error CheckSetupClusterFlags(Env& env, SetupClusterOptions& so) {
  sc::Options& o = so.Options;
  CLI::App* cmd = so.Cmd;
  if (!o.ClusterFile.String().empty()) {
    bool none = o.MasterHost.empty() && o.AggHosts.empty() && o.LeafHosts.empty() &&
                o.HostsFile.String().empty() && o.IdentityFile.String().empty() && !o.Password.IsSet() &&
                !o.Version.IsSet() && o.FilePath.String().empty() && o.PreinstalledPath.String().empty() &&
                o.BaseInstallDir.String().empty() && o.DataDir.String().empty() &&
                o.ForcePackageFormat.String().empty() && !o.DravikPort.WasSet() &&
                !Passed(cmd, "--high-availability");
    if (!none) {
      return base::core::MakeError(
          "--cluster-file argument can only be used with the --allow-duplicate-host-fingerprints argument");
    }
    return {};
  }
  bool host_flags = !o.MasterHost.empty() || !o.AggHosts.empty() || !o.LeafHosts.empty();
  if (!o.HostsFile.String().empty()) {
    if (host_flags) {
      return base::core::MakeError(
          "--host-file flag may not be used with any of the flags --master-host, --aggregator-hosts, or --leaf-hosts");
    }
  } else if (o.MasterHost.empty() || o.LeafHosts.empty()) {
    return base::core::MakeError(
        "hosts are not sufficiently specified (Master, leaf, and aggregator hosts must be specified either (1) in a "
        "hosts file with the --hosts-file flag or (2) with --master-host, --aggregator-hosts (optional), and "
        "--leaf-hosts flags)");
  }
  bool version = o.Version.IsSet(), file = !o.FilePath.String().empty(), pre = !o.PreinstalledPath.String().empty();
  if (version && file)
    return base::core::Make<base::core::IncompatibleFlagsError>("setup-cluster", "--version", "--file-path");
  if (file && pre)
    return base::core::Make<base::core::IncompatibleFlagsError>("setup-cluster", "--preinstalled-path", "--file-path");
  if (version && pre)
    return base::core::Make<base::core::IncompatibleFlagsError>("setup-cluster", "--version", "--preinstalled-path");
  if (!o.ForcePackageFormat.String().empty() && file) {
    env.Io->Warn("--force-package-format will be ignored, package format will be inferred from --file-path").Ignore();
  }
  if (!o.ForcePackageFormat.String().empty() && pre) {
    env.Io->Warn("--force-package-format will be ignored, package format will be inferred from --preinstalled-path")
        .Ignore();
  }
  if (!o.Password.IsSet()) {
    auto password = LookUpPassword(*env.Io);
    if (!password) return base::core::MakeError(kPasswordRequired);
    if (auto err = o.Password.Set(*password)) return err;
  }
  if (!o.DravikPort.WasSet()) {
    if (auto err = o.DravikPort.Set("3306")) return err;
  }
  if (o.WithRollback) env.Io->Logf("Rollback is always applied when the command is running without the --cluster-file flag");
  if (o.LoadBalanced && !o.HighAvailability) {
    return base::core::MakeError(
        "The --high-availability flag is required with the --load-balanced flag to enable load-balanced mode");
  }
  return {};
}

base::core::Error RunSetupCluster(Env& env, sc::Commander& commander, SetupClusterOptions& so) {
  sc::Options& o = so.Options;
  if (!o.ClusterFile.String().empty()) {
    if (o.WithRollback) {
      if (auto err = env.Io->CommitChanges(
              "the --rollback option will return the cluster to the initial state in case of an error.\nAre you sure "
              "that you want to continue with the --rollback option?")) {
        return err;
      }
    }
    auto data =
        base::fs::ReadFileAtMost(*env.Fs, o.ClusterFile.String(), base::encoding::yaml_helper::kMaxDocumentBytes);
    if (!data.ok()) return data.error();
    auto c = ops::cluster_config::UnmarshalClusterConfigYAML(*data);
    if (!c.ok()) return base::core::Errorf("cannot unmarshal data: {}", c.error().Message());
    c->AllowDuplicateHostFingerprints = c->AllowDuplicateHostFingerprints || o.AllowDuplicateHostFingerprints;
    c->SkipValidateEnv = o.SkipValidateEnv;
    return sc::SetupClusterYAML(env, commander, std::move(*c), o.WithRollback, true);
  }
  auto c = sc::ClusterConfigFromOptions(env, o);
  if (!c.ok()) return c.error();
  return sc::SetupClusterYAML(env, commander, std::move(*c), true, true);
}

Command SetupCluster(Env& env, sc::Commander& commander) {
  return cli::MakeCommand<SetupClusterOptions>(
      "setup-cluster", "Deploy a Quarnel DB cluster",
      fmt::format(
          "Deploy a Quarnel DB cluster on several hosts: register the hosts, install quarneldb-server, create the "
          "nodes and build the cluster. To deploy a cluster on this host only, use cluster-in-a-box.\n\n"
          "Example:\n  plenk-deploy setup-cluster --master-host 172.26.212.166 --aggregator-hosts 172.16.212.165 "
          "--leaf-hosts 172.16.212.167,172.16.212.168 --identity-file /path/to/id_rsa --password <password>\n\n"
          "High availability is on by default; turn it off with --high-availability=false. Nodes listen on port "
          "3306 unless --dravik-port says otherwise. Install a given version with --version 8.1 or a package file "
          "with --file-path /path/to/package. A host address may carry the SSH user before an at sign and the SSH "
          "port after a colon (admin@db1:2222).\n\n--cluster-file takes a YAML cluster description and admits no "
          "other flag; see {}/traskel-redir/setup-cluster-file",
          TRASKEL_DOCS_BASE),
      [&env](CLI::App& cmd, SetupClusterOptions& so) {
        sc::Options& o = so.Options;
        so.Cmd = &cmd;
        base::flags::AddFlag(
            cmd, "--hosts-file", o.HostsFile,
            "The file specifying the host addresses/hostnames for the Master Aggregator, child aggregators, "
            "and leaf nodes, in INI format with [master], [aggregators], and [leaves] sections");
        cmd.add_option("--master-host", o.MasterHost, "SSH address/hostname of the Master Aggregator host");
        cmd.add_option("--aggregator-hosts", o.AggHosts, "SSH addresses of the child aggregator hosts")->delimiter(',');
        cmd.add_option("--leaf-hosts", o.LeafHosts,
                       "SSH addresses/hostnames of each leaf node host. At least one must be specified")
            ->delimiter(',');
        cmd.add_flag("--high-availability", o.HighAvailability,
                     "Indicate whether to deploy the cluster in high-availability mode");
        cmd.add_flag("--load-balanced", o.LoadBalanced,
                     "Use load_balanced mode for partitioning leaf nodes when high availability is enabled");
        base::flags::AddFlag(cmd, "-i,--identity-file", o.IdentityFile, "The identity file to SSH to each host");
        cmd.add_option("--ssl-fips-mode", o.SslFipsMode, "Whether the cluster operates in OpenSSL/FIPS mode");
        base::flags::AddFlag(cmd, "--dravik-port", o.DravikPort, "The port each node will run on");
        base::flags::AddFlag(cmd, "--password", o.Password, "The database root user's password");
        base::flags::AddFlag(cmd, "--file-path", o.FilePath,
                             "The full path, including the filename, of the quarneldb-server package to install");
        base::flags::AddFlag(cmd, "--preinstalled-path", o.PreinstalledPath, PreinstalledPathHelp());
        base::flags::AddFlag(cmd, "--base-install-dir", o.BaseInstallDir,
                             "The absolute path to the base install directory for all the nodes");
        base::flags::AddFlag(cmd, "--data-dir", o.DataDir, "The absolute path to the data directory for all the nodes");
        base::flags::AddFlag(cmd, "--version", o.Version, "The version of quarneldb-server to install");
        base::flags::AddFlag(cmd, "--force-package-format", o.ForcePackageFormat,
                             std::string(fleet::pkg::kForcePackageFormatDescription));
        base::flags::AddFlag(cmd, "--cluster-file", o.ClusterFile.SetFs(*env.Fs),
                             "The path to the cluster definition file");
        cmd.add_flag("--allow-duplicate-host-fingerprints", o.AllowDuplicateHostFingerprints,
                     "Whether to allow hosts with identical SSH host keys. (ADVANCED)");
        cmd.add_flag("--skip-validate-env", o.SkipValidateEnv, "Skip environment validation");
        cmd.add_flag("--rollback", o.WithRollback,
                     "Perform a rollback in case of a failed setup when using a cluster file")
            ->group("");
      },
      [&env](SetupClusterOptions& so) { return CheckSetupClusterFlags(env, so); },
      [&env, &commander](SetupClusterOptions& so) { return RunSetupCluster(env, commander, so); });
}

// --- cluster-in-a-box ---

base::core::Error CheckClusterInABoxFlags(Env& env, ClusterInABoxOptions& o) {
  bool version = o.Version.IsSet(), file = !o.FilePath.String().empty(), pre = !o.PreinstalledPath.String().empty();
  if (version && file)
    return base::core::Make<base::core::IncompatibleFlagsError>("cluster-in-a-box", "--version", "--file-path");
  if (file && pre) {
    return base::core::Make<base::core::IncompatibleFlagsError>("cluster-in-a-box", "--file-path",
                                                                "--preinstalled-path");
  }
  if (version && pre) {
    return base::core::Make<base::core::IncompatibleFlagsError>("cluster-in-a-box", "--version", "--preinstalled-path");
  }
  if (!o.ForcePackageFormat.String().empty() && file) {
    env.Io->Warn("--force-package-format will be ignored, package format will be inferred from --file-path").Ignore();
  }
  if (!o.ForcePackageFormat.String().empty() && pre) {
    env.Io->Warn("--force-package-format will be ignored, package format will be inferred from --preinstalled-path")
        .Ignore();
  }
  if (o.LeafPort.Ports().size() >= 2 && o.NoOptimize) {
    return base::core::Make<base::core::IncompatibleFlagsError>(
        "cluster-in-a-box", "'--leaf-port' with multiple port specifications", "--no-optimize");
  }
  if (!o.Password.IsSet()) {
    auto password = LookUpPassword(*env.Io);
    if (!password) return base::core::MakeError(kPasswordRequired);
    if (auto err = o.Password.Set(*password)) return err;
  }
  return {};
}

base::core::Result<ops::cluster_config::ClusterConfig> GetClusterInABoxConfig(Env& env, ops::packages::Commands& low,
                                                                              const ClusterInABoxOptions& o) {
  ops::cluster_config::ClusterConfig c;
  ops::cluster_config::Host host;
  host.Hostname = "127.0.0.1";
  host.Localhost = true;
  if (!o.TarInstallDir.String().empty()) {
    host.TarInstallDir = o.TarInstallDir.String();
  } else if (o.ForcePackageFormat.String() == "tar") {
    struct passwd* pw = getpwuid(getuid());
    if (!pw)
      return base::core::Wrap(base::core::MakeError("no passwd entry"), "cannot find current user on the localhost");
    host.TarInstallDir = base::fs::Join(pw->pw_dir, "dravik");
  }
  if (!o.FilePath.String().empty() && o.ForcePackageFormat.String().empty()) {
    auto meta = low.InspectPackageFile(env, o.FilePath.String());
    if (!meta.ok()) {
      return base::core::Wrap(meta.error(),
                              "cannot deduce the package format. Use --force-package-format to specify the format");
    }
  }
  std::string bind = o.BindAddress.Bytes() ? o.BindAddress.String() : "127.0.0.1";
  int64_t master_port = 0;
  if (o.MasterPort.WasSet()) {
    master_port = o.MasterPort.Int();
  } else {
    auto ports = low.GetFreePorts(bind, 3306, 3326, 1);
    if (!ports.ok() || ports->empty()) {
      return base::core::MakeError(
          "no free ports available in the range 3306 to 3326; use '--master-port' to configure the master aggregator "
          "node port");
    }
    master_port = (*ports)[0];
  }
  bool numactl = false;
  int64_t numa_nodes = 1;
  if (!o.NoOptimize) {
    numactl = base::proc::LookPath(env.BackgroundCtx, env.Exec, "numactl").ok();
    auto nodes = base::proc::numa::GetNumaNodes(*env.Fs);
    if (nodes.ok() && !nodes->empty()) numa_nodes = static_cast<int64_t>(nodes->size());
  }
  std::vector<int64_t> leaf_ports = o.LeafPort.Ports();
  if (leaf_ports.empty()) {
    int64_t want = numactl ? numa_nodes : 1;
    auto ports = low.GetFreePorts(bind, static_cast<int>(master_port + 1), static_cast<int>(master_port + 200),
                                  static_cast<int>(want));
    if (!ports.ok()) {
      return base::core::Wrap(ports.error(),
                              "not enough free ports for leaf nodes; free up more ports or use the "
                              "'--no-optimize' flag");
    }
    leaf_ports.assign(ports->begin(), ports->end());
  } else if (leaf_ports.size() == 1 && numactl && numa_nodes > 1) {
    env.Io->Warn("Optimizations are disabled via the '--no-optimize' flag as only one leaf node port was specified "
                 "despite having NUMA configuration on the host.")
        .Ignore();
  } else if (numactl && numa_nodes < static_cast<int64_t>(leaf_ports.size())) {
    env.Io->Warn(fmt::format("Provided more leaf node ports than available NUMA nodes, the first {} specified leaf node "
                             "ports are used for leaf nodes",
                             numa_nodes))
        .Ignore();
    leaf_ports.resize(static_cast<size_t>(numa_nodes));
  } else if (leaf_ports.size() > 1 && !numactl) {
    env.Io->Warn("As numactl is not installed on the host, the first leaf node port specified is used for one leaf "
                 "node, and '--no-optimize' has been applied.")
        .Ignore();
    leaf_ports.resize(1);
  }
  bool optimize = !o.NoOptimize;
  if (leaf_ports.size() == 1) {
    optimize = false;
    if (!numactl && numa_nodes > 1) {
      env.Io->Warn(fmt::format("Install numactl on the host, deploy {} more leaves and run 'plenk-admin optimize' for "
                               "optimal performance",
                               numa_nodes - 1))
          .Ignore();
    }
  }
  ops::cluster_config::Node master;
  master.Role = db::dravik::Role::Master;
  master.Config.Port = master_port;
  master.Config.BindAddress = bind;
  host.Nodes.push_back(master);
  for (int64_t port : leaf_ports) {
    ops::cluster_config::Node leaf;
    leaf.Role = db::dravik::Role::Leaf;
    leaf.Config.Port = port;
    leaf.Config.BindAddress = bind;
    host.Nodes.push_back(leaf);
  }
  c.Optimize = optimize;
  if (o.FilePath.String().empty()) c.DravikServerVersion = o.Version.String();
  c.DravikServerFilePath = o.FilePath.String();
  c.DravikServerPreinstalledPath = o.PreinstalledPath.String();
  c.ForcePackageType = o.ForcePackageFormat.String();
  c.RootPassword = o.Password.Value();
  c.SkipValidateEnv = true;
  c.AssertCleanState = true;
  c.AssertCleanStateReason = "cluster-in-a-box can only be used with a clean cluster state";
  c.Hosts = {host};
  return c;
}

Command ClusterInABox(Env& env, ops::packages::Commands& low, sc::Commander& commander) {
  return cli::MakeCommand<ClusterInABoxOptions>(
      "cluster-in-a-box", "Deploy a Quarnel DB cluster locally",
      "Deploy a Quarnel DB cluster on this host, for testing: a master aggregator and a leaf node (one leaf per NUMA "
      "node where NUMA is available). To deploy a cluster on several hosts, use setup-cluster.\n\n"
      "The master listens on the first free port from 3306 to 3326, the leaves on the first free ports above it. "
      "Nodes bind to 127.0.0.1; use --bind-address 0.0.0.0 to reach them from other hosts. --no-optimize turns "
      "the optimisation off. The password comes from --password, DRAVIK_PASSWORD or a prompt.\n\n"
      "Examples:\n  plenk-deploy cluster-in-a-box --version 8.1 --force-package-format tar\n"
      "  plenk-deploy cluster-in-a-box --file-path /path/to/package --bind-address 0.0.0.0\n"
      "  plenk-deploy cluster-in-a-box --master-port 3306 --leaf-port 3307,3308,3309,3310",
      [](CLI::App& cmd, ClusterInABoxOptions& o) {
        base::flags::AddFlag(cmd, "--file-path", o.FilePath, "The path to the quarneldb-server package to install");
        base::flags::AddFlag(cmd, "--version", o.Version, "The version of quarneldb-server to install");
        base::flags::AddFlag(cmd, "--force-package-format", o.ForcePackageFormat,
                             std::string(fleet::pkg::kForcePackageFormatDescription));
        base::flags::AddFlag(
            cmd, "--tar-install-dir", o.TarInstallDir,
            "The installation directory for the quarneldb-server tarball on the target host. (ADVANCED)");
        base::flags::AddFlag(cmd, "--preinstalled-path", o.PreinstalledPath, PreinstalledPathHelp());
        cmd.add_flag("--no-optimize", o.NoOptimize, "Disable optimizations, including NUMA optimization");
        base::flags::AddFlag(cmd, "--master-port", o.MasterPort,
                             "Have the master aggregator node listen on the specified port");
        base::flags::AddFlag(cmd, "--leaf-port", o.LeafPort, "Have the leaf nodes listen on the specified ports");
        base::flags::AddFlag(
            cmd, "--bind-address", o.BindAddress,
            "Set the bind address for the master aggregator and the leaf nodes.\nThe default configuration "
            "makes the cluster unavailable outside localhost.\nSet \"--bind-address 0.0.0.0\" to access "
            "nodes from a different IP");
        base::flags::AddFlag(cmd, "--password", o.Password, "The password for the database root user on each node");
      },
      [&env](ClusterInABoxOptions& o) { return CheckClusterInABoxFlags(env, o); },
      [&env, &low, &commander](ClusterInABoxOptions& o) -> base::core::Error {
        auto c = GetClusterInABoxConfig(env, low, o);
        if (!c.ok()) return c.error();
        return sc::SetupClusterYAML(env, commander, std::move(*c), true, true);
      });
}

// --- generate-cluster-file ---

std::string ClusterFileName(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "cluster-config-%Y-%m-%dT%H%M%S.yaml", &local);
  return buf;
}

base::core::Error CheckGenerateClusterFileFlags(Env& env, const GenerateClusterFileArgs& o) {
  if (o.OutputPath.String().empty()) return {};
  auto info = env.Fs->Stat(o.OutputPath.String());
  if (!info.ok()) {
    if (base::fs::IsNotExist(info.error())) return {};
    return info.error();
  }
  if (!info->IsDir()) return base::core::MakeError("--output-path: the file must not already exist");
  return {};
}

base::core::Error RunGenerateClusterFile(Env& env, const GenerateClusterFileArgs& o) {
  std::string name = ClusterFileName(std::time(nullptr));
  std::string target = name;
  if (!o.OutputPath.String().empty()) {
    auto info = env.Fs->Stat(o.OutputPath.String());
    target = info.ok() && info->IsDir() ? base::fs::Join(o.OutputPath.String(), name) : o.OutputPath.String();
  }
  base::text::outline::Tree plan;
  plan.Add(fmt::format("Write the cluster file to {}", target));
  if (auto err =
          env.Io->CommitChanges(base::io::DryRunMessage("plenk-deploy will perform the following actions:", plan))) {
    return err;
  }
  env.Io->Spin("Generating Cluster Configuration File").Ignore();
  auto c = sc::GetClusterConfig(env.BackgroundCtx, env, false);
  if (!c.ok()) return base::core::Wrap(c.error(), "unable to generate the cluster config");
  std::string yaml = ops::cluster_config::MarshalClusterConfigYAML(*c);
  if (auto err = base::fs::WriteFile(*env.Fs, target, yaml, 0644)) {
    return base::core::Wrapf(err, "could not write cluster config file {}", target);
  }
  return env.Io->Succeed(fmt::format("Generated Cluster Configuration File(location: {})", target));
}

Command GenerateClusterFile(Env& env) {
  return cli::MakeCommand<GenerateClusterFileArgs>(
      "generate-cluster-file", "Generate a YAML file containing the current cluster configuration", "",
      [](CLI::App& cmd, GenerateClusterFileArgs& o) {
        base::flags::AddFlag(cmd, "--output-path", o.OutputPath, "Path to write the cluster configuration YAML file");
      },
      [&env](GenerateClusterFileArgs& o) { return CheckGenerateClusterFileFlags(env, o); },
      [&env](GenerateClusterFileArgs& o) { return RunGenerateClusterFile(env, o); });
}

void AddSetupCommands(Env& env, const cli::Root& root, ops::packages::Commands& low) {
  cli::AddCommand(root, SetupCluster(env, SetupCommander()));
  cli::AddCommand(root, ClusterInABox(env, low, SetupCommander()));
  cli::AddCommand(root, GenerateClusterFile(env));
}

}  // namespace traskel::programs::deploy
