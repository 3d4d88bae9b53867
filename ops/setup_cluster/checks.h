// What a requested cluster description must satisfy before a plan is built,
// the description built from setup-cluster's flags, and the comparison of
// requested sync variables with the live ones.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/flags/numbers.h"
#include "base/flags/paths.h"
#include "base/flags/text.h"
#include "base/proc/host_probes.h"
#include "base/text/string_set.h"
#include "fleet/brisel/brisel.h"
#include "ops/cluster_config/cluster_config.h"
#include "ops/setup_cluster/plan.h"

namespace traskel::ops::setup_cluster {

// The values accepted for the variables a description may set.
base::core::Error validateSecureFilePriv(const std::string& value);
base::core::Error validateLeafFailoverFanout(const std::string& value);

// The sync variables a description may set, and the node variables.
base::text::StringSet getAllowedSyncVariables();
base::text::StringSet getAllowedLocalVariables();

std::vector<std::string> getUnsupportedVariables(const base::text::StringSet& allowed,
                                                 const cluster_config::VarMap& requested);
base::core::Error validateAvailabilityGroup(const cluster_config::Node& node, bool ha_enabled,
                                            const std::string& hostname);
// Adds the node's data, audit log, base install, plan cache and trace log
// folders to the host's set; a folder already there fails.
base::core::Error checkFoldersForMultipleUse(const cluster_config::NodeArgs& args, base::text::StringSet& used);
base::core::Error checkCreateNodeFields(const cluster_config::Node& node, const std::string& hostname,
                                        const std::optional<std::string>& root_password);
base::core::Error checkRegisterNodeFields(const cluster_config::Node& node, const std::string& hostname);
base::core::Error checkSslFipsMode(const ClusterConfig& existing, const ClusterConfig& requested);

// Every content check of the request against the existing cluster; the
// first failure.
base::core::Error PreCheckCluster(const ClusterConfig& requested, const ClusterConfig& existing);

// A request of more than one host, or of one that is not the local host,
// must name no host that resolves to a loopback address.
base::core::Error checkForLoopbackAddress(const base::core::ContextPtr& ctx,
                                          const std::vector<cluster_config::Host>& requested,
                                          base::proc::Resolver& resolver);

// Two nodes on one host and port, or more than one master.
base::core::Error checkForDuplicateNodeRequests(const ClusterConfig& c);

// Growing a one-host cluster in load-balanced mode is refused.
base::core::Error checkAddingToSingleExistingHost(const ClusterConfig& existing);

// One global update-config for all nodes per variable.
std::vector<db::dravikctl::client::UpdateConfigArgs> GetSetSyncVarsArgs(
    const std::optional<cluster_config::VarMap>& vars);

// Whether the live values on the master equal the requested ones (letter
// case ignored). Only names that a description may set are looked up: a
// request naming any other counts as changed.
bool AreTheSameAsExistingSyncVariables(const base::core::ContextPtr& ctx, Env& env, const cluster_config::VarMap& vars);

// Every node of every host names its own password (an empty one counts).
bool AllPasswordsAreSet(const std::vector<cluster_config::Host>& hosts);

// A request without a root password whose nodes do not all have their own
// takes DRAVIK_PASSWORD, else the answer to the password prompt, as its root
// password; an empty value or answer is the empty password. Without either
// it stays without one (the pre-checks name the node concerned).
void CompleteRootPassword(base::io::API& io, ClusterConfig& requested);

// Whether the run needs a clean state, and why.
std::pair<bool, std::string> GetAssertCleanStateAndReason(const ClusterConfig& requested,
                                                          const ClusterConfig& existing);

// --- the description from setup-cluster's flags ---

struct Options {
  std::string MasterHost;
  std::vector<std::string> AggHosts;
  std::vector<std::string> LeafHosts;
  base::flags::PflagAbsPath HostsFile;
  bool AllowDuplicateHostFingerprints = false;
  base::flags::PflagPort DravikPort;
  bool HighAvailability = true;
  bool LoadBalanced = false;
  base::flags::PflagAbsPath IdentityFile;
  base::flags::PflagRequiredString Password;
  fleet::brisel::ReleaseSpec Version;
  base::flags::PflagAbsPath FilePath;
  base::flags::PflagAbsPath PreinstalledPath;
  base::flags::PflagAbsPath BaseInstallDir;
  base::flags::PflagAbsPath DataDir;
  fleet::pkg::PflagPackageType ForcePackageFormat;
  std::string SslFipsMode;
  base::flags::PflagFilePath ClusterFile;
  bool WithRollback = false;
  bool SkipValidateEnv = false;
};

struct SSHHostInfo {
  std::string User;
  std::string Hostname;
  int64_t Port = 0;
};

struct HostInfo {
  SSHHostInfo SSH;
  db::dravik::Role Role = db::dravik::Role::Unspecified;
};

base::core::Result<std::vector<SSHHostInfo>> parseHostAddressStrings(const std::vector<std::string>& addresses);
// Master first, then aggregators, then leaves. `hosts_file` is the hosts
// file's contents when --hosts-file is given.
base::core::Result<std::vector<HostInfo>> getHostsFromOptions(const Options& o,
                                                              const std::optional<std::string>& hosts_file);
base::core::Result<ClusterConfig> ClusterConfigFromOptions(Env& env, const Options& o);

inline constexpr std::string_view kFlagsCleanStateReason =
    "setup-cluster without cluster file is only possible with clean cluster state";

}  // namespace traskel::ops::setup_cluster
