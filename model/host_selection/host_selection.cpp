/*
 * Turns host names, all registered hosts or an interactive choice into connected hosts, keeping
 * each failure beside its host or name. SelectHostConnections is the longest path: it fetches
 * hosts, drops repeats, connects and escalates each one, then reads the connections back. The
 * shared state is the environment's connection manager, so connecting comes before the steps that
 * only read a connection from it. The steps that take `force` print their failures either way, and
 * `force` only decides whether those failures also end the command with an error.
 */
#include "model/host_selection/host_selection.h"

#include <algorithm>

#include "base/io/api.h"
#include "base/proc/run_output.h"
#include "base/text/outline/outline.h"
#include "fleet/connection_manager/connection_manager.h"
#include "host/ssh/control_master.h"
#include "model/cluster/snapshot.h"
#include "model/iohelper/iohelper.h"

namespace traskel::model::host_selection {

namespace cm = fleet::connection_manager;
namespace privilege = host::privilege;
namespace reasons = host::privilege_reason;
using env::Env;

namespace {

// Connects one host and escalates it, printing its one result line.
base::core::Error ConnectAndEscalate(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host,
                                     const std::function<PrivilegeWithReason()>& level) {
  if (base::core::Error err = env.ConnectionManager->Connect(ctx, host)) {
    // What ssh said ("Permission denied (publickey).") tells the user what
    // to mend.
    std::string said = host::ssh::SshReason(err);
    // Ignore drops an error from the printing itself, so the caller still gets the connection
    // error. When SshReason gives no text, the line ends after the hostname, without a dangling
    // colon.
    env.Io->Fail("Failed to connect to host " + host->Hostname() + (said.empty() ? "" : ": " + said))
        .Ignore();
    return err;
  }
  // level() is called only here, after Connect has succeeded. GetNodeStateControlPrivilege looks
  // for a file through the host's connection, and asked before connecting it could settle for the
  // dravikctl user.
  if (base::core::Error err = cm::RaiseToPrivilege(ctx, *env.ConnectionManager, *env.Io, host, level())) {
    // The host answers: what kept it from the privilege (a sudo that asks
    // for a password under --yes, say) is the repair, not --force.
    env.Io->Fail("Failed to update privileges on host " + host->Hostname() + ": " + err.Message()).Ignore();
    return err;
  }
  env.Io->Succeed("Successfully connected to host " + host->Hostname()).Ignore();
  return base::core::Error();
}

// "<title>" with one nested "<name>: <error>" line per failure.
std::string FailureOutline(const std::string& title,
                           const std::vector<std::pair<std::string, base::core::Error>>& failures) {
  std::vector<std::string> lines;
  for (const auto& [name, err] : failures) lines.push_back(name + ": " + err.Message());
  return base::text::outline::Tree().Add(title).Add(lines).Render();
}

}  // namespace

// Joins the names with the separator that Set splits on, so {"h1", "h2"} reads "h1,h2".
std::string HostNamesFlag::String() const {
  std::string out;
  for (const std::string& name : *names_) {
    if (!out.empty()) out += ",";
    out += name;
  }
  return out;
}

// Appends to the caller's vector and never clears it, which is how a repeated flag adds up. "h2,
// h3 ,h4" is cut at each comma into "h2", " h3 " and "h4", and trimming makes the middle one "h3".
// Empty pieces are kept: "a," adds "a" and then an empty name.
base::core::Error HostNamesFlag::Set(std::string_view text) {
  while (true) {
    size_t comma = text.find(',');
    // Without a comma left, the count is npos and substr takes the whole rest, so the last name is
    // stored before the return below.
    names_->emplace_back(base::proc::TrimSpace(text.substr(0, comma)));
    if (comma == std::string_view::npos) return {};
    text.remove_prefix(comma + 1);
  }
}

std::vector<std::string> Hostnames(const HostConnections& hosts) {
  std::vector<std::string> names;
  for (const auto& [host, conn] : hosts) names.push_back(host->Hostname());
  return names;
}

std::vector<HostPtr> UniqueHosts(const std::vector<HostPtr>& hosts) {
  std::vector<HostPtr> unique;
  for (const HostPtr& host : hosts) {
    // Compares the HostPtr values, not the hostnames. The linear search keeps the order of first
    // appearance, at a cost that grows with the square of the host count.
    if (std::find(unique.begin(), unique.end(), host) == unique.end()) unique.push_back(host);
  }
  return unique;
}

HostErrors ConnectAndSetPrivilegeHosts(const base::core::ContextPtr& ctx, Env& env, privilege::Privilege level,
                                       const std::vector<HostPtr>& hosts, const reasons::PrivilegeReason& reason) {
  HostErrors result;
  for (const HostPtr& host : hosts) {
    // A failed host does not stop the loop; its error is stored and the next host is tried. The
    // lambda may capture by reference because it is called before ConnectAndEscalate returns.
    result.emplace_back(host, ConnectAndEscalate(ctx, env, host, [&] {
                          return PrivilegeWithReason{level, reason};
                        }));
  }
  return result;
}

HostSplit SplitHostsOnAvailableAndUnavailable(const HostErrors& errors) {
  HostSplit split;
  // An Error converts to true when it holds a failure. The conditional picks the vector itself,
  // not a copy, so push_back fills the split, and both halves keep the input order.
  for (const auto& [host, err] : errors) (err ? split.Unavailable : split.Available).push_back(host);
  return split;
}

HostSplit ConnectHosts(const base::core::ContextPtr& ctx, Env& env, privilege::Privilege level,
                       const std::vector<HostPtr>& hosts, const reasons::PrivilegeReason& reason) {
  return SplitHostsOnAvailableAndUnavailable(ConnectAndSetPrivilegeHosts(ctx, env, level, hosts, reason));
}

HostSplit ConnectAllHosts(const base::core::ContextPtr& ctx, Env& env, privilege::Privilege level,
                          const reasons::PrivilegeReason& reason) {
  return ConnectHosts(ctx, env, level, env.State->Read(), reason);
}

PrivilegeWithReason GetNodeStateControlPrivilege(Env& env, const HostPtr& host) {
  const PrivilegeWithReason dravik_user{privilege::UserDravik, reasons::kExecuteDravikdSafe};
  base::core::Result<host::connection::ConnectionPtr> conn = env.ConnectionManager->Connection(host);
  // Without a connection there is nothing to look through, so the answer is the fallback, not an
  // error.
  if (!conn.ok()) return dravik_user;
  std::string dir = host->TarInstallDir().empty() ? "/usr/bin" : host->TarInstallDir();
  base::core::Result<bool> exists = (*conn)->Fs()->Exists(env.BackgroundCtx, dir + "/plenk-systemd-client");
  // A failed Exists counts like a missing file. Root is given only on a definite yes, for example
  // when a host with the tar directory /opt/tar has /opt/tar/plenk-systemd-client.
  if (exists.ok() && *exists) return {privilege::Root, reasons::kExecuteSystemctl};
  return dravik_user;
}

base::core::Error ConnectAtNodeStateControlPrivilege(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host) {
  // Connect must come first, because the privilege in the next statement is worked out through the
  // connection. Unlike ConnectAndEscalate, this adds no result line and leaves reporting to the
  // caller.
  if (base::core::Error err = env.ConnectionManager->Connect(ctx, host)) return err;
  return cm::RaiseToPrivilege(ctx, *env.ConnectionManager, *env.Io, host, GetNodeStateControlPrivilege(env, host));
}

HostSplit ConnectAllHostsNodeStateControl(const base::core::ContextPtr& ctx, Env& env) {
  HostErrors errors;
  for (const HostPtr& host : env.State->Read()) {
    // The level is worked out anew for each host, so one host may be raised to root and the next
    // to the dravikctl user in the same run.
    errors.emplace_back(host, ConnectAndEscalate(ctx, env, host, [&] {
                          return GetNodeStateControlPrivilege(env, host);
                        }));
  }
  return SplitHostsOnAvailableAndUnavailable(errors);
}

std::string HostListString(const std::vector<HostPtr>& hosts) {
  std::string out;
  for (const HostPtr& host : hosts) {
    // The line feed goes before every entry but the first, so the text has no trailing one.
    if (!out.empty()) out += "\n";
    out += "  · " + host->Hostname();
  }
  return out;
}

FetchedHosts EnvFetchHostsFromOptions(Env& env, bool all, const std::vector<std::string>& hostnames) {
  FetchedHosts fetched;
  // `all` wins over `hostnames`: when both are given, the names are not looked up. The interactive
  // choice is reached only when both are absent.
  if (all) {
    fetched.Hosts = env.State->Read();
  } else if (!hostnames.empty()) {
    for (const std::string& name : hostnames) {
      base::core::Result<HostPtr> host = env.Snapshot->LookupHost(name);
      if (host.ok()) {
        fetched.Hosts.push_back(*host);
      } else {
        // One unknown name does not end the lookup, so the user sees all the bad names at once.
        fetched.LookupErrors.emplace_back(name, host.error());
      }
    }
  } else {
    base::core::Result<std::vector<HostPtr>> chosen = iohelper::SelectHosts(env);
    if (chosen.ok()) {
      fetched.Hosts = *chosen;
    } else {
      // The failure is not added to LookupErrors, so FetchHosts returns success with an empty host
      // list in this case, even without `force`.
      env.Io->Fail(chosen.error().Message()).Ignore();
    }
  }
  return fetched;
}

base::core::Result<std::vector<HostPtr>> FetchHosts(Env& env, bool all, const std::vector<std::string>& hostnames,
                                                    bool force) {
  FetchedHosts fetched = EnvFetchHostsFromOptions(env, all, hostnames);
  if (!fetched.LookupErrors.empty()) {
    env.Io->Println(FailureOutline("Failed to look up the following hosts:", fetched.LookupErrors))
        .Ignore();
    if (!force) {
      return base::core::MakeError(
          "to ignore a failed host lookup and continue, rerun the command with the --force flag");
    }
  }
  // With `force`, this holds just the names that were found: for "h1" and an unknown "x", the
  // result is h1 alone.
  return fetched.Hosts;
}

base::core::Result<std::vector<HostPtr>> FilterHosts(const base::core::ContextPtr& ctx, Env& env,
                                                     const std::vector<HostPtr>& hosts, bool force) {
  // ConnectHosts already prints a result line per host; the list below gathers the failed ones. A
  // host that connects but fails in the privilege step counts as unavailable too.
  HostSplit split = ConnectHosts(ctx, env, privilege::Unprivileged, hosts,
                                 reasons::PrivilegeReason("to check the connectivity"));
  if (!split.Unavailable.empty()) {
    env.Io->Println("The following hosts are unavailable:\n" + HostListString(split.Unavailable))
        .Ignore();
    if (!force) {
      return base::core::MakeError("to ignore unavailable hosts and continue, rerun the command with the --force flag");
    }
  }
  return split.Available;
}

base::core::Result<HostConnections> FilterConnections(Env& env, const std::vector<HostPtr>& hosts, bool force) {
  HostConnections connections;
  std::vector<std::pair<std::string, base::core::Error>> failures;
  for (const HostPtr& host : hosts) {
    // Only asks for the connection the manager has and does not call Connect, so hosts should have
    // been through FilterHosts or another connecting step before.
    base::core::Result<host::connection::ConnectionPtr> conn = env.ConnectionManager->Connection(host);
    if (conn.ok()) {
      connections.emplace_back(host, *conn);
    } else {
      failures.emplace_back(host->Hostname(), conn.error());
    }
  }
  if (!failures.empty()) {
    env.Io->Println(FailureOutline("The following connections are unavailable:", failures)).Ignore();
    if (!force) {
      return base::core::MakeError(
          "to ignore unavailable connections and continue, rerun the command with the --force flag");
    }
  }
  return connections;
}

std::vector<HostPtr> RemoveLocalHosts(const std::vector<HostPtr>& hosts) {
  std::vector<HostPtr> remote;
  for (const HostPtr& host : hosts) {
    if (!host->IsLocal()) remote.push_back(host);
  }
  return remote;
}

MasterFsGetter DelayedGetMasterAggFs(const base::core::ContextPtr& ctx, Env& env) {
  // Nothing is looked up or connected until the getter is called. It keeps its own copy of ctx but
  // only a reference to env, so env must outlive the getter.
  return [ctx, &env]() -> base::core::Result<std::shared_ptr<host::connection::Fs>> {
    base::core::Result<HostPtr> host = env.Snapshot->LookupHostByMaster(ctx);
    if (!host.ok()) return host.error();
    if (base::core::Error err = cm::ConnectAtPrivilege(ctx, *env.ConnectionManager, *env.Io, *host,
                                                       {privilege::UserExactDravik, reasons::kAccessBackupFolder})) {
      return err;
    }
    // Read after ConnectAtPrivilege, so that the filesystem belongs to the connection as the
    // escalation left it.
    base::core::Result<host::connection::ConnectionPtr> conn = env.ConnectionManager->Connection(*host);
    if (!conn.ok()) return conn.error();
    return std::shared_ptr<host::connection::Fs>((*conn)->Fs());
  };
}

base::core::Result<HostConnections> SelectHostConnections(Env& env, const std::vector<std::string>& hostnames, bool all,
                                                          bool force) {
  base::core::Result<std::vector<HostPtr>> fetched = FetchHosts(env, all, hostnames, force);
  if (!fetched.ok()) return fetched.error();
  // Repeats are removed before connecting, so a host named twice is connected once, gets one
  // result line and appears once in the result. An error from any step ends the selection here.
  base::core::Result<std::vector<HostPtr>> reachable =
      FilterHosts(env.BackgroundCtx, env, UniqueHosts(*fetched), force);
  if (!reachable.ok()) return reachable.error();
  return FilterConnections(env, *reachable, force);
}

}  // namespace traskel::model::host_selection
