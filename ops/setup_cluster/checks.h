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

namespace deploy::setup_cluster {

// The values accepted for the variables a description may set.
util::Error validateSecureFilePriv(const std::string& value);
util::Error validateLeafFailoverFanout(const std::string& value);

// The sync variables a description may set, and the node variables.
util::StringSet getAllowedSyncVariables();
util::StringSet getAllowedLocalVariables();

std::vector<std::string> getUnsupportedVariables(const util::StringSet& allowed,
                                                 const config::VarMap& requested);
util::Error validateAvailabilityGroup(const config::Node& node, bool ha_enabled,
                                      const std::string& hostname);
// Adds the node's data, audit log, base install, plan cache and trace log
// folders to the host's set; a folder already there fails.
util::Error checkFoldersForMultipleUse(const config::NodeArgs& args, util::StringSet& used);
util::Error checkCreateNodeFields(const config::Node& node, const std::string& hostname,
                                  const std::optional<std::string>& root_password);
util::Error checkRegisterNodeFields(const config::Node& node, const std::string& hostname);
util::Error checkSslFipsMode(const ClusterConfig& existing, const ClusterConfig& requested);

// Every content check of the request against the existing cluster; the
// first failure.
util::Error PreCheckCluster(const ClusterConfig& requested, const ClusterConfig& existing);

// A request of more than one host, or of one that is not the local host,
// must name no host that resolves to a loopback address.
util::Error checkForLoopbackAddress(const util::ContextPtr& ctx,
                                    const std::vector<config::Host>& requested,
                                    util::Resolver& resolver);

// Two nodes on one host and port, or more than one master.
util::Error checkForDuplicateNodeRequests(const ClusterConfig& c);

// Growing a one-host cluster in load-balanced mode is refused.
util::Error checkAddingToSingleExistingHost(const ClusterConfig& existing);

// One global update-config for all nodes per variable.
std::vector<ctl::UpdateConfigArgs> GetSetSyncVarsArgs(const std::optional<config::VarMap>& vars);

// Whether the live values on the master equal the requested ones (letter
// case ignored). Only names that a description may set are looked up: a
// request naming any other counts as changed.
bool AreTheSameAsExistingSyncVariables(const util::ContextPtr& ctx, Env& env,
                                       const config::VarMap& vars);

// Every node of every host names its own password (an empty one counts).
bool AllPasswordsAreSet(const std::vector<config::Host>& hosts);

// A request without a root password whose nodes do not all have their own
// takes DRAVIK_PASSWORD, else the answer to the password prompt, as its root
// password; an empty value or answer is the empty password. Without either
// it stays without one (the pre-checks name the node concerned).
void CompleteRootPassword(io::API& io, ClusterConfig& requested);

// Whether the run needs a clean state, and why.
std::pair<bool, std::string> GetAssertCleanStateAndReason(const ClusterConfig& requested,
                                                          const ClusterConfig& existing);

// --- the description from setup-cluster's flags ---

struct Options {
  std::string MasterHost;
  std::vector<std::string> AggHosts;
  std::vector<std::string> LeafHosts;
  util::PflagAbsPath HostsFile;
  bool AllowDuplicateHostFingerprints = false;
  util::PflagPort DravikPort;
  bool HighAvailability = true;
  bool LoadBalanced = false;
  util::PflagAbsPath IdentityFile;
  util::PflagRequiredString Password;
  traskel::brisel::ReleaseSpec Version;
  util::PflagAbsPath FilePath;
  util::PflagAbsPath PreinstalledPath;
  util::PflagAbsPath BaseInstallDir;
  util::PflagAbsPath DataDir;
  pkg::PflagPackageType ForcePackageFormat;
  std::string SslFipsMode;
  util::PflagFilePath ClusterFile;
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
  dravik::Role Role = dravik::Role::Unspecified;
};

util::Result<std::vector<SSHHostInfo>> parseHostAddressStrings(const std::vector<std::string>& addresses);
// Master first, then aggregators, then leaves. `hosts_file` is the hosts
// file's contents when --hosts-file is given.
util::Result<std::vector<HostInfo>> getHostsFromOptions(const Options& o,
                                                        const std::optional<std::string>& hosts_file);
util::Result<ClusterConfig> ClusterConfigFromOptions(Env& env, const Options& o);

inline constexpr std::string_view kFlagsCleanStateReason =
    "setup-cluster without cluster file is only possible with clean cluster state";

}  // namespace deploy::setup_cluster
