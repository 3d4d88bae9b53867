/*
 * Settles which hosts a package command works on and readies their connections. ChooseHosts gives
 * the list, ConnectHosts opens the connections and drops privileges, and RaiseForPackageManager
 * then goes to root if the package type needs it. The loops stop at the first error and do not
 * undo what was done for earlier hosts.
 */
#include "deploy/cmd/hosts.h"

#include <set>

#include "io/manager.h"
#include "traskel/cluster/snapshot.h"
#include "traskel/config/connection_manager/connection_manager.h"
#include "traskel/iohelper/iohelper.h"

namespace deploy::cmd {

namespace privilege = traskel::config::privilege;

namespace {
auto Prompt(Env& env) {
  return [io = env.Io](std::string_view text) { return io->PromptPassword(text); };
}
}  // namespace

util::Result<std::vector<HostPtr>> ChooseHosts(Env& env, const std::vector<std::string>& names,
                                               bool all) {
  std::vector<std::string> split;
  for (const auto& value : names) {
    size_t start = 0;
    // For "h1,,h2" the commas at 2 and 3 give "h1", then an empty piece that is skipped, then "h2"
    // up to the end at 6.
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      if (comma == std::string::npos) comma = value.size();
      if (comma > start) split.push_back(value.substr(start, comma - start));
      start = comma + 1;
    }
  }
  // A value of only commas leaves `split` empty and falls through to `all` or the interactive
  // choice.
  if (!split.empty()) {
    std::vector<HostPtr> hosts;
    std::set<traskel::system::HostID> seen;
    for (const auto& name : split) {
      auto host = env.Snapshot->LookupHost(name);
      if (!host.ok()) return host.error();
      // Two package runs must never meet on one host.
      if (seen.insert((*host)->ID()).second) hosts.push_back(*host);
    }
    return hosts;
  }
  if (all) return env.State->Read();
  return traskel::iohelper::SelectHosts(env);
}

util::Error ConnectHosts(const util::ContextPtr& ctx, Env& env,
                         const std::vector<HostPtr>& hosts) {
  // Connecting is a pass of its own, so an unreachable host ends the run before any privilege is
  // changed.
  for (const auto& host : hosts) {
    if (auto err = env.ConnectionManager->Connect(ctx, host)) return err;
  }
  for (const auto& host : hosts) {
    if (auto err = env.ConnectionManager->SetPrivilege(ctx, host, privilege::Unprivileged,
                                                       Prompt(env))) {
      return err;
    }
  }
  return {};
}

util::Error RaiseForPackageManager(const util::ContextPtr& ctx, Env& env,
                                   const std::vector<HostPtr>& hosts,
                                   traskel::system::pkg::Type type) {
  if (!type.NeedsRoot()) return {};
  traskel::config::privilege_reason::PrivilegeReason reason("to execute the package manager");
  for (const auto& host : hosts) {
    if (auto err = env.ConnectionManager->SetPrivilegeForReason(ctx, host, privilege::Root,
                                                                Prompt(env), reason)) {
      return err;
    }
  }
  return {};
}

}  // namespace deploy::cmd
