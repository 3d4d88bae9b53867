/*
 * Decides whether a requested cluster description is acceptable next to the existing one, and
 * builds such a description from command-line options. `PreCheckCluster` walks the hosts and their
 * nodes through the smaller checks and returns the first error; an empty `Error` means the check
 * passed. Loopback names, duplicate ports and additions to a single-host cluster have separate
 * entry points that it does not call. `ClusterConfigFromOptions` parses the host lists and gives
 * each host one node. `CompleteRootPassword` has to run before `PreCheckCluster` if a looked-up
 * password is to count, because nodes without their own password are refused there.
 */
#include "ops/setup_cluster/checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/core/errors.h"
#include "base/core/textcompat.h"
#include "base/flags/ssh.h"
#include "base/fs/fs.h"
#include "base/io/api.h"
#include "base/io/password.h"
#include "base/text/text_format.h"
#include "db/dravik/cnf/config_value.h"
#include "model/env/env.h"
#include "model/host_selection/connectors.h"
#include "model/queries/cluster.h"
#include "ops/setup_cluster/clean_state_error.h"

namespace traskel::ops::setup_cluster {

namespace {

using db::dravik::Role;

// The names, each quoted, joined by ", ".
std::string QuotedList(std::vector<std::string> names) {
  // Sorts its own copy, so the message does not depend on the caller's order: b and a come out as
  // "a", "b".
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += '"' + n + '"';
  }
  return out;
}

// True for a space, a tab, a line feed, any other byte below 0x20, and 0x7f. An empty string gives
// false.
bool HasBlankOrControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where `char` is signed, a UTF-8 byte such as 0xC3 would be -61 and pass for a control
    // character; as unsigned it is 195 and is let through.
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// Differs from `HasBlankOrControl` in the space alone, which is allowed here: a value "my cluster"
// passes, while one with a tab or line feed does not.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Host names and SSH addresses reach ssh-keyscan and ssh.
base::core::Error CheckHostWords(const cluster_config::Host& h) {
  // The name is checked first and quoted in its error, since it may hold unprintable characters.
  // The second message can then print it bare. An empty SSH address passes.
  if (HasBlankOrControl(h.Hostname)) {
    return base::core::Errorf("invalid hostname {}: a hostname must not contain blanks or control characters",
                              base::core::Quote(h.Hostname));
  }
  if (HasBlankOrControl(h.SSH.Host)) {
    return base::core::Errorf(
        "invalid SSH address {} for host {}: an address must not contain blanks or control characters",
        base::core::Quote(h.SSH.Host), h.Hostname);
  }
  return {};
}

// A sync variable listed here is checked by its validator instead of `ControlCharacterFree`. That
// is enough for the fanout, which must equal one of two fixed words; a looser validator would have
// to refuse control characters itself.
const std::map<std::string, base::core::Error (*)(const std::string&)>& SyncValidators() {
  static const std::map<std::string, base::core::Error (*)(const std::string&)> v{
      {"leaf_failover_fanout", validateLeafFailoverFanout}};
  return v;
}

// Unlike the sync validators, these run in addition to the control character check. A path such as
// "/tmp" followed by a line feed starts with a slash and would pass the validator alone.
const std::map<std::string, base::core::Error (*)(const std::string&)>& LocalValidators() {
  static const std::map<std::string, base::core::Error (*)(const std::string&)> v{
      {"secure_file_priv", validateSecureFilePriv}};
  return v;
}

// Variable values end up in the nodes' .cnf files.
base::core::Error ControlCharacterFree(const std::string& value) {
  // A line feed in a value would start a new line in the .cnf file, which could then be read as
  // another setting.
  if (HasControl(value)) {
    return base::core::Errorf("{} holds a line feed or another control character", base::core::Quote(value));
  }
  return {};
}

}  // namespace

base::core::Error validateSecureFilePriv(const std::string& value) {
  // The empty test must stay first, because `front()` on an empty string is undefined. Only the
  // form is checked, not whether the path exists: "/data" passes and "data" does not.
  if (value.empty() || value.front() != '/') {
    return base::core::Errorf("{} is not an absolute path", base::core::Quote(value));
  }
  return {};
}

base::core::Error validateLeafFailoverFanout(const std::string& value) {
  // The match is exact, so "Paired" is refused, although `AreTheSameAsExistingSyncVariables`
  // ignores case when it compares values.
  if (value == "paired" || value == "load_balanced") return {};
  return base::core::Errorf("{} is an unsupported value. Either 'paired' or 'load_balanced' is allowed.", value);
}

// A name added here is accepted by `PreCheckCluster` and is also queried on the master by
// `AreTheSameAsExistingSyncVariables`. Without an entry in `SyncValidators` its value is checked
// for control characters only.
base::text::StringSet getAllowedSyncVariables() {
  base::text::StringSet s;
  s.Add("cluster_name");
  s.Add("leaf_failover_fanout");
  return s;
}

// A name added here without an entry in `LocalValidators` has its value checked for control
// characters and nothing else, as `maximum_memory` does now.
base::text::StringSet getAllowedLocalVariables() {
  base::text::StringSet s;
  s.Add("maximum_memory");
  s.Add("secure_file_priv");
  return s;
}

// Looks at names only, not values. An empty result means that every requested name is allowed,
// which also holds for an empty map.
std::vector<std::string> getUnsupportedVariables(const base::text::StringSet& allowed,
                                                 const cluster_config::VarMap& requested) {
  std::vector<std::string> out;
  for (const auto& [name, value] : requested) {
    if (!allowed.Has(name)) out.push_back(name);
  }
  return out;
}

base::core::Error validateAvailabilityGroup(const cluster_config::Node& node, bool ha_enabled,
                                            const std::string& hostname) {
  int64_t g = node.AvailabilityGroup;
  // Group 0 means that none was set, so it passes for every role.
  if (g == 0) return {};
  // The role is tested before the number: group 3 on an aggregator is reported as a non-leaf
  // problem, and on a leaf as an unsupported group.
  if (node.Role != Role::Leaf) {
    return base::core::Errorf("Availability Group {} is set for a non-Leaf node on host {}", g, hostname);
  }
  if (g != 1 && g != 2) {
    return base::core::Errorf("unsupported Availability Group {} is set for a node on host {}", g, hostname);
  }
  // Group 1 is accepted with or without high availability; only the second group depends on it.
  if (g == 2 && !ha_enabled) {
    return base::core::Errorf(
        "Availability Group 2 is set for a node on host {} while High Availability is not enabled", hostname);
  }
  return {};
}

// `used` carries the folders over from node to node, so the caller must pass the same set for all
// nodes of one host and a new one for the next host. A folder named twice within one node is
// refused as well.
base::core::Error checkFoldersForMultipleUse(const cluster_config::NodeArgs& a, base::text::StringSet& used) {
  for (const std::string* folder :
       {&a.DataDir, &a.AuditlogsDir, &a.BaseInstallDir, &a.PlancacheDir, &a.TracelogsDir}) {
    // An empty folder is one that was not set. Without this skip, two unset folders would count as
    // the same folder used twice.
    if (folder->empty()) continue;
    if (used.Has(*folder)) return base::core::Errorf("folder {} is used multiple times", *folder);
    used.Add(*folder);
  }
  return {};
}

base::core::Error checkCreateNodeFields(const cluster_config::Node& node, const std::string& hostname,
                                        const std::optional<std::string>& root_password) {
  int64_t port = node.Config.Port;
  // `Unspecified` and `Unknown` are different roles here: the first means that the request names
  // no role and is refused, the second is the one role that a node with `NoStart` may have.
  if (node.Role == Role::Unspecified) {
    return base::core::Errorf("please specify a role for the requested node {}:{}", hostname, port);
  }
  if (node.NoStart) {
    if (node.Role != Role::Unknown) {
      return base::core::Errorf(
          "setting the role {} for the requested node {}:{} is not possible with 'no-start: true'",
          db::dravik::String(node.Role), hostname, port);
    }
    if (node.Config.Password) {
      return base::core::Errorf("setting a password for the requested node {}:{} is not possible with 'no-start: true'",
                                hostname, port);
    }
    if (node.Config.DisableAutoRestart) {
      return base::core::Errorf(
          "disabling auto-restart for the requested node {}:{} is not possible with 'no-start: true'", hostname, port);
    }
  }
  // Tests whether a password is present, not whether it has text: a common root password that is
  // set but empty is accepted.
  if (node.Config.Password || root_password) return {};
  return base::core::Errorf(
      "please specify a password for the requested node {}:{} or specify a common root password by "
      "adding 'root_password: <password>' to your cluster file",
      hostname, port);
}

base::core::Error checkRegisterNodeFields(const cluster_config::Node& node, const std::string& hostname) {
  const auto& c = node.Config;
  // The path is checked first because the error for a forbidden option names the node by it.
  if (c.ConfigPath.empty()) {
    return base::core::Errorf("a requested node to register at host {} is missing the required configpath value",
                              hostname);
  }
  // Only the first forbidden option in this chain is reported. With both a role and variables set,
  // the message names "role"; the variables come up after the role is removed.
  const char* key = nullptr;
  if (node.Role != Role::Unspecified) {
    key = "role";
  } else if (node.Variables) {
    // Presence is what counts, so a `Variables` map that is given but empty is refused too.
    key = "variables";
  } else if (node.NoStart) {
    key = "no_start";
  } else if (node.AvailabilityGroup != 0) {
    key = "availability_group";
  } else if (!c.BaseInstallDir.empty()) {
    key = "baseinstalldir";
  } else if (!c.BindAddress.empty()) {
    key = "bind_address";
  } else if (c.DisableAutoRestart) {
    key = "disable_auto_restart";
  }
  if (key) {
    return base::core::Errorf("{} is an invalid option for registering a Node(config_path: {})", key, c.ConfigPath);
  }
  return {};
}

// Works in two passes: the first finds one node with FIPS mode on, the second refuses a requested
// node that has it off. With a:3306 on and a requested b:3307 that leaves it unset, the error
// names both.
base::core::Error checkSslFipsMode(const ClusterConfig& existing, const ClusterConfig& requested) {
  std::optional<std::string> enabled;
  // Existing nodes come first, so the error points to a registered node when one has the mode on.
  for (const ClusterConfig* c : {&existing, &requested}) {
    for (const auto& h : c->Hosts) {
      for (const auto& n : h.Nodes) {
        // Once a node is found the remaining ones are passed over, so `enabled` keeps the first
        // match.
        if (enabled || n.Config.SslFipsMode.empty()) continue;
        if (db::dravik::cnf::AsBool(n.Config.SslFipsMode) == std::optional<bool>(true)) {
          enabled = fmt::format("{}:{}", h.Hostname, n.Config.Port);
        }
      }
    }
  }
  // When no node turns the mode on there is nothing to be consistent with, and unset values are
  // fine.
  if (!enabled) return {};
  for (const auto& h : requested.Hosts) {
    for (const auto& n : h.Nodes) {
      auto on = db::dravik::cnf::AsBool(n.Config.SslFipsMode);
      // An unset value counts as off.
      if (n.Config.SslFipsMode.empty() || on == std::optional<bool>(false)) {
        return base::core::Errorf(
            "ssl_fips_mode mode must be set on all nodes or it will be ignored. FIPS mode is enabled "
            "on the node {}, but is disabled on the node {}:{}",
            *enabled, h.Hostname, n.Config.Port);
      }
    }
  }
  return {};
}

// Reads the two descriptions and changes neither. Checks on the request as a whole come first,
// then those for each host and node, and last the state of the existing cluster.
base::core::Error PreCheckCluster(const ClusterConfig& requested, const ClusterConfig& existing) {
  const ClusterConfig& r = requested;
  // `ClusterConfigFromOptions` leaves the version empty when a file path is given, so a
  // description built from flags does not run into this.
  if (!r.DravikServerFilePath.empty() && !r.DravikServerVersion.empty()) {
    return base::core::MakeError("cannot specify both dravik_server_file_path and dravik_server_version");
  }
  // One registered host is enough to fail, even without nodes. The error has its own type and
  // carries the reason for asking for a clean state.
  if (r.AssertCleanState && !existing.Hosts.empty()) {
    return base::core::Make<setup_cluster::AssertCleanStateFailedError>(
        "registered hosts already exist in Quarnel DB Traskel.\nTo view them, run 'plenk-traskel-config "
        "list-hosts.' To remove them, run 'plenk-traskel-config unregister-host'",
        r.AssertCleanStateReason);
  }
  if (r.SyncVariables) {
    auto unsupported = getUnsupportedVariables(getAllowedSyncVariables(), *r.SyncVariables);
    if (!unsupported.empty()) {
      return base::core::Errorf("unsupported sync {}: {}", unsupported.size() == 1 ? "variable" : "variables",
                                QuotedList(unsupported));
    }
    for (const auto& [name, value] : *r.SyncVariables) {
      auto it = SyncValidators().find(name);
      // The validator replaces the general check here; for node variables further down both are
      // applied.
      base::core::Error err = it != SyncValidators().end() ? it->second(value) : ControlCharacterFree(value);
      if (err) return base::core::Wrapf(err, "incorrect value for the sync variable {}", name);
    }
  }
  if (auto err = checkSslFipsMode(existing, r)) return err;

  // High availability on either side counts, so a request that adds a group 2 leaf to a cluster
  // that already has it need not repeat the setting.
  bool ha = r.HighAvailability || existing.HighAvailability;
  bool existing_localhost = std::any_of(existing.Hosts.begin(), existing.Hosts.end(),
                                        [](const cluster_config::Host& h) { return h.Localhost; });
  // Both flags must outlive the host loop: one catches a second localhost in the same request, the
  // other is read after the last host.
  bool requested_localhost = false;
  bool registers = false;
  for (const auto& h : r.Hosts) {
    // Has to come before `CheckHostWords`, which finds nothing wrong with an empty name.
    if (h.Hostname.empty()) return base::core::MakeError("requested a host with an empty hostname");
    if (auto err = CheckHostWords(h)) return err;
    if (h.Localhost) {
      if (existing_localhost) {
        return base::core::Errorf(
            "requested a localhost {} when there is already localhost registered. Traskel only "
            "supports having a single host designated as \"localhost\". Use \"plenk-traskel-config "
            "list-hosts\" to get the list of registered hosts",
            base::core::Quote(h.Hostname));
      }
      if (requested_localhost) {
        return base::core::MakeError(
            "requested multiple localhosts. Traskel only supports having a single host designated as "
            "\"localhost\"");
      }
      requested_localhost = true;
      if (!h.SSH.User.empty() || !h.SSH.Host.empty() || h.SSH.Port != 0 || !h.SSH.PrivateKey.empty()) {
        return base::core::Errorf("SSH info must not be set for the host {} marked as localhost",
                                  base::core::Quote(h.Hostname));
      }
    }
    // A new set for each host: the same folder on two hosts is no conflict, only on one.
    base::text::StringSet used;
    for (const auto& n : h.Nodes) {
      if (auto err = validateAvailabilityGroup(n, ha, h.Hostname)) {
        return base::core::Wrap(err, "invalid availability group");
      }
      if (n.Variables) {
        auto unsupported = getUnsupportedVariables(getAllowedLocalVariables(), *n.Variables);
        if (!unsupported.empty()) {
          return base::core::Errorf("unsupported {} for node on host {}: {}",
                                    unsupported.size() == 1 ? "variable" : "variables", h.Hostname,
                                    QuotedList(unsupported));
        }
        for (const auto& [name, value] : *n.Variables) {
          auto it = LocalValidators().find(name);
          // The control character check runs first for every variable, and the variable's own
          // validator only if that passed.
          base::core::Error err = ControlCharacterFree(value);
          if (!err && it != LocalValidators().end()) err = it->second(value);
          if (err) {
            return base::core::Wrapf(err, "incorrect value for variable {} for node on host {}",
                                     base::core::Quote(name), h.Hostname);
          }
        }
      }
      if (auto err = checkFoldersForMultipleUse(n.Config, used)) {
        return base::core::Errorf("invalid configuration for host {}: {}", h.Hostname, err.Message());
      }
      if (n.Register) {
        // Registering brings in a node that exists already, which contradicts a clean state even
        // when no host is registered yet.
        if (r.AssertCleanState) {
          return base::core::Make<setup_cluster::AssertCleanStateFailedError>(
              fmt::format("registration of existing node on host {} requested", h.Hostname), r.AssertCleanStateReason);
        }
        if (auto err = checkRegisterNodeFields(n, h.Hostname)) return err;
        registers = true;
      } else if (auto err = checkCreateNodeFields(n, h.Hostname, r.RootPassword)) {
        return err;
      }
    }
  }
  auto roles = GetRoleNodeMap(existing);
  // A node to be registered may turn out to be the master: `checkRegisterNodeFields` refuses a
  // role on it, so the request cannot tell. The test below is therefore skipped as soon as one is
  // registered.
  if (!roles[Role::Master].empty() || registers) return {};
  // Only existing nodes are looked at. An existing leaf without a master is refused even if the
  // request brings a master, while an empty existing cluster passes.
  if (!roles[Role::Aggregator].empty() || !roles[Role::Leaf].empty()) {
    return base::core::MakeError(
        "the cluster contains Leaf/Aggregator nodes without a Master node, the cluster is in an "
        "inconsistent state");
  }
  return {};
}

base::core::Error checkForLoopbackAddress(const base::core::ContextPtr& ctx,
                                          const std::vector<cluster_config::Host>& requested,
                                          base::proc::Resolver& resolver) {
  // A single host marked as localhost has no other host that must reach it, so a loopback name is
  // fine. With two hosts the name of each is checked, including the one marked as localhost.
  if (requested.size() == 1 && requested[0].Localhost) return {};
  for (const auto& h : requested) {
    auto local = base::proc::IsLocalhost(ctx, h.Hostname, resolver);
    // A failed lookup ends the check with its error; it is not taken as "not local".
    if (!local.ok()) return local.error();
    if (*local) {
      return base::core::Errorf(
          "{} is a loopback address to localhost. Host names must be addressable from other hosts", h.Hostname);
    }
  }
  return {};
}

base::core::Error checkForDuplicateNodeRequests(const ClusterConfig& c) {
  bool master = false;
  for (const auto& h : c.Hosts) {
    // The ports are collected anew for each host, while `master` spans all of them: h1:3306 and
    // h2:3306 go together, but a master on each does not.
    std::set<std::string> ports;
    for (const auto& n : h.Nodes) {
      std::string port = std::to_string(n.Config.Port);
      if (!ports.insert(port).second) {
        return base::core::Errorf(
            "duplicate node requests found on the same host and port ({}:{}): make sure the ports for "
            "all nodes are unique on a host",
            h.Hostname, port);
      }
      if (n.Role == Role::Master) {
        if (master) return base::core::MakeError("request for multiple MA found, a cluster can contain only one MA");
        master = true;
      }
    }
  }
  return {};
}

// Refuses only when the existing fanout is "load_balanced" and there is at most one existing host.
// Without sync variables, or with another fanout, the number of hosts does not matter.
base::core::Error checkAddingToSingleExistingHost(const ClusterConfig& existing) {
  if (!existing.SyncVariables) return {};
  auto it = existing.SyncVariables->find("leaf_failover_fanout");
  if (it == existing.SyncVariables->end() || it->second != "load_balanced") return {};
  if (existing.Hosts.size() > 1) return {};
  return base::core::MakeError(
      "setup canceled: incremental setup is restricted when high availability is enabled in the "
      "load-balanced mode in a cluster with only one host. This restriction ensures the reliability "
      "of data backup and prevents unexpected data loss");
}

// Gives one entry for each variable, in the map's order. No map and an empty map both give an
// empty list.
std::vector<db::dravikctl::client::UpdateConfigArgs> GetSetSyncVarsArgs(
    const std::optional<cluster_config::VarMap>& vars) {
  std::vector<db::dravikctl::client::UpdateConfigArgs> out;
  if (!vars) return out;
  for (const auto& [k, v] : *vars) {
    db::dravikctl::client::UpdateConfigArgs a;
    a.Key = k;
    a.Value = v;
    a.Global = true;
    a.All = true;
    out.push_back(std::move(a));
  }
  return out;
}

// True only when the master confirmed every value. A failed connection or query is logged and
// answered with false, so a doubtful case counts as a change and not as an error.
bool AreTheSameAsExistingSyncVariables(const base::core::ContextPtr& ctx, Env& env,
                                       const cluster_config::VarMap& vars) {
  // Names outside the allowed set never reach SQL; the pre-checks refuse
  // them later, which they could not if the map were taken as unchanged.
  if (!getUnsupportedVariables(getAllowedSyncVariables(), vars).empty()) return false;
  auto master = model::host_selection::NewMasterConnector(ctx, env, host::privilege::GroupDravik);
  if (!master.ok()) {
    env.Io->Logf("Failed to connect to Master when trying to get current sync variables: {}",
                 master.error().Message());
    return false;
  }
  // Stops at the first difference or failure. An empty map gives true, but only after the master
  // was reached.
  for (const auto& [name, value] : vars) {
    auto live = model::queries::GetVariableAsString(ctx, *master, name);
    if (!live.ok()) {
      env.Io->Logf("Failed to get a value for the sync variable {}: {}", name, live.error().Message());
      return false;
    }
    // Case is ignored: a live value "PAIRED" equals a requested "paired".
    if (base::text::Lower(*live) != base::text::Lower(value)) return false;
  }
  return true;
}

// Also true when there are no hosts or no nodes, in which case `CompleteRootPassword` looks
// nothing up.
bool AllPasswordsAreSet(const std::vector<cluster_config::Host>& hosts) {
  for (const auto& h : hosts) {
    for (const auto& n : h.Nodes) {
      if (!n.Config.Password) return false;
    }
  }
  return true;
}

void CompleteRootPassword(base::io::API& io, ClusterConfig& r) {
  // A root password from the request is not overridden, and no lookup is made when every node has
  // its own.
  if (r.RootPassword || AllPasswordsAreSet(r.Hosts)) return;
  base::io::PasswordLookup found = base::io::GetPassword(io, "DRAVIK_PASSWORD");
  if (!found.found) return;
  // The secret is registered before it is stored, so that later output can mask it. An empty
  // password has no text to hide.
  if (!found.password.empty()) io.HideSecret(found.password);
  // A password that was found but is empty is stored too, and `checkCreateNodeFields` then takes
  // it as given.
  r.RootPassword = found.password;
}

// The first matching rule decides: the user's own reason, then the user's request without one,
// then turning on high availability, then sync variables. A request that does both of the last two
// gets the high availability text.
std::pair<bool, std::string> GetAssertCleanStateAndReason(const ClusterConfig& r,
                                                          const ClusterConfig& existing) {
  if (r.AssertCleanState && !r.AssertCleanStateReason.empty()) return {true, r.AssertCleanStateReason};
  if (r.AssertCleanState) return {true, "AssertCleanState was requested by user"};
  // Asking for high availability when the cluster already has it changes nothing, so it does not
  // call for a clean state.
  if (r.HighAvailability && !existing.HighAvailability) {
    return {true,
            "High availability may only be enabled when the cluster is in a clean state.\nTo enable "
            "high availability on an existing cluster, use plenk-admin enable-high-availability."};
  }
  // Goes by presence, so an empty map also calls for a clean state.
  if (r.SyncVariables) {
    return {true,
            "Sync variables may only be set during initial setup.\nTo modify sync variables on an "
            "existing cluster, use plenk-admin update-config."};
  }
  return {false, ""};
}

// --- the description from flags ---

base::core::Result<std::vector<SSHHostInfo>> parseHostAddressStrings(const std::vector<std::string>& addresses) {
  // One bad address fails the whole list, and the result keeps the order of the input. For
  // "admin@db1:2222" the entry holds user admin, host db1 and port 2222.
  std::vector<SSHHostInfo> out;
  for (const auto& a : addresses) {
    auto parsed = base::flags::ParseSSHArgs(a);
    if (!parsed.ok()) {
      return base::core::Wrapf(parsed.error(),
                               "invalid host {}. Each host should be of the form [user@]{{hostname}}[:SSH port]", a);
    }
    out.push_back({parsed->username, parsed->host, parsed->port});
  }
  return out;
}

base::core::Result<std::vector<HostInfo>> getHostsFromOptions(const Options& o,
                                                              const std::optional<std::string>& hosts_file) {
  std::vector<std::string> masters, aggs, leaves;
  // A hosts file replaces the host options completely; the two are not merged.
  if (hosts_file) {
    auto parsed = cluster_config::ParseHostsFile(*hosts_file);
    if (!parsed.ok()) return parsed.error();
    masters = parsed->Master;
    aggs = parsed->Aggregators;
    leaves = parsed->Leaves;
  } else {
    masters = {o.MasterHost};
    aggs = o.AggHosts;
    leaves = o.LeafHosts;
  }
  auto m = parseHostAddressStrings(masters);
  if (!m.ok()) return m.error();
  // The options put exactly one entry in the list, so this count can only be wrong for a hosts
  // file, which may name no master or several.
  if (m->size() != 1) return base::core::Errorf("single master host expected, got {}", m->size());
  // The master comes first, then the aggregators, then the leaves, and `ClusterConfigFromOptions`
  // keeps this order for the hosts of the description.
  std::vector<HostInfo> out{{(*m)[0], Role::Master}};
  auto a = parseHostAddressStrings(aggs);
  if (!a.ok()) return a.error();
  for (const auto& h : *a) out.push_back({h, Role::Aggregator});
  auto l = parseHostAddressStrings(leaves);
  if (!l.ok()) return l.error();
  // Three leaves are refused with high availability unless it is load-balanced. Zero leaves count
  // as even and pass.
  if (o.HighAvailability && !o.LoadBalanced && l->size() % 2 == 1) {
    return base::core::Errorf(
        "an even number of leaf nodes is required to enable high availability (this cluster has {} "
        "leaf {})",
        l->size(), l->size() == 1 ? "node" : "nodes");
  }
  for (const auto& h : *l) out.push_back({h, Role::Leaf});
  return out;
}

base::core::Result<ClusterConfig> ClusterConfigFromOptions(Env& env, const Options& o) {
  ClusterConfig c;
  c.RootPassword = o.Password.Value();
  // A version next to a file path would be refused by `PreCheckCluster`, so it is filled in only
  // when neither path option is given.
  if (o.FilePath.String().empty() && o.PreinstalledPath.String().empty()) {
    c.DravikServerVersion = o.Version.String();
  }
  // The map is present even when it stays empty, which `GetAssertCleanStateAndReason` would take
  // as a request for sync variables. The clean state set below is matched first there, so its
  // reason is the one reported.
  c.SyncVariables = cluster_config::VarMap{};
  if (o.LoadBalanced) (*c.SyncVariables)["leaf_failover_fanout"] = "load_balanced";
  c.AssertCleanState = true;
  c.AssertCleanStateReason = std::string(kFlagsCleanStateReason);
  c.HighAvailability = o.HighAvailability;
  c.DravikServerFilePath = o.FilePath.String();
  c.DravikServerPreinstalledPath = o.PreinstalledPath.String();
  c.ForcePackageType = o.ForcePackageFormat.String();
  c.AllowDuplicateHostFingerprints = o.AllowDuplicateHostFingerprints;
  c.SkipValidateEnv = o.SkipValidateEnv;

  // Set as soon as a file was named, so an empty file still counts as the source of the hosts and
  // does not fall back to the options.
  std::optional<std::string> hosts_file;
  if (!o.HostsFile.String().empty()) {
    // The read is bounded, so naming a huge file by mistake gives an error and does not fill the
    // memory.
    auto data = base::fs::ReadFileAtMost(*env.Fs, o.HostsFile.String(), base::fs::kMaxNamedFileBytes);
    if (!data.ok()) return data.error();
    hosts_file = *data;
  }
  auto hosts = getHostsFromOptions(o, hosts_file);
  if (!hosts.ok()) return hosts.error();
  std::set<std::string> seen;
  for (const auto& h : *hosts) {
    // Compares the hostname alone: "admin@h1" and "h1:2222" are the same host, and so is one host
    // listed under two roles.
    if (!seen.insert(h.SSH.Hostname).second) {
      return base::core::Errorf(
          "duplicate host {} found (consider using --cluster-file flag so as to register multiple "
          "nodes on the same host)",
          base::core::Quote(h.SSH.Hostname));
    }
  }
  for (const auto& h : *hosts) {
    cluster_config::Host host;
    host.Hostname = h.SSH.Hostname;
    // The one name from the list serves as both the hostname in the cluster and the SSH address;
    // the identity file is shared by all hosts.
    host.SSH = {h.SSH.User, h.SSH.Hostname, h.SSH.Port, o.IdentityFile.String()};
    cluster_config::Node node;
    node.Role = h.Role;
    // Every node gets the same port and folders. That works because the duplicate check above
    // leaves one node on each host; two would clash in `checkForDuplicateNodeRequests`.
    node.Config.Port = o.DravikPort.Int();
    node.Config.BaseInstallDir = o.BaseInstallDir.String();
    node.Config.DataDir = o.DataDir.String();
    node.Config.SslFipsMode = o.SslFipsMode;
    host.Nodes.push_back(std::move(node));
    c.Hosts.push_back(std::move(host));
  }
  return c;
}

}  // namespace traskel::ops::setup_cluster
