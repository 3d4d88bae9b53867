/*
 * Raises a cluster's redundancy level to 2, removes and re-adds the leaves chosen for availability
 * group 2, and then restores redundancy on each database. RunEnableHighAvailability drives this:
 * it finishes what an earlier run left undone, collects leaves, nodes and databases, runs the
 * checks, and asks for confirmation before making its own changes. The checks, the choice of
 * leaves and the plan text are separate functions working on data already fetched. A journal ties
 * the risky part together: a leaf is recorded before its removal and marked done after its return,
 * so both the interrupt handling here and a later run can put it back.
 */
#include "programs/admin/topology/enable_high_availability.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "base/core/errors.h"
#include "base/core/interrupt.h"
#include "base/core/stream.h"
#include "base/core/textcompat.h"
#include "base/flags/value.h"
#include "base/io/action_with_plan.h"
#include "base/io/api.h"
#include "base/io/exit.h"
#include "base/io/password.h"
#include "base/proc/signals.h"
#include "base/text/outline/outline.h"
#include "db/dravik/ha_grouping.h"
#include "db/dravikctl/client/client.h"
#include "model/host_selection/connectors.h"
#include "model/journal/journal.h"
#include "model/outputv1/common.h"
#include "model/queries/schema.h"
#include "model/queries/send.h"
#include "ops/cluster_checks/cluster_checks.h"
#include "ops/set_role/set_role.h"
#include "programs/admin/selection.h"

namespace traskel::programs::admin::topology {

using model::env::Env;
using model::queries::MVNode;
namespace privilege = host::privilege;
namespace journal = model::journal;

namespace {

constexpr const char* kEnableHaCommand = "enable-high-availability";
constexpr const char* kEnableHaLongHelp =
    "Enable high availability.\n\nThis will automatically update the 'redundancy_level' of the "
    "master aggregator\nfrom 1 to 2, and evenly assign leaves to availability groups 1 and 2 (by\n"
    "removing and re-adding them).\n\nRun 'enable-high-availability --precheck-only' to verify if "
    "High Availability can be enabled on the cluster.\n";
constexpr const char* kDeprecated = "Has no effect on clusters running Quarnel DB 7.0.6 or later";
constexpr const char* kEnableHaPlanHeading =
    "Traskel will perform the following actions to upgrade the cluster to redundancy 2";
// Used for the progress lines only; the change itself is made by SetLoadBalancedMode. The two have
// to be kept in step by hand.
constexpr const char* kLoadBalancedStatement = "SET GLOBAL leaf_failover_fanout='load_balanced'";
// Node-control API from which a leaf's own root password can be read back.
constexpr uint64_t kMinAPIForStoredPasswords = 8;

// More than display text: this form is the journal entry's subject. ReAddRemovedLeaf splits it at
// the last colon and compares it with the addresses of current leaves, and Done finds the entry by
// it. A change of format would leave existing entries unmatched.
std::string Address(const MVNode& leaf) { return fmt::format("{}:{}", leaf.IPAddr, leaf.Port); }

// Accepts only a string that is a number from end to end: "12" gives 12, while "12a", an empty
// string or a value too large for int64_t gives 0. IDs that cannot be read therefore compare equal
// to each other and sort ahead of the positive ones.
int64_t NumericID(const std::string& id) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  if (ec != std::errc() || end != id.data() + id.size()) return 0;
  return value;
}

// An exact comparison, so any other state counts as not online. Such leaves are skipped by the
// memory and disk checks and left out of the move.
bool Online(const MVNode& leaf) { return leaf.State == "online"; }

// One stage item: the spinner, the call, and its failure or success line.
base::core::Error Step(base::io::API& io, const std::string& doing, const std::string& failed, const std::string& done,
                       const std::function<base::core::Error()>& call) {
  // Failures to write progress lines are ignored throughout, so that they cannot be mistaken for
  // the result of the call.
  io.Spin(doing).Ignore();
  if (base::core::Error err = call()) {
    // An interrupt is not the step's failure.
    if (!base::io::EndsAsInterrupted(err)) io.Fail(failed).Ignore();
    // Handed back unchanged, because the caller still has to tell an interrupt from an ordinary
    // failure.
    return err;
  }
  io.Succeed(done).Ignore();
  return base::core::Error();
}

// Hidden from help; each use prints the deprecation notice on standard error.
void AddDeprecated(CLI::Option* option) {
  // A hidden option has no name: take it first.
  std::string name = option->get_name();
  // The callback runs during parsing, after this function has returned, so the name is captured by
  // copy.
  option->group("")->each([name](const std::string&) {
    base::core::FdWriter(2).Write(fmt::format("Flag {} has been deprecated, {}\n", name, kDeprecated)).Ignore();
  });
}

// Whether the cluster already runs its leaves in load-balanced fan-out; an
// older or unreadable dravikctl version keeps paired mode.
base::core::Result<bool> ClusterIsLoadBalanced(const base::core::ContextPtr& ctx,
                                               const db::dravikctl::client::NodeConnector& master) {
  base::core::Result<bool> older =
      model::queries::IsCurrentVersionLessThan(ctx, master, MinVersionForLeafFailoverFanout());
  if (!older.ok() || *older) return false;
  base::core::Result<std::string> fanout = model::queries::GetVariableAsString(ctx, master, "leaf_failover_fanout");
  // Once the version is known to be recent enough, failing to read the variable is a real error.
  // Falling back to paired mode here could group the leaves of a load-balanced cluster the wrong
  // way.
  if (!fanout.ok()) return fanout.error();
  return *fanout == "load_balanced";
}

// A leaf this run removed from the cluster to move it into availability
// group 2, written down before its removal and done once it is back.
constexpr const char* kRemovedLeafEntry = "removed-leaf";
// How long putting back what an interrupted run removed may take.
constexpr auto kUndoLimit = std::chrono::minutes(4);

// ReAddRemovedLeaf reads these back as Subject (address), Original (node ID) and Where (host name,
// empty if the node has no host), so an entry has to be enough for a later process to find the
// leaf. No password is written: it is fetched again, or taken from that run's credentials, when
// the leaf is restored. The last two strings are for people: the state left behind and the command
// that ends it.
journal::Entry RemovedLeafEntry(const MVNode& leaf, const model::cluster::Node& node) {
  return {kRemovedLeafEntry,
          Address(leaf),
          node.DravikID,
          node.Host ? node.Host->Hostname() : "",
          "leaf " + Address(leaf) + " (node " + node.DravikID + ") is not in the cluster",
          "plenk-admin add-leaf --dravik-id " + node.DravikID};
}

// Puts a removed leaf back into the cluster: with its own stored root
// password, or the run's credentials on older node-control programs. A leaf
// that is in the cluster already (its re-adding was under way when the run
// ended) is left as it is.
journal::Restorer ReAddRemovedLeaf(Env& env, bool stored_passwords, const std::string& user,
                                   const std::string& password) {
  // The environment is held by reference and has to outlive the restorer; the credentials are
  // copies. The context comes with each call, so the same restorer serves both the start of a run
  // and the undo after an interrupt.
  return [&env, stored_passwords, user, password](const base::core::ContextPtr& ctx,
                                                  const journal::Entry& entry) -> base::core::Error {
    const size_t colon = entry.Subject.rfind(':');
    int64_t port = 0;
    if (colon == std::string::npos ||
        std::from_chars(entry.Subject.data() + colon + 1, entry.Subject.data() + entry.Subject.size(), port).ec !=
            std::errc()) {
      return base::core::Errorf("not a leaf address: {}", base::core::Quote(entry.Subject));
    }
    // Connects anew on the context it was given. During an undo that is the undo's context, since
    // the run's own has already been interrupted.
    base::core::Result<model::queries::NodeConnector> master =
        model::host_selection::NewMasterConnector(ctx, env, privilege::UserDravik);
    if (!master.ok()) return master.error();
    base::core::Result<std::vector<MVNode>> leaves =
        model::queries::GetLeaves(ctx, *master, std::chrono::nanoseconds(0));
    if (!leaves.ok()) return leaves.error();
    // Makes restoring repeatable. An entry can outlive its purpose, for instance when the removal
    // failed or the run was killed between re-adding the leaf and marking it done; then the
    // address is found here and nothing is sent.
    for (const MVNode& leaf : *leaves) {
      if (Address(leaf) == entry.Subject) return base::core::Error();
    }
    db::dravikctl::client::AddLeafArgs args;
    args.Host = entry.Subject.substr(0, colon);
    args.Port = port;
    // The user is left at its default when the stored password is used, just as in the main
    // re-adding loop. The two places have to agree on how a leaf is added.
    if (stored_passwords) {
      base::core::Result<fleet::system::HostPtr> host =
          ops::set_role::GetHostByNameOrDravikID(env, entry.Where, entry.Original);
      if (!host.ok()) return host.error();
      base::core::Result<std::string> stored = ops::set_role::GetNodeRootPassword(ctx, env, *host, entry.Original);
      if (!stored.ok()) return stored.error();
      args.Password = *stored;
    } else {
      args.User = user;
      args.Password = password;
    }
    return master->Ctl->AddLeaf(ctx, args);
  };
}

}  // namespace

// A precheck runs every check and RunLeafChecks ignores the skip flags in that mode, so the
// combination is refused instead of quietly dropping what the user asked for. With both skip flags
// given, only the first conflict is reported.
base::core::Error CheckEnableHighAvailabilityFlags(const EnableHighAvailabilityOptions& o) {
  if (o.PreCheckOnly && o.SkipColocateCheck) {
    return base::core::Make<base::core::IncompatibleFlagsError>(kEnableHaCommand, "--precheck-only",
                                                                "--skip-colocate-check");
  }
  if (o.PreCheckOnly && o.SkipDiskCheck) {
    return base::core::Make<base::core::IncompatibleFlagsError>(kEnableHaCommand, "--precheck-only",
                                                                "--skip-disk-check");
  }
  return base::core::Error();
}

// Matching leaves go into first and the rest into second, as copies, and both keep the input
// order.
std::pair<std::vector<MVNode>, std::vector<MVNode>> PartitionLeaves(
    const std::vector<MVNode>& leaves, const std::function<bool(const MVNode&)>& pred) {
  std::pair<std::vector<MVNode>, std::vector<MVNode>> split;
  for (const MVNode& leaf : leaves) (pred(leaf) ? split.first : split.second).push_back(leaf);
  return split;
}

// Stops at the first online leaf that fails. A value of -1 means the figure is unknown and has to
// be caught before the comparison, where a used amount of -1 would pass as almost nothing.
base::core::Error MemoryCheck(const std::vector<MVNode>& leaves) {
  for (const MVNode& leaf : leaves) {
    if (!Online(leaf)) continue;
    if (leaf.TableMemoryUsedMB == -1) {
      return base::core::Errorf("failed to get TABLE_MEMORY_USED_MB for {}", Address(leaf));
    }
    if (leaf.MaxTableMemoryMB == -1) {
      return base::core::Errorf("failed to get MAX_TABLE_MEMORY_MB for {}", Address(leaf));
    }
    // Exactly half is still allowed: with a maximum of 1024 MB, 512 used gives 1024 > 1024 and
    // passes, while 513 gives 1026 and fails.
    if (2 * leaf.TableMemoryUsedMB > leaf.MaxTableMemoryMB) {
      return base::core::Errorf(
          "Leaf {} is using more than 50% of its configured maximum table memory. Each leaf must have "
          "at least 50% of its memory free in order to enable high availability",
          Address(leaf));
    }
  }
  return base::core::Error();
}

// Unlike the memory check, this one collects every leaf that is short of space, so that the user
// sees them all at once before deciding on --skip-disk-check. An unknown figure still ends it
// immediately, even if short leaves were already found.
base::core::Error DiskCheck(const std::vector<MVNode>& leaves) {
  std::vector<std::string> short_of_disk;
  for (const MVNode& leaf : leaves) {
    if (!Online(leaf)) continue;
    if (leaf.AvailableDataDiskMB == -1) {
      return base::core::Errorf("failed to get AVAILABLE_DATA_DISK_MB for {}", Address(leaf));
    }
    if (leaf.TotalDataDiskMB == -1) {
      return base::core::Errorf("failed to get TOTAL_DATA_DISK_MB for {}", Address(leaf));
    }
    // Half free is enough: of 1000 MB, 500 available gives 1000 < 1000 and passes, while 499 gives
    // 998 and is listed.
    if (2 * leaf.AvailableDataDiskMB < leaf.TotalDataDiskMB) short_of_disk.push_back(Address(leaf));
  }
  if (short_of_disk.empty()) return base::core::Error();
  return base::core::Errorf(
      "The following leaves have less than 50% of their disk space free: {}.\n\nEach leaf will use "
      "twice as much disk space after upgrading to high availability. Re-run the command with the "
      "--skip-disk-check flag to skip this check if you are sure that each leaf node has enough space.",
      fmt::join(short_of_disk, ", "));
}

// As long as no host has more than half of the leaves, each leaf can be paired with one on another
// host. Leaves without a known node are not counted for any host but still count in the total.
base::core::Error ColocateCheck(const std::vector<MVNode>& leaves, const LeafNodes& nodes) {
  std::map<std::string, size_t> per_host;
  for (const MVNode& leaf : leaves) {
    auto node = nodes.find(leaf.ID);
    if (node == nodes.end()) continue;
    const std::string& host = node->second.Host->Hostname();
    // The count is raised before it is compared. Of four leaves, the second on a host gives 4 > 4
    // and passes; the third gives 6 > 4 and fails. Two leaves sharing their only host fail as
    // well, with 4 > 2.
    if (2 * ++per_host[host] > leaves.size()) {
      return base::core::Errorf(
          "Host {} has more than half of the total number of leaves, so co-located leaves will have to "
          "be paired.\n\nThis means that this host would become a single point of failure. If you are "
          "running a test cluster and want to proceed with pairing co-located leaves, re-run the "
          "command with the --skip-colocate-check flag to skip this check.",
          host);
    }
  }
  return base::core::Error();
}

// Translates the leaves into host and port pairs, lets SelectLeavesForAvailabilityGroup2 choose,
// and maps the choice back to leaves. The host is the registered node's host name, not the leaf's
// IP address, so the names compared are those ColocateCheck counts. A leaf with no node is an
// error here, because leaving it out would distort the grouping.
base::core::Result<std::vector<MVNode>> GetLeavesToRemove(const std::vector<MVNode>& leaves, const LeafNodes& nodes,
                                                          bool load_balanced, base::io::API& io) {
  std::vector<db::dravik::HostPort> addresses;
  std::vector<std::pair<db::dravik::HostPort, const MVNode*>> by_address;
  std::set<std::string> hosts;
  for (const MVNode& leaf : leaves) {
    auto node = nodes.find(leaf.ID);
    if (node == nodes.end()) return base::core::Errorf("no registered node for leaf {}", Address(leaf));
    db::dravik::HostPort address{node->second.Host->Hostname(), leaf.Port};
    addresses.push_back(address);
    by_address.emplace_back(address, &leaf);
    hosts.insert(address.Host);
  }
  // Paired mode has ColocateCheck for this case. RunLeafChecks leaves that check out for a
  // load-balanced run, so a single host gets this warning instead, and the run continues.
  if (load_balanced && hosts.size() == 1) {
    io.Warn(
          "it's unsafe to have only one host for the high-availability load-balance mode. If host "
          "fails all the data will be lost\n")
        .Ignore();
  }
  base::core::Result<std::vector<db::dravik::HostPort>> chosen =
      db::dravik::SelectLeavesForAvailabilityGroup2(addresses, load_balanced);
  if (!chosen.ok()) return chosen.error();
  std::vector<MVNode> moving;
  // The result follows the order of the selection, not that of the input, and it is the order in
  // which the plan lists the leaves and the run removes and re-adds them.
  for (const db::dravik::HostPort& address : *chosen) {
    auto it = std::find_if(by_address.begin(), by_address.end(),
                           [&](const auto& entry) { return entry.first == address; });
    if (it != by_address.end()) moving.push_back(*it->second);
  }
  return moving;
}

// Builds the text the user confirms from the same two lists the run then works through. An empty
// list drops its whole section, so a cluster with no databases sees no restore step.
std::string EnableHighAvailabilityCommitMessage(const std::vector<MVNode>& leaves,
                                                const std::vector<std::string>& databases) {
  base::text::outline::Tree plan;
  plan.Add("Configure the cluster to enable redundancy");
  if (!leaves.empty()) {
    // Kept as two lists because the run takes out all moving leaves first and only then adds them
    // back; the plan shows them in that order.
    std::vector<std::string> removals, additions;
    for (const MVNode& leaf : leaves) {
      removals.push_back("remove leaf node " + Address(leaf));
      additions.push_back("add leaf node " + Address(leaf) + " into availability group 2");
    }
    plan.Add("")
        .Add("Remove leaf nodes that need to be re-assigned to availability group 2")
        .Add(removals)
        .Add("")
        .Add("Add back existing leaf nodes and reassign them to availability group 2")
        .Add(additions);
  }
  if (!databases.empty()) {
    std::vector<std::string> restores;
    for (const std::string& db : databases)
      restores.push_back("Restore redundancy on database " + base::core::Quote(db));
    plan.Add("").Add("Restore redundancy on each database").Add(restores);
  }
  return base::io::DryRunMessage(kEnableHaPlanHeading, plan);
}

// The status rests on both arguments, since messages may hold a note that is not counted as a
// failed check. An odd number of leaves plus one failed check gives two messages but a count of 1,
// hence WARN; two failed checks give FAIL whatever else was noted.
model::outputv1::CheckHighAvailability PrecheckVerdict(const std::vector<std::string>& messages, int failed_checks) {
  model::outputv1::CheckHighAvailability verdict;
  if (failed_checks >= 2) {
    verdict.Status = "FAIL";
  } else if (!messages.empty()) {
    verdict.Status = "WARN";
  } else {
    verdict.Status = "PASS";
  }
  verdict.DetailedInfo =
      messages.empty() ? "You can safely enable HA" : fmt::format("{}", fmt::join(messages, "\n"));
  return verdict;
}

// Runs every applicable check even after one fails and appends the errors to messages, which may
// already hold the odd-count note. The return value counts only the failures found here, from 0 to
// 3, and so can be smaller than the number of messages.
int RunLeafChecks(const std::vector<MVNode>& leaves, const LeafNodes& nodes, const EnableHighAvailabilityOptions& o,
                  bool load_balanced, std::vector<std::string>& messages) {
  int failed = 0;
  auto check = [&](base::core::Error err) {
    if (!err) return;
    messages.push_back(err.Message());
    ++failed;
  };
  check(MemoryCheck(leaves));
  if (o.PreCheckOnly || !o.SkipDiskCheck) check(DiskCheck(leaves));
  // A precheck includes co-location even for a load-balanced cluster; a real run needs it only in
  // paired mode.
  if (o.PreCheckOnly || (!o.SkipColocateCheck && !load_balanced)) check(ColocateCheck(leaves, nodes));
  return failed;
}

// Orders by number, so that "9" comes before "10", which plain string order would reverse. Leaves
// whose IDs compare equal keep the order they came in. This fixes the order in which the leaves
// are offered to the selection.
void SortLeavesByID(std::vector<MVNode>& leaves) {
  std::stable_sort(leaves.begin(), leaves.end(),
                   [](const MVNode& a, const MVNode& b) { return NumericID(a.ID) < NumericID(b.ID); });
}

// The order is deliberate: everything that can fail without consequences (lookups, checks,
// confirmation, reading passwords) comes before redundancy_level is set. From there on, each error
// leaves through ended or is returned with the journal still naming the leaves that are out.
base::core::Error RunEnableHighAvailability(Env& env, EnableHighAvailabilityOptions& o) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  base::io::API& io = *env.Io;
  // Heard from the start: an interrupt while removed leaves are added back
  // abandons that.
  base::proc::UndoContext undo;

  // All database work goes through the master aggregator's host.
  if (base::core::Result<model::cluster::Node> found = env.Snapshot->LookupNodeByMaster(ctx); !found.ok()) {
    return found.error();
  }
  base::core::Result<model::queries::NodeConnector> master =
      model::host_selection::NewMasterConnector(ctx, env, privilege::UserDravik);
  if (!master.ok()) return master.error();
  const db::dravikctl::client::NodeConnector& conn = *master;

  // The flag can only switch the mode on; without it the cluster's current setting is adopted. The
  // result decides four things below: whether an even number of leaves is needed, whether
  // co-location is checked, how leaves are chosen and whether the fan-out is set at the end.
  bool load_balanced = o.LoadBalanced;
  if (!load_balanced) {
    base::core::Result<bool> detected = ClusterIsLoadBalanced(ctx, conn);
    if (!detected.ok()) return detected.error();
    load_balanced = *detected;
  }

  // From API version 8 on every host, each leaf is re-added with its own
  // stored root password; older hosts need the given credentials.
  bool stored_passwords = true;
  if (base::core::Error err = ops::cluster_checks::RequireMinDravikctlAPIVersion(
          ctx, ops::cluster_checks::ClusterEnvOf(env), kMinAPIForStoredPasswords)) {
    // Only the "version not supported" error means older hosts. Any other failure says nothing
    // about the API version and ends the run.
    if (!err.Is(db::dravikctl::client::ErrDravikctlAPIVersionNotSupported)) return err;
    stored_passwords = false;
  }
  // Nobody is asked for a password that will not be used. If none is found the run goes on with
  // the flag unset.
  if (!stored_passwords && !o.Password.IsSet()) {
    base::io::PasswordLookup lookup = base::io::GetPassword(io, "DRAVIK_PASSWORD");
    if (lookup.found) o.Password.Set(lookup.password).Ignore();
  }
  io.HideSecret(o.Password.Value());
  // Built only now because the restorer copies the password and the stored_passwords choice;
  // created before the lookup it would hold an unset password.
  const std::map<std::string, journal::Restorer> restorers = {
      {kRemovedLeafEntry, ReAddRemovedLeaf(env, stored_passwords, o.User, o.Password.Value())}};
  // A run that ended with leaves out of the cluster (killed, or its undo
  // abandoned) has them added back first.
  if (base::core::Error err = journal::FinishUnfinished(ctx, io, *env.Fs, env.JournalDir, env.Paths.StateFilePath,
                                                        restorers, {kEnableHaCommand})) {
    return err;
  }
  // The snapshot has already been read to find the master, and the step above may have put leaves
  // back since, so the nodes are looked up afresh further down.
  env.Snapshot->ClearCache();
  journal::JournalPtr removed = journal::Journal::Open(*env.Fs, env.JournalDir, kEnableHaCommand, env.Paths.StateFilePath);

  // Read after unfinished work is settled, so a leaf that was just put back takes part in the
  // counts, checks and selection.
  base::core::Result<std::vector<MVNode>> leaves = model::queries::GetLeaves(ctx, conn, std::chrono::nanoseconds(0));
  if (!leaves.ok()) return leaves.error();
  // From here on only the online leaves matter; the others appear in the question and nowhere
  // else.
  auto [online, others] = PartitionLeaves(*leaves, Online);
  if (!others.empty()) {
    std::vector<std::string> addresses;
    for (const MVNode& leaf : others) addresses.push_back(Address(leaf));
    std::string question = base::text::outline::Outline({"The following leaves are not online:", addresses,
                                                         "Would you like to enable high availability using the "
                                                         "remaining leaf nodes?"})
                               .Render();
    if (base::core::Error err = io.CommitChanges(question)) return err;
  }

  std::vector<std::string> messages;
  // Paired mode needs a partner for each leaf, so 5 online leaves end a real run here. A precheck
  // notes it and carries on to the other checks; the note is not counted as a failed check, so
  // alone it yields WARN.
  if (!load_balanced && online.size() % 2 == 1) {
    if (!o.PreCheckOnly) {
      return base::core::Errorf(
          "High Availability requires an even number of online leaf nodes. Number of leaf nodes in the "
          "cluster: {}",
          online.size());
    }
    messages.push_back(
        "As the cluster has an odd number of leaves, High Availability cannot be enabled in paired mode. "
        "load_balanced mode can be used instead.");
  }

  std::vector<model::cluster::Node> listed;
  if (base::core::Error err = env.Snapshot->ListNodesAllHosts(ctx, &listed)) return err;
  std::vector<model::cluster::Node> running;
  for (const model::cluster::Node& node : listed) {
    if (node.ProcessState == db::dravik::ProcessState::Running) running.push_back(node);
  }
  base::core::Result<std::vector<model::cluster::Node>> with_ids =
      model::queries::EnsureNodeIDs(ctx, model::host_selection::ClusterAccessOf(env), running);
  if (!with_ids.ok()) return with_ids.error();
  std::map<std::string, model::cluster::Node> by_node_id;
  // Links a leaf's ID in the leaf list to the registered node that carries the same node ID. If
  // two nodes report the same one, emplace keeps the first.
  for (const model::cluster::Node& node : *with_ids) by_node_id.emplace(node.NodeID, node);

  LeafNodes leaf_nodes;
  std::vector<std::string> unknown;
  for (const MVNode& leaf : online) {
    auto node = by_node_id.find(leaf.ID);
    if (node == by_node_id.end()) {
      unknown.push_back(Address(leaf));
    } else {
      leaf_nodes.emplace(leaf.ID, node->second);
    }
  }
  // All unmatched leaves are named in one error. Getting past this point guarantees that
  // leaf_nodes has an entry for each online leaf, which the at() calls below depend on.
  if (!unknown.empty()) {
    return base::core::Errorf(
        "failed to obtain the node ID of the following leaf nodes: {} (please review the output of the "
        "'plenk-admin list-nodes' command)",
        fmt::join(unknown, ", "));
  }
  SortLeavesByID(online);

  // The list is fixed here: the plan shows it, and the same databases are restored at the end.
  base::core::Result<std::vector<std::string>> databases =
      model::queries::GetDistributedDatabaseNamesFromInfoSchema(ctx, conn);
  if (!databases.ok()) return databases.error();

  int failed_checks = RunLeafChecks(online, leaf_nodes, o, load_balanced, messages);

  // A precheck ends here, before any change to redundancy or leaves. Failed checks are part of its
  // output, not an error of the command.
  if (o.PreCheckOnly) return io.Output(PrecheckVerdict(messages, failed_checks));
  // In a real run one message is enough to stop, so the PASS, WARN and FAIL grading applies to
  // prechecks only.
  if (!messages.empty()) return base::core::MakeError(fmt::format("{}", fmt::join(messages, "\n")));

  base::core::Result<std::vector<MVNode>> moving = GetLeavesToRemove(online, leaf_nodes, load_balanced, io);
  if (!moving.ok()) return moving.error();
  if (base::core::Error err = io.CommitChanges(EnableHighAvailabilityCommitMessage(*moving, *databases))) return err;

  // The leaves' own root passwords are read before anything changes: a leaf
  // whose password cannot be read would otherwise be removed and never
  // re-added.
  std::map<std::string, std::string> passwords;  // by MV_NODES ID
  if (stored_passwords) {
    for (const MVNode& leaf : *moving) {
      const model::cluster::Node& node = leaf_nodes.at(leaf.ID);
      base::core::Result<std::string> password = ops::set_role::GetNodeRootPassword(ctx, env, node.Host, node.DravikID);
      if (!password.ok()) {
        io.Fail("Failed to get password for leaf " + Address(leaf)).Ignore();
        return password.error();
      }
      passwords[leaf.ID] = *password;
    }
  }

  // An interrupt stops the run where it is. The leaves it removed are added
  // back (on a context of their own, each step printed); what stays is
  // named with the commands that finish or undo it.
  bool redundancy_set = false;
  bool readded = false;  // every leaf that moves is back
  // Applied to the errors after the first change. Ordinary failures, and interrupts before that
  // change, pass through untouched; leaves still out then stay in the journal for the next run.
  // After an interrupt it restores the leaves and turns what is left into the final message.
  auto ended = [&](base::core::Error err) -> base::core::Error {
    if (!base::io::EndsAsInterrupted(err) || !redundancy_set) return err;
    // The run's own context has been interrupted, so calls that put leaves back need a new one,
    // limited to kUndoLimit.
    base::core::ContextPtr undo_ctx = undo.Begin(kUndoLimit);
    if (!removed->Empty()) {
      io.Println("Interrupted: adding back the leaves this run removed").Ignore();
      journal::RestoreLeft(undo_ctx, io, *removed, restorers);
    }
    std::string note = undo.Abandoned() ? "Interrupted again: adding back the removed leaves was abandoned. "
                                        : "Interrupted. ";
    note += "What is left, and the commands that undo or finish it:\n";
    // Read after the restoring, so the message lists what the journal still holds, not everything
    // this run removed.
    std::vector<journal::Entry> left = removed->Entries();
    if (!left.empty()) note += journal::DescribeLeft(left) + "\n";
    // Once every leaf is back, only the databases can be unfinished. Before that, the level may be
    // raised while the groups are incomplete, and the text says so.
    note += readded ? "  · redundancy is not restored on every database: plenk-admin enable-high-availability"
                    : "  · the cluster's redundancy_level may be 2 while its leaves are not yet in availability "
                      "groups 1 and 2: plenk-admin enable-high-availability";
    return base::core::Make<base::core::InterruptedLeaving>(note);
  };

  db::dravikctl::client::Client& ctl = *conn.Ctl;
  // Set before the call: an interrupt during it may leave it set.
  redundancy_set = true;
  if (base::core::Error err =
          Step(io, "Setting cluster redundancy level to 2", "Failed to set cluster redundancy level to 2",
               "Set cluster redundancy level to 2", [&] {
                 db::dravikctl::client::UpdateConfigArgs args;
                 args.Key = "redundancy_level";
                 args.Value = "2";
                 args.Global = true;
                 return ctl.UpdateConfig(ctx, args);
               })) {
    return ended(err);
  }

  for (const MVNode& leaf : *moving) {
    const std::string address = Address(leaf);
    // Written down before it goes: a run killed from here on leaves it for
    // the next run to add back.
    if (base::core::Error err = removed->Record(RemovedLeafEntry(leaf, leaf_nodes.at(leaf.ID)))) return ended(err);
    // If the removal itself fails, the entry stays in the journal although the leaf may never have
    // left. That does no harm: the restorer finds its address in the cluster and leaves it alone.
    if (base::core::Error err = Step(io, "Removing leaf " + address + " from cluster",
                                     "Failed to remove leaf node " + address + " from cluster",
                                     "Removed leaf " + address + " from cluster", [&] {
                                       return ctl.RemoveLeaf(ctx, {leaf.IPAddr, leaf.Port, /*Force=*/true});
                                     })) {
      return ended(err);
    }
  }

  // Starts only when all moving leaves are out. The steps are written out instead of going through
  // Step so that the journal is updated between the call and its success line.
  for (const MVNode& leaf : *moving) {
    const std::string address = Address(leaf);
    io.Spin("Re-adding leaf " + address + " to cluster").Ignore();
    // No availability group is named in these arguments. The cluster is already at redundancy
    // level 2 by now, because that was set before the first removal.
    db::dravikctl::client::AddLeafArgs args;
    args.Host = leaf.IPAddr;
    args.Port = leaf.Port;
    if (stored_passwords) {
      args.Password = passwords.at(leaf.ID);
    } else {
      args.User = o.User;
      args.Password = o.Password.Value();
    }
    if (base::core::Error err = ctl.AddLeaf(ctx, args)) {
      if (base::io::EndsAsInterrupted(err)) return ended(err);
      io.Fail("Failed to re-add leaf node " + address + " to cluster").Ignore();
      // The remaining leaves, this one included, are still recorded, so the next run adds them
      // back before it does anything else to the cluster.
      return err;
    }
    // Marked only after AddLeaf has succeeded, with the same kind and address the entry was
    // recorded under. Marking it earlier would lose track of the leaf if the call failed. An error
    // here can be ignored: a stale entry is recognised when it is restored.
    removed->Done(kRemovedLeafEntry, address).Ignore();
    io.Succeed("Re-added leaf " + address + " to cluster").Ignore();
  }

  // Set before the first database, so that an interrupt during the restores reports those and not
  // the availability groups.
  readded = true;
  for (const std::string& db : *databases) {
    // This text is for the progress lines only; RestoreRedundancy is given the bare database name.
    const std::string statement = "`RESTORE REDUNDANCY ON " + base::core::Quote(db) + "`";
    if (base::core::Error err =
            Step(io, "Executing " + statement, "Failed to execute " + statement, "Executed " + statement,
                 [&] { return model::queries::RestoreRedundancy(ctx, conn, db); })) {
      return ended(err);
    }
  }

  // Also runs when the mode was detected rather than requested; the variable is then set to the
  // value it already has.
  if (load_balanced) {
    const std::string statement = std::string("`") + kLoadBalancedStatement + "`";
    if (base::core::Error err =
            Step(io, "Executing " + statement, "Failed to execute " + statement, "Executed " + statement,
                 [&] { return model::queries::SetLoadBalancedMode(ctx, conn); })) {
      return ended(err);
    }
  }

  return io.Output(model::outputv1::Success());
}

// The middle callback rejects conflicting flags from the options alone, without touching the
// cluster.
Command EnableHighAvailability(Env& env) {
  return cli::MakeCommand<EnableHighAvailabilityOptions>(
      kEnableHaCommand, "Enable high availability", kEnableHaLongHelp,
      [](CLI::App& cmd, EnableHighAvailabilityOptions& o) {
        cmd.add_flag("--skip-disk-check", o.SkipDiskCheck,
                     "Do not check that each leaf node's host has at least half of its disk space free");
        cmd.add_flag("--skip-colocate-check", o.SkipColocateCheck,
                     "Do not check whether the colocation of a leaf pair is necessary");
        cmd.add_flag("--load-balanced", o.LoadBalanced, "Change the leaf_failover_fanout mode to load_balanced");
        cmd.add_flag("--precheck-only", o.PreCheckOnly,
                     "Check if High Availability can be enabled on the connected cluster");
        // Both options still store their values despite the notice: hosts too old to read back a
        // leaf's password have the leaves re-added with them.
        AddDeprecated(cmd.add_option("--user", o.User, "The database user for re-adding the leaves"));
        AddDeprecated(base::flags::AddFlag(cmd, "-p,--password", o.Password,
                                           "The database user's password for re-adding the leaves"));
      },
      [](EnableHighAvailabilityOptions& o) { return CheckEnableHighAvailabilityFlags(o); },
      [&env](EnableHighAvailabilityOptions& o) { return RunEnableHighAvailability(env, o); });
}

}  // namespace traskel::programs::admin::topology
