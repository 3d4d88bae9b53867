/*
 * Answers which database nodes run on which hosts, listing hosts as late and as few as a question
 * allows. A lookup first reads session_cache_; when that has no answer, ScanHosts lists the hosts
 * not yet fetched, UpdateSessionCache takes in each report, and the lookup reads the cache again.
 * Hints of where nodes were last seen come from the node cache file through LoadHints, put the
 * likely host early in the scan, give way to what listings show and go back to the file in
 * SaveToDisk. Listings run on pool workers that work on captured copies, while the snapshot's own
 * maps change on the calling thread.
 */
#include "model/cluster/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/concurrency/worker_pool.h"
#include "base/core/channel.h"
#include "base/core/textcompat.h"
#include "base/encoding/hcl/hcl.h"
#include "base/fs/versioned_file.h"
#include "base/io/api.h"
#include "base/text/text_format.h"
#include "model/cluster/discovery.h"

namespace traskel::model::cluster {
namespace {

using Record = db::dravikctl::outputv1::Node;

// One hint of the node cache file.
struct NodeHintV1 {
  std::string DravikID;
  std::string Hostname;
  void HclFields(base::encoding::hcl::Fields& f) {
    f("dravikid", DravikID);
    f("hostname", Hostname);
  }
};

// The node cache file as it is stored: the master's ID and one `node` entry per hint. It is the
// one version defined here, so MigrateFrom has nothing to convert.
struct SnapshotFileV1 final : base::fs::Version {
  std::string MasterID;
  std::vector<NodeHintV1> Nodes;

  int GetVersion() const override { return 1; }
  base::core::Error MigrateFrom(const base::fs::Version&) override { return {}; }
  void HclFields(base::encoding::hcl::Fields& f) override {
    f("masterid", MasterID);
    f("node", Nodes);
  }
};

// Built on the first call and shared by loading and saving, so both use the same list of versions.
const base::fs::VersionedFile& SnapshotFile() {
  static const base::fs::VersionedFile kFile =
      base::fs::DefineVersionedFile({[] { return std::make_unique<SnapshotFileV1>(); }});
  return kFile;
}

// What a pool worker hands to the scanning thread for one host. When `err` is set, `nodes` is
// empty.
struct NodeReport {
  base::core::Error err;
  std::vector<Record> nodes;
  fleet::system::HostPtr host;
};

// Case-sensitive. A text shorter than the prefix is cut to its own length and compares unequal,
// and an empty prefix matches any text.
bool HasPrefix(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// "failed to list nodes on host <hostname>: <cause>", one line per failure.
template <class Reports>
base::core::Error JoinFailures(const Reports& failures) {
  if (failures.empty()) return {};
  std::string text;
  for (const auto& f : failures) {
    if (!text.empty()) text += "\n";
    text += fmt::format("failed to list nodes on host {}: {}", f.host->Hostname(), f.err.Message());
  }
  // The text goes in as an argument, not as the format string: a brace in a host's error message
  // would otherwise be read as a placeholder.
  return base::core::Errorf("{}", text);
}

}  // namespace

std::string Node::String() const {
  // The ID is cut to 10 characters, or left whole when shorter: node A1MASTER000... on h1 at port
  // 3306 gives "h1:3306 (A1MASTER00)". Without a host the part before the colon is empty.
  return fmt::format("{}:{} ({})", Host ? Host->Hostname() : "", Port, DravikID.substr(0, 10));
}

// Orders by host ID, with a null host taken as the default ID. The pointer breaks ties, so two
// host objects with equal IDs remain two keys instead of merging into one.
bool HostByID::operator()(const fleet::system::HostPtr& a, const fleet::system::HostPtr& b) const {
  const auto ida = a ? a->ID() : fleet::system::HostID();
  const auto idb = b ? b->ID() : fleet::system::HostID();
  if (ida != idb) return ida < idb;
  return a.get() < b.get();
}

// A parallelism of zero or less is raised to 1, so a scan has at least one worker.
SessionSnapshot::SessionSnapshot(base::io::API* io, ListHostFunc list_host, std::vector<fleet::system::HostPtr> hosts,
                                 int parallelism)
    : io_(io), list_host_(std::move(list_host)), hosts_(std::move(hosts)), parallelism_(std::max(parallelism, 1)) {}

// Records where the node should be, not the node itself: its port and role are known once the host
// is listed again. Taking the host out of fetched_ and failed_ makes the next scan ask it. If the
// hostname is unknown or registered twice, just the hint is kept.
void SessionSnapshot::AddNode(const std::string& dravik_id, const std::string& hostname) {
  host_hint_[dravik_id] = hostname;
  if (auto host = LookupHost(hostname); host.ok()) {
    fetched_.erase(*host);
    failed_.erase(*host);
  }
}

// Drops the hints along with the listings, so the next lookup by ID has no likely host to start
// from. ForgetHost is the milder form for one host.
void SessionSnapshot::ClearCache() {
  session_cache_.clear();
  fetched_.clear();
  failed_.clear();
  host_map_.clear();
  host_hint_.clear();
  master_hint_.clear();
}

void SessionSnapshot::ForgetHost(const std::string& hostname) {
  base::core::Result<fleet::system::HostPtr> host = LookupHost(hostname);
  if (!host.ok()) return;
  for (auto it = session_cache_.begin(); it != session_cache_.end();) {
    if (it->second.Host == *host) {
      // The cached node falls back to being a hint, so a later lookup of its ID tries this host
      // early. This has to come before the erase, which invalidates the iterator that holds the
      // ID.
      host_hint_[it->first] = hostname;
      it = session_cache_.erase(it);
    } else {
      ++it;
    }
  }
  fetched_.erase(*host);
  failed_.erase(*host);
  host_map_.erase(*host);
}

void SessionSnapshot::DeleteNode(const std::string& dravik_id) {
  // A master hint left behind would be saved as a MasterID without a node entry, which LoadHints
  // logs and drops. The ID must be the full one; prefixes are not resolved here.
  if (master_hint_ == dravik_id) master_hint_.clear();
  session_cache_.erase(dravik_id);
  host_hint_.erase(dravik_id);
}

// Ignores case, unlike the lookup by ID: prefix "a1" keeps node A1MASTER000... here, while
// LookupNodeByDravikID would not find it.
base::core::Result<std::vector<Node>> SessionSnapshot::FilterByDravikIDPrefix(const std::vector<Node>& nodes,
                                                                              std::string_view prefix) {
  const std::string lower_prefix = base::text::Lower(prefix);
  std::vector<Node> kept;
  for (const Node& node : nodes) {
    if (HasPrefix(base::text::Lower(node.DravikID), lower_prefix)) kept.push_back(node);
  }
  return kept;
}

base::core::Result<RoleMap> SessionSnapshot::RoleMapOf(base::core::Error err, const std::vector<Node>& nodes) const {
  // One failed host fails the whole map, so a caller does not act on a role map that lacks that
  // host's nodes.
  if (err) return err;
  RoleMap roles;
  for (auto role :
       {db::dravik::Role::Master, db::dravik::Role::Aggregator, db::dravik::Role::Leaf, db::dravik::Role::Unknown}) {
    // Creates an empty group for each of the four roles; the fallback below relies on the Unknown
    // group being there.
    roles[role];
  }
  for (const Node& node : nodes) {
    // A node without a known role is handled with the Unknown group, so that
    // cluster-wide starts and stops still reach it.
    auto it = roles.find(node.Role);
    if (it == roles.end()) it = roles.find(db::dravik::Role::Unknown);
    it->second[node.Host].push_back(node.DravikID);
  }
  return roles;
}

base::core::Result<RoleMap> SessionSnapshot::GetRoleMap(const base::core::ContextPtr& ctx) {
  std::vector<Node> nodes;
  base::core::Error err = ListNodesAllHosts(ctx, &nodes);
  return RoleMapOf(std::move(err), nodes);
}

base::core::Result<RoleMap> SessionSnapshot::GetRoleMapOnHosts(const base::core::ContextPtr& ctx,
                                                               const std::vector<fleet::system::HostPtr>& hosts) {
  std::vector<Node> nodes;
  base::core::Error err = ListNodesOnHosts(ctx, hosts, &nodes);
  return RoleMapOf(std::move(err), nodes);
}

// The order in which a scan asks the hosts: local ones, then the host hinted for the prefix, then
// by hostname. With remote hosts h4, h2, h1, h3 and a hint that D4... is on h4, the prefix "D4"
// gives h4, h1, h2, h3, and an empty prefix gives h1, h2, h3, h4.
std::vector<fleet::system::HostPtr> SessionSnapshot::HostsByDravikID(const std::string& prefix) const {
  std::string hint;
  if (!prefix.empty()) {
    for (const auto& [id, hostname] : host_hint_) {
      // When several hinted IDs share the prefix, the first in ID order decides which host is
      // moved forward.
      if (HasPrefix(id, prefix)) {
        hint = hostname;
        break;
      }
    }
  }
  // Sorts a copy, because hosts_ keeps the order in which the hosts were registered.
  std::vector<fleet::system::HostPtr> order = hosts_;
  std::stable_sort(order.begin(), order.end(),
                   [&hint](const fleet::system::HostPtr& a, const fleet::system::HostPtr& b) {
                     if (a->IsLocal() != b->IsLocal()) return a->IsLocal();
                     const bool a_hinted = !hint.empty() && a->Hostname() == hint;
                     const bool b_hinted = !hint.empty() && b->Hostname() == hint;
                     if (a_hinted != b_hinted) return a_hinted;
                     return a->Hostname() < b->Hostname();
                   });
  return order;
}

// Brings the hosts of `order` into the session cache until `stop` accepts a listing, and returns
// the failures. A host that failed before is reported again without being asked, a fetched one is
// applied again from memory, and the rest are listed in parallel. Listings already under way when
// `stop` accepts one may still add nodes, so callers look in the cache again afterwards.
std::vector<SessionSnapshot::HostReport> SessionSnapshot::ScanHosts(const base::core::ContextPtr& ctx,
                                                                    const std::vector<fleet::system::HostPtr>& order,
                                                                    const StopTest& stop) {
  // Taking in a report erases the host's hints, so they are copied first. ListNodesAllHosts has
  // already filled this copy before emptying host_hint_; emplace adds to those entries without
  // replacing them.
  for (const auto& [id, where] : host_hint_) known_before_scan_.emplace(id, where);
  // Empties the copy on each way out. Left in place, it could bring back, in a later scan with a
  // failed host, the hint of a node deleted in between.
  struct Forget {
    std::map<std::string, std::string>& known;
    ~Forget() { known.clear(); }
  } forget{known_before_scan_};
  // What was known of a failed host's nodes stays known: the node cache
  // must not forget nodes that it could not see.
  auto keep_hints = [this](const fleet::system::HostPtr& host) {
    const std::string hostname = host->Hostname();
    for (const auto& [id, where] : known_before_scan_) {
      // emplace leaves an entry alone that by now places the node on another host.
      if (where == hostname) host_hint_.emplace(id, where);
    }
  };
  std::vector<HostReport> failures;
  auto reports = std::make_shared<base::core::Channel<NodeReport>>(0);
  auto cancel = base::concurrency::NewDoneChan();
  std::vector<base::concurrency::ParallelWorkUnit> units;
  for (const auto& host : order) {
    if (auto failed = failed_.find(host); failed != failed_.end()) {
      keep_hints(host);
      failures.push_back({failed->second, host});
      continue;
    }
    if (fetched_.contains(host)) {
      // Costs no remote call, yet is needed: ListNodesAllHosts has cleared the hints, and applying
      // the remembered records sets master_hint_ again.
      UpdateSessionCache(host, host_map_[host]);
      continue;
    }
    // The stop test looks only at the report, so the unit answers it before
    // handing the report over: the pool then starts no further listing,
    // however fast the next worker is.
    units.push_back([reports, cancel, stop, list = list_host_, host](const base::core::ContextPtr& unit_ctx) {
      NodeReport report{.host = host};
      auto listed = list(unit_ctx, host);
      if (listed.ok()) {
        report.nodes = std::move(*listed);
        if (stop(host, report.nodes)) cancel->Close();
      } else {
        report.err = listed.error();
      }
      reports->Send(std::move(report));
    });
  }
  if (units.empty()) return failures;

  // Closing the channel when we leave releases units still handing over.
  struct CloseOnExit {
    std::shared_ptr<base::core::Channel<NodeReport>> ch;
    ~CloseOnExit() { ch->Close(); }
  } close_on_exit{reports};

  base::concurrency::ParallelDoneChan finished =
      base::concurrency::ParallelExecuteWithCancel(ctx, parallelism_, std::move(units), cancel);
  // Reports are applied here, one at a time on the calling thread, in the order they arrive and
  // not in the order of the hosts.
  while (auto report = reports->Receive(finished.Context())) {
    UpdateSessionCache(report->host, report->nodes);
    if (report->err) {
      // Must follow UpdateSessionCache, which has just erased this host's hints as if the host had
      // been listed empty.
      keep_hints(report->host);
      // A failed host is applied with no nodes, and every later scan
      // reports it again rather than answering from an empty listing as if
      // the host had none; it is not asked again, so that a host that
      // stopped answering holds up one scan only.
      fetched_.erase(report->host);
      failed_[report->host] = report->err;
      failures.push_back({report->err, report->host});
    }
  }
  finished.Wait();
  return failures;
}

// Makes a host's listing the current knowledge about it: its hints go, and its records enter the
// cache. Cached nodes that `records` lacks are not removed here; ForgetHost, DeleteNode and
// ClearCache do that.
void SessionSnapshot::UpdateSessionCache(const fleet::system::HostPtr& host, const std::vector<Record>& records) {
  const std::string hostname = host->Hostname();
  // The master's host is found through host_hint_, so this has to run before the hints are erased
  // below. If the listing still has the master, the loop sets the hint again.
  if (!master_hint_.empty()) {
    auto hint = host_hint_.find(master_hint_);
    if (hint != host_hint_.end() && hint->second == hostname) master_hint_.clear();
  }
  std::erase_if(host_hint_, [&](const auto& entry) { return entry.second == hostname; });
  fetched_.insert(host);
  host_map_[host] = records;

  const fleet::system::HostID id = host->ID();
  for (const Record& record : records) {
    auto existing = session_cache_.find(record.DravikID);
    // Two hosts reporting one ID: the greater host ID wins, whatever the
    // order of the reports.
    if (existing == session_cache_.end() || existing->second.Host->ID() <= id) {
      Node node;
      // Copies the listed fields into the Record part of the node; the host is the one thing a
      // record does not carry.
      static_cast<Record&>(node) = record;
      node.Host = host;
      session_cache_[record.DravikID] = std::move(node);
    }
    // With more than one master reported, the last record applied is the one remembered.
    if (record.Role == db::dravik::Role::Master) master_hint_ = record.DravikID;
  }
}

// Compares host IDs, not pointers, so another object for the same host matches as well. The nodes
// come out in ID order, whatever the order of `hosts`.
std::vector<Node> SessionSnapshot::NodesOnHosts(const std::vector<fleet::system::HostPtr>& hosts) const {
  std::unordered_set<fleet::system::HostID> ids;
  for (const auto& host : hosts) ids.insert(host->ID());
  std::vector<Node> nodes;
  for (const auto& [id, node] : session_cache_) {
    if (ids.contains(node.Host->ID())) nodes.push_back(node);
  }
  return nodes;
}

// Rebuilds the hints from nothing, so a node that its host no longer lists also leaves the node
// cache. `nodes` is filled even when an error is returned, and may then hold the nodes of the
// hosts that did answer.
base::core::Error SessionSnapshot::ListNodesAllHosts(const base::core::ContextPtr& ctx, std::vector<Node>* nodes) {
  // Must be taken before the clear below: ScanHosts restores a failed host's hints from this copy.
  known_before_scan_ = host_hint_;
  const std::string master_before = master_hint_;
  host_hint_.clear();
  master_hint_.clear();
  auto failures = ScanHosts(ctx, HostsByDravikID(""), [](const auto&, const auto&) { return false; });
  // A master on a host that could not be listed is still the master known.
  if (master_hint_.empty() && host_hint_.contains(master_before)) master_hint_ = master_before;
  nodes->clear();
  for (const auto& [id, node] : session_cache_) nodes->push_back(node);
  return JoinFailures(failures);
}

base::core::Error SessionSnapshot::ListNodesOnHosts(const base::core::ContextPtr& ctx,
                                                    const std::vector<fleet::system::HostPtr>& hosts,
                                                    std::vector<Node>* nodes) {
  // Hosts are asked in the caller's order, and hints for other hosts are left alone, unlike in
  // ListNodesAllHosts. Here too `nodes` is filled when some hosts fail.
  auto failures = ScanHosts(ctx, hosts, [](const auto&, const auto&) { return false; });
  *nodes = NodesOnHosts(hosts);
  return JoinFailures(failures);
}

base::core::Result<std::vector<Node>> SessionSnapshot::ListNodesOnHost(const base::core::ContextPtr& ctx,
                                                                       const fleet::system::HostPtr& host) {
  // Does not look at failed_: asking for one host by name is a new attempt, and a success lifts
  // the earlier failure so that scans use the host again. A failure here is returned but not
  // remembered.
  if (!fetched_.contains(host)) {
    auto listed = list_host_(ctx, host);
    if (!listed.ok()) return listed.error();
    failed_.erase(host);
    UpdateSessionCache(host, *listed);
  }
  return NodesOnHosts({host});
}

// Looks among the registered hosts for an exact match. Two hosts with the same hostname are an
// error and not a choice of the first, since a node could otherwise be tied to the wrong machine.
base::core::Result<fleet::system::HostPtr> SessionSnapshot::LookupHost(const std::string& hostname) {
  fleet::system::HostPtr found;
  for (const auto& host : hosts_) {
    if (host->Hostname() != hostname) continue;
    if (found) return base::core::Errorf("found multiple hosts with hostname {}", hostname);
    found = host;
  }
  if (!found) return base::core::Errorf("no host found with hostname {}", hostname);
  return found;
}

base::core::Result<fleet::system::HostPtr> SessionSnapshot::LookupHostByMaster(const base::core::ContextPtr& ctx) {
  auto node = LookupNodeByMaster(ctx);
  if (!node.ok()) return node.error();
  return node->Host;
}

base::core::Result<fleet::system::HostPtr> SessionSnapshot::LookupHostByNode(const base::core::ContextPtr& ctx,
                                                                             const std::string& prefix) {
  auto node = LookupNodeByDravikID(ctx, prefix);
  if (!node.ok()) return node.error();
  return node->Host;
}

base::core::Result<Node> SessionSnapshot::LookupNodeByMaster(const base::core::ContextPtr& ctx) {
  auto cached_master = [this]() -> const Node* {
    // The cache is ordered by node ID, so with several masters the one with the lowest ID is
    // returned.
    for (const auto& [id, node] : session_cache_) {
      if (node.Role == db::dravik::Role::Master) return &node;
    }
    return nullptr;
  };
  if (const Node* master = cached_master()) return *master;

  // Stops at the first listing that holds a master. The empty prefix means that no host is moved
  // forward by a hint: with remote hosts h1 to h4 and the master on h1, one worker lists h1 and no
  // other.
  auto failures = ScanHosts(ctx, HostsByDravikID(""), [](const auto&, const auto& nodes) {
    return std::any_of(nodes.begin(), nodes.end(), [](const Record& n) { return n.Role == db::dravik::Role::Master; });
  });
  // Failures are logged even when a master turns up, because the returned node leaves no place to
  // report them.
  for (const auto& failure : failures) {
    io_->Logf("Error listing nodes on {}: {}", failure.host->Hostname(), failure.err.Message());
  }
  if (const Node* master = cached_master()) return *master;
  // A host whose nodes could not be listed may hold the answer: say which.
  if (!failures.empty()) {
    return base::core::Errorf("no master aggregator found in this cluster\n{}", JoinFailures(failures).Message());
  }
  return base::core::Errorf("no master aggregator found in this cluster");
}

// The cache is sorted by ID, so IDs sharing a prefix lie side by side, starting at the lower
// bound. With A1..., B2... and D4... cached, "B2" starts at B2... and ends at D4.... The pointers
// lead into the cache and hold until their entries are erased.
std::vector<const Node*> SessionSnapshot::Matches(const std::string& prefix) const {
  std::vector<const Node*> found;
  for (auto it = session_cache_.lower_bound(prefix);
       it != session_cache_.end() && HasPrefix(it->first, prefix); ++it) {
    found.push_back(&it->second);
  }
  return found;
}

base::core::Result<Node> SessionSnapshot::LookupNodeByDravikID(const base::core::ContextPtr& ctx,
                                                               const std::string& prefix) {
  // An empty prefix would match any cached node.
  if (prefix.empty()) return base::core::Errorf("node ID required");
  auto ambiguous = [&prefix](const std::vector<const Node*>& found) {
    return base::core::Errorf("more than one Quarnel DB node found with the given prefix: {}, {}", found[0]->DravikID,
                              found[1]->DravikID);
  };
  auto found = Matches(prefix);
  // One cached match answers at once, without asking the hosts that are not yet listed.
  if (found.size() == 1) return *found[0];
  if (found.size() > 1) return ambiguous(found);

  // The hinted host goes early, and the scan stops at the first listing with a match. `prefix` is
  // captured by value, as the test is copied into the units that run on workers.
  auto failures = ScanHosts(ctx, HostsByDravikID(prefix), [prefix](const auto&, const auto& nodes) {
    return std::any_of(nodes.begin(), nodes.end(),
                       [&prefix](const Record& n) { return HasPrefix(n.DravikID, prefix); });
  });
  found = Matches(prefix);
  // Checked again because a single listing, or several running in parallel, may bring more than
  // one match.
  if (found.size() > 1) return ambiguous(found);
  for (const auto& failure : failures) {
    io_->Logf("Error listing nodes on {} : {}", failure.host->Hostname(), failure.err.Message());
  }
  // A failed host might hold the node, so the error names it; when a match was found, the log
  // alone mentions the failure.
  if (found.empty() && !failures.empty()) {
    return base::core::Errorf("no node found with given prefix\n{}", JoinFailures(failures).Message());
  }
  if (found.empty()) return base::core::Errorf("no node found with given prefix");
  return *found[0];
}

base::core::Error SessionSnapshot::SaveToDisk(base::fs::Fs& fs, const std::string& path,
                                              const base::fs::UserInfo* user) {
  // Nodes seen in this session overwrite older hints, while hints for hosts that were not listed
  // stay and are saved too. A short run that listed one host therefore does not shrink the file to
  // that host.
  for (const auto& [id, node] : session_cache_) host_hint_[id] = node.Host->Hostname();
  SnapshotFileV1 file;
  file.MasterID = master_hint_;
  for (const auto& [id, hostname] : host_hint_) file.Nodes.push_back({id, hostname});
  if (base::core::Error err = SnapshotFile().SaveToDisk(fs, path, user, file)) {
    return base::core::Wrapf(err, "failed to write node cache file {}", path);
  }
  return {};
}

namespace {

// What a node cache file holds that its reader would drop without a trace:
// keys it does not know and node entries without an ID or a hostname.
std::vector<std::string> DroppedParts(std::string_view text) {
  std::vector<std::string> dropped;
  auto doc = base::encoding::hcl::Parse(text);
  // Text that does not parse gives no parts: the caller reports load errors itself and asks for
  // dropped parts after a successful load.
  if (!doc.ok()) return dropped;
  auto key_name = [](const base::encoding::hcl::Item& item) { return base::core::Quote(item.keys[0]); };
  auto check_node = [&](const base::encoding::hcl::Value& node, base::encoding::hcl::Pos pos) {
    if (!node.IsObject()) return;
    bool has_id = false, has_host = false;
    for (const base::encoding::hcl::Item& field : node.Items()) {
      const std::string& key = field.keys[0];
      if (key == "dravikid" && !field.value.Text().empty()) {
        has_id = true;
      } else if (key == "hostname" && !field.value.Text().empty()) {
        has_host = true;
      } else if (key != "dravikid" && key != "hostname") {
        dropped.push_back(fmt::format("unknown key {} at line {}", key_name(field), field.pos.line));
      }
    }
    if (!has_id || !has_host) {
      dropped.push_back(fmt::format("node entry at line {} has no {}", pos.line,
                                    has_id ? "hostname" : "dravikid"));
    }
  };
  for (const base::encoding::hcl::Item& item : *doc) {
    const std::string& key = item.keys[0];
    if (key == "node") {
      // Entries may be written as one list or as separate blocks. List elements carry their own
      // position, so the message points at the entry and not at the list.
      if (item.value.IsList()) {
        for (const base::encoding::hcl::Value& node : item.value.Elements()) check_node(node, node.pos);
      } else {
        check_node(item.value, item.pos);
      }
    } else if (key != "version" && key != "masterid") {
      dropped.push_back(fmt::format("unknown key {} at line {}", key_name(item), item.pos.line));
    }
  }
  return dropped;
}

}  // namespace

// Replaces the hints with those from the file. It has no failure to return: a file that is
// missing, too large or unreadable is logged and leaves the snapshot without hints, which costs
// extra listings but no answers.
void SessionSnapshot::LoadHints(base::fs::Fs& fs, const std::string& path) {
  SnapshotFileV1 empty;
  const SnapshotFileV1* file = &empty;
  // Declared out here because `file` may point into it until the end of the function.
  base::core::Result<base::fs::VersionPtr> loaded = base::core::Errorf("no file");
  auto text = base::fs::ReadFileAtMost(fs, path, base::fs::kMaxRecordFileBytes);
  if (!text.ok()) {
    loaded = base::core::Wrapf(text.error(), "could not read file {}", path);
  } else {
    loaded = SnapshotFile().Unmarshal(*text);
  }
  if (!loaded.ok()) {
    io_->Logf("Could not load cluster snapshot from {}: {}", path, loaded.error().Message());
  } else if (auto* v1 = dynamic_cast<const SnapshotFileV1*>(loaded->get())) {
    file = v1;
    // A cache may be rebuilt, but not without saying what was lost.
    for (const std::string& part : DroppedParts(*text)) {
      io_->Logf("Cluster snapshot {}: {} is ignored", path, part);
    }
  } else {
    io_->Logf("Unexpected version of cluster snapshot file {}", path);
  }

  std::map<std::string, std::string> hints;
  for (const NodeHintV1& node : file->Nodes) {
    if (node.DravikID.empty()) continue;
    // A hint is of use just when its hostname names exactly one registered host; others are
    // dropped. If the file repeats an ID, the last usable entry wins.
    if (LookupHost(node.Hostname).ok()) hints[node.DravikID] = node.Hostname;
  }
  std::string master = file->MasterID;
  // The master must be among the hints that were kept. If its host is no longer registered, its
  // entry was dropped above and the ID goes too.
  if (!master.empty() && !hints.contains(master)) {
    io_->Logf("MasterID={} not found in cluster snapshot", master);
    master.clear();
  }
  host_hint_ = std::move(hints);
  master_hint_ = std::move(master);
}

std::unique_ptr<SessionSnapshot> LoadSnapshotFromDiskWith(base::fs::Fs& fs, const std::string& path, base::io::API* io,
                                                          ListHostFunc list_host,
                                                          std::vector<fleet::system::HostPtr> hosts, int parallelism) {
  auto snapshot =
      std::make_unique<SessionSnapshot>(io, std::move(list_host), std::move(hosts), parallelism);
  // Comes after construction because LoadHints checks hostnames against the snapshot's registered
  // hosts.
  snapshot->LoadHints(fs, path);
  return snapshot;
}

SnapshotPtr LoadSnapshotFromDisk(base::fs::Fs& fs, const std::string& path, base::io::API* io,
                                 fleet::connection_manager::ConnectionManager* connection_manager,
                                 std::vector<fleet::system::HostPtr> hosts, int parallelism) {
  // The listing function keeps the raw `connection_manager` and `io` pointers, so both must
  // outlive the snapshot.
  return LoadSnapshotFromDiskWith(fs, path, io, ListHostThrough(connection_manager, io),
                                  std::move(hosts), parallelism);
}

}  // namespace traskel::model::cluster
