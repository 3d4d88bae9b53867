// Listing one host through the connection manager.
#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "base/io/api.h"
#include "base/proc/framed_runs.h"
#include "base/text/shellquote.h"
#include "db/dravik/json_decode.h"
#include "db/dravikctl/client/client.h"
#include "db/dravikctl/outputv1/env.h"
#include "db/dravikctl/outputv1/nodes.h"
#include "fleet/connection_manager/at_privilege.h"
#include "fleet/connection_manager/connection_manager.h"
#include "fleet/system/dravikctl_config.h"
#include "model/cluster/discovery.h"

namespace traskel::model::cluster {
namespace {

namespace cm = fleet::connection_manager;

// Each answer read with the login's test has this long: a slower one is
// asked again on its own, under its own deadline.
constexpr int kLoginAnswerSeconds = 10;

// The remote script that reads, with the login's test, what a listing asks
// a host for first: dravikctl's environment record unless the login user
// is root (only a user outside dravikctl's group is escalated, and only
// the record names the group), then the listing itself, each answer in a
// frame of its own ("env", "list").
std::string LoginListingScript(const db::dravikctl::client::Client& client, const base::proc::Frames& frames) {
  auto run = [&](const char* name, const char* subcommand) {
    return frames.Run(name, client.CommandLine({subcommand}), kLoginAnswerSeconds);
  };
  const std::string binary = client.CommandLine({}).front();
  return fmt::format("if command -v {} >/dev/null 2>&1; then if [ \"$(id -u)\" != 0 ]; then {}fi; {}fi",
                     base::text::Shellquote(binary), run("env", "env"), run("list", "list-nodes"));
}

// The remote script that lists the host with the questions an escalation
// asks once of its new user (ConnectionManager::ProbeRaisedAlso), or in
// the raise's own test of sudo (ConnectionManager::SetPrivilegeAlso).
std::string RaisedListingScript(const db::dravikctl::client::Client& client, const base::proc::Frames& frames) {
  const std::string binary = client.CommandLine({}).front();
  return fmt::format("if command -v {} >/dev/null 2>&1; then {}fi", base::text::Shellquote(binary),
                     frames.Run("list", client.CommandLine({"list-nodes"}), kLoginAnswerSeconds));
}

// The nodes of a listing's record, when it parses.
std::optional<std::vector<db::dravikctl::outputv1::Node>> ListedNodes(const std::string& listing) {
  auto record = db::dravik::json::Unmarshal<db::dravikctl::outputv1::ListNodes>(listing);
  if (!record.ok()) return std::nullopt;
  return std::move(record->Nodes);
}

// The answer framed as `name` in those scripts' output, when that run
// exited 0.
std::optional<std::string> LoginAnswer(std::string_view out, const base::proc::Frames& frames, std::string_view name) {
  std::optional<base::proc::FramedAnswer> answer = frames.Find(out, name);
  if (!answer || answer->status != 0) return std::nullopt;
  return std::move(answer->out);
}

using Nodes = std::vector<db::dravikctl::outputv1::Node>;

// Connects to `host`; with `ask_early`, in a login whose remote command
// also asks the listing's first questions. Returns the nodes the login user
// listed there, if any; the environment record goes to the manager.
base::core::Result<std::optional<Nodes>> ConnectListingEarly(const base::core::ContextPtr& ctx,
                                                             cm::ConnectionManager* connection_manager,
                                                             const fleet::system::HostPtr& host, bool ask_early,
                                                             const db::dravikctl::client::Client& planned,
                                                             const base::proc::Frames& frames) {
  std::optional<std::string> early;
  if (ask_early) {
    if (base::core::Error err =
            connection_manager->ConnectAlso(ctx, host, LoginListingScript(planned, frames), &early)) {
      return err;
    }
  } else if (base::core::Error err = connection_manager->Connect(ctx, host)) {
    return err;
  }
  std::optional<Nodes> early_nodes;
  if (early) {
    if (auto env = LoginAnswer(*early, frames, "env")) {
      if (auto record = db::dravik::json::Unmarshal<db::dravikctl::outputv1::Env>(*env); record.ok()) {
        connection_manager->KnowLoginEnv(host, std::move(*record));
      }
    }
    if (auto listing = LoginAnswer(*early, frames, "list")) early_nodes = ListedNodes(*listing);
  }
  return early_nodes;
}

// The listing as a command of its own over the host's connection, at the
// level the host's commands run at now.
base::core::Result<Nodes> ListOverConnection(const base::core::ContextPtr& ctx,
                                             cm::ConnectionManager* connection_manager,
                                             const fleet::system::HostPtr& host, base::io::API* io) {
  auto conn = connection_manager->Connection(host);
  if (!conn.ok()) return conn.error();
  auto paths = fleet::system::DravikctlConfig(ctx, **conn, host, io, /*resolve_non_tar=*/false);
  if (!paths.ok()) return base::core::Wrap(paths.error(), "could not resolve dravikctl paths");
  db::dravikctl::client::Client client = db::dravikctl::client::New(**conn, *paths);
  return client.ListNodes(ctx);
}

}  // namespace

ListHostFunc ListHostThrough(cm::ConnectionManager* connection_manager, base::io::API* io) {
  // Hosts already raised to the node-control group by an earlier listing.
  // Every later escalation keeps that level, so a listing made stale
  // (AddNode, ClearCache) does not ask again: the manager runs each
  // escalation under its one lock, which would serialise the re-listings.
  struct Escalated {
    std::mutex mu;
    std::set<fleet::system::HostID> hosts;
  };
  auto escalated = std::make_shared<Escalated>();
  return [connection_manager, io, escalated](
             const base::core::ContextPtr& ctx,
             const fleet::system::HostPtr& host) -> base::core::Result<std::vector<db::dravikctl::outputv1::Node>> {
    bool known;
    {
      std::lock_guard lock(escalated->mu);
      known = escalated->hosts.contains(host->ID());
    }
    // A host whose master this listing starts answers the listing's first
    // questions in the login's own remote command: one round trip where
    // the environment record and the listing took one each. (A host with a
    // tar install finds its dravikctl in its package database first.)
    const bool ask_early = !known && !host->IsLocal() && host->TarInstallDir().empty();
    db::dravikctl::client::Client planned(base::proc::Commander(),
                                          {host->DravikctlPath(), host->DravikctlConfigPath(), io, host->Hostname()});
    const base::proc::Frames frames;
    base::core::Result<std::optional<Nodes>> early =
        ConnectListingEarly(ctx, connection_manager, host, ask_early, planned, frames);
    if (!early.ok()) return early.error();
    std::optional<Nodes> early_nodes = std::move(*early);
    // The early listing ran as the login user: it stands when the host's
    // commands still run as that user, and after a raise when the raised
    // user runs the same program: the login could read the node records
    // then, and root reads the same ones. A program found on PATH may be
    // another one under sudo (its own PATH): the raised user lists then,
    // in the same remote command as the questions the raise asks once of
    // that user. A host that an earlier step raised already has those
    // questions still to come, and the raise below asks them: they are
    // asked first, with the listing.
    const bool probes = !host->IsLocal() && host->TarInstallDir().empty();
    const bool login_listed = early_nodes && host->DravikctlPath().starts_with('/');
    std::optional<std::string> raised;
    std::string raised_as;
    if (!known && probes && !login_listed && !connection_manager->RunsAsLogin(host)) {
      raised_as = connection_manager->RaisedUser(host);
      connection_manager->ProbeRaisedAlso(ctx, host, RaisedListingScript(planned, frames), &raised);
    }
    if (!known) {
      // A raise to a new user lists as that user in the remote command of
      // its sudo test when it can.
      const bool list_with_raise = probes && !login_listed && !raised;
      std::optional<std::string> with_raise;
      if (base::core::Error err = cm::RaiseToPrivilege(
              ctx, *connection_manager, *io, host,
              {host::privilege::GroupDravik, host::privilege_reason::kReadDravikctlConfig}, nullptr,
              list_with_raise ? RaisedListingScript(planned, frames) : std::string(), &with_raise)) {
        if (err.As<fleet::system::ErrDravikctlNotInstalled>()) return std::vector<db::dravikctl::outputv1::Node>{};
        return err;
      }
      if (with_raise) {
        raised = std::move(with_raise);
        raised_as = connection_manager->RaisedUser(host);
      }
      std::lock_guard lock(escalated->mu);
      escalated->hosts.insert(host->ID());
    }
    if (connection_manager->RunsAsLogin(host)) {
      if (early_nodes) return std::move(*early_nodes);
    } else if (probes) {
      if (login_listed) return std::move(*early_nodes);
      // The raise went on to another user: that user lists.
      if (!raised || connection_manager->RaisedUser(host) != raised_as) {
        raised.reset();
        connection_manager->ProbeRaisedAlso(ctx, host, RaisedListingScript(planned, frames), &raised);
      }
      // The raised user's listing stands as it came, failed or not: it is
      // the one listing as that user, as it would be on its own.
      if (raised) {
        if (auto answer = frames.Find(*raised, "list")) {
          if (auto nodes = planned.ListNodesFrom(*answer)) return std::move(*nodes);
        }
      }
    }
    return ListOverConnection(ctx, connection_manager, host, io);
  };
}

}  // namespace traskel::model::cluster
