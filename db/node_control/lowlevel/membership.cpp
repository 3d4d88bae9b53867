// Cluster membership over the direct SQL connection: adding, bootstrapping
// and removing nodes, the leaf, aggregator and cluster listings, and root's
// password in the nodes and in the node metadata.
#include <functional>
#include <map>

#include "db/node_control/lowlevel/stream_query.h"

namespace traskel::db::node_control::lowlevel {

// The column names must match the keys in GetAggregators; a column without a key there makes the
// listing fail as soon as a row arrives.
const char* const ShowAggregatorsCommand =
    "SELECT\n\tHOST,\n\tPORT,\n\tSTATE,\n\tOPENED_CONNECTIONS,\n\tAVERAGE_ROUNDTRIP_LATENCY,\n\tMASTER_AGGREGATOR,\n"
    "\tNODE_ID\nFROM INFORMATION_SCHEMA.AGGREGATORS";
// Tied in the same way to the keys in GetLeaves.
const char* const ShowLeavesCommand =
    "SELECT\n\tHOST,\n\tPORT,\n\tAVAILABILITY_GROUP,\n\tPAIR_HOST,\n\tPAIR_PORT,\n\tSTATE,\n\tOPENED_CONNECTIONS,\n"
    "\tAVERAGE_ROUNDTRIP_LATENCY,\n\tNODE_ID\nFROM INFORMATION_SCHEMA.LEAVES";

namespace {

using Nullable = std::optional<std::string>;

// Maps a column name to the function that stores its value in a Row, so the order of columns in
// the query does not matter.
template <class Row>
using Fields = std::map<std::string, std::function<void(Row&, const Nullable&)>>;

// Stores NULL as an empty string, for fields where the two need not be told apart. The member
// pointer is captured by value, so the setter can live in a static map.
template <class Row>
auto Text(std::string Row::*field) {
  return [field](Row& r, const Nullable& v) { r.*field = v.value_or(""); };
}
// Keeps NULL as an absent value, distinct from an empty string.
template <class Row>
auto Opt(std::optional<std::string> Row::*field) {
  return [field](Row& r, const Nullable& v) { r.*field = v; };
}

// The rows of `query`, each filled by column name.
template <class Row>
base::core::Result<std::vector<Row>> Listing(const base::core::ContextPtr& ctx, dravik::Queryable& conn,
                                             const char* query, const Fields<Row>& fields) {
  auto rows = conn.Query(ctx, query, {});
  if (!rows.ok()) return rows.error();
  std::vector<std::string> columns = (*rows)->Columns();
  std::vector<Row> out;
  while ((*rows)->Next()) {
    // Made anew for each row, so no value carries over from the row before.
    std::vector<Nullable> values(columns.size());
    if (base::core::Error err = (*rows)->Scan(values)) return base::core::Wrap(err, "sql: Scan error");
    Row row;
    for (size_t i = 0; i < columns.size() && i < values.size(); ++i) {
      auto f = fields.find(columns[i]);
      // An unknown column fails the whole listing instead of being dropped. The check runs per
      // row, so an empty result passes without it.
      if (f == fields.end()) {
        (*rows)->Close().Ignore();
        return base::core::Errorf("missing destination name {} in the listing's row", columns[i]);
      }
      f->second(row, values[i]);
    }
    out.push_back(std::move(row));
  }
  // Next returns false both at the end and on a failure; without this check a listing cut short
  // would look complete.
  if (base::core::Error err = (*rows)->Err()) return err;
  (*rows)->Close().Ignore();
  return out;
}

// Opens a connection for this one statement and keeps nothing of the result but the error. The
// values travel as arguments, apart from the query text.
base::core::Error ExecOn(const base::core::ContextPtr& ctx, dravik::Connectable& node, const std::string& query,
                         const dravik::SqlArgs& args) {
  auto conn = node.Connect(ctx);
  if (!conn.ok()) return conn.error();
  auto res = (*conn)->Exec(ctx, query, args);
  return res.ok() ? base::core::Error() : res.error();
}

// Two servers are involved: the role is asked of the joining node itself, while the statement runs
// on the master. If the joining node can't be reached or its role can't be read, the master is
// never contacted.
base::core::Error JoinAfterRoleCheck(const base::core::ContextPtr& ctx, ConnectableDaemon& master,
                                     dravik::Connectable& joining, const std::string& query,
                                     const dravik::SqlArgs& args) {
  auto conn = joining.Connect(ctx);
  if (!conn.ok()) return conn.error();
  auto role = dravik::GetRole(ctx, **conn);
  if (!role.ok()) return role.error();
  // Unknown stands for a node that has not been given a role yet, the one state in which it may
  // join.
  if (*role != dravik::Role::Unknown) return base::core::Errorf("Node already has role {}", dravik::String(*role));
  return ExecOn(ctx, master, query, args);
}

}  // namespace

base::core::Error Commands::AddAggregator(const base::core::ContextPtr& ctx, ConnectableDaemon& master,
                                          dravik::Connectable& aggregator, const dravik::AggregatorOptions& o) const {
  // The placeholders are filled in order as user:password@host:port, so the argument list has to
  // keep that order.
  return JoinAfterRoleCheck(ctx, master, aggregator, "ADD AGGREGATOR ?:?@?:?", {o.User, o.Password, o.Host, o.Port});
}

base::core::Error Commands::AddLeaf(const base::core::ContextPtr& ctx, ConnectableDaemon& master,
                                    dravik::Connectable& leaf, const dravik::LeafOptions& o) const {
  // Group 0 means that no group was chosen, and the statement then leaves out INTO GROUP. For
  // group 2 the number goes in as the fifth argument.
  if (o.AvailabilityGroup == 0) {
    return JoinAfterRoleCheck(ctx, master, leaf, "ADD LEAF ?:?@?:?", {o.User, o.Password, o.Host, o.Port});
  }
  return JoinAfterRoleCheck(ctx, master, leaf, "ADD LEAF ?:?@?:? INTO GROUP ?",
                            {o.User, o.Password, o.Host, o.Port, o.AvailabilityGroup});
}

base::core::Error Commands::BootstrapAggregator(const base::core::ContextPtr& ctx, const std::string& host,
                                                ConnectableDaemon& node) const {
  // Runs on the node being bootstrapped, without the role check that the joining commands make.
  return ExecOn(ctx, node, "BOOTSTRAP AGGREGATOR ?", {host});
}

base::core::Error Commands::RemoveAggregator(const base::core::ContextPtr& ctx, ConnectableDaemon& master,
                                             const dravik::AggregatorOptions& o) const {
  // Host and port identify the node; the user and password in the options are not used. No
  // connection to the removed node is opened here.
  return ExecOn(ctx, master, "REMOVE AGGREGATOR ?:?", {o.Host, o.Port});
}

base::core::Error Commands::RemoveLeaf(const base::core::ContextPtr& ctx, ConnectableDaemon& master,
                                       const dravik::LeafOptions& o, bool force) const {
  // The two statements take the same arguments and differ just in the word FORCE.
  return ExecOn(ctx, master, force ? "REMOVE LEAF ?:? FORCE" : "REMOVE LEAF ?:?", {o.Host, o.Port});
}

base::core::Result<std::vector<AggregatorRow>> Commands::GetAggregators(const base::core::ContextPtr& ctx,
                                                                        dravik::Queryable& conn) const {
  using R = AggregatorRow;
  // Built on the first call and then reused. The latency is optional, so a NULL from the server
  // stays visible to the caller.
  static const Fields<R> fields = {
      {"HOST", Text(&R::Host)},
      {"PORT", Text(&R::Port)},
      {"STATE", Text(&R::State)},
      {"OPENED_CONNECTIONS", Text(&R::OpenedConnections)},
      {"AVERAGE_ROUNDTRIP_LATENCY", Opt(&R::AverageRoundtripLatency)},
      {"MASTER_AGGREGATOR", Text(&R::MasterAggregator)},
      {"NODE_ID", Text(&R::NodeID)},
  };
  return Listing(ctx, conn, ShowAggregatorsCommand, fields);
}

base::core::Result<std::vector<LeafRow>> Commands::GetLeaves(const base::core::ContextPtr& ctx,
                                                             dravik::Queryable& conn) const {
  using R = LeafRow;
  // The pair columns are optional like the latency: a NULL there stays absent and is not turned
  // into an empty host or port.
  static const Fields<R> fields = {
      {"HOST", Text(&R::Host)},
      {"PORT", Text(&R::Port)},
      {"AVAILABILITY_GROUP", Text(&R::AvailabilityGroup)},
      {"PAIR_HOST", Opt(&R::PairHost)},
      {"PAIR_PORT", Opt(&R::PairPort)},
      {"STATE", Text(&R::State)},
      {"OPENED_CONNECTIONS", Text(&R::OpenedConnections)},
      {"AVERAGE_ROUNDTRIP_LATENCY", Opt(&R::AverageRoundtripLatency)},
      {"NODE_ID", Text(&R::NodeID)},
  };
  return Listing(ctx, conn, ShowLeavesCommand, fields);
}

// Connects and leaves the query to GetAggregators, which callers with an open connection can use
// directly.
base::core::Result<std::vector<AggregatorRow>> Commands::ShowAggregators(const base::core::ContextPtr& ctx,
                                                                         ConnectableDaemon& node) const {
  auto conn = node.Connect(ctx);
  if (!conn.ok()) return conn.error();
  return GetAggregators(ctx, **conn);
}

base::core::Result<std::vector<LeafRow>> Commands::ShowLeaves(const base::core::ContextPtr& ctx,
                                                              ConnectableDaemon& node) const {
  // The connection stays open until GetLeaves has read its rows into the returned vector.
  auto conn = node.Connect(ctx);
  if (!conn.ok()) return conn.error();
  return GetLeaves(ctx, **conn);
}

base::core::Result<std::vector<ClusterRow>> Commands::ShowCluster(const base::core::ContextPtr& ctx,
                                                                  ConnectableDaemon& node) const {
  auto conn = node.Connect(ctx);
  if (!conn.ok()) return conn.error();
  // Both listings go over the same connection, one after the other. If either fails the error is
  // returned, with no partial cluster.
  auto leaves = GetLeaves(ctx, **conn);
  if (!leaves.ok()) return leaves.error();
  auto aggregators = GetAggregators(ctx, **conn);
  if (!aggregators.ok()) return aggregators.error();
  std::vector<ClusterRow> out;
  for (const LeafRow& l : *leaves) {
    // Filled by position, so the order must follow the fields of ClusterRow. The last one, the
    // master flag, is empty for a leaf.
    out.push_back({"Leaf", l.Host, l.Port, l.AvailabilityGroup, l.PairHost, l.PairPort, l.State, l.OpenedConnections,
                   l.AverageRoundtripLatency, l.NodeID, ""});
  }
  for (const AggregatorRow& a : *aggregators) {
    // An aggregator has no availability group or pair, so these stay empty or absent. Aggregators
    // come after all the leaves.
    out.push_back({"Aggregator", a.Host, a.Port, "", std::nullopt, std::nullopt, a.State, a.OpenedConnections,
                   a.AverageRoundtripLatency, a.NodeID, a.MasterAggregator});
  }
  return out;
}

base::core::Error Commands::ChangeRootPasswordSQL(const base::core::ContextPtr& ctx, Env& env, ConnectableDaemon& node,
                                                  const std::vector<std::string>& hostPatterns,
                                                  const std::string& password) const {
  // Comes before the connection, so an error here returns with no password changed on the node.
  if (base::core::Error err = env.State->WriteDryRun()) return err;
  auto conn = node.Connect(ctx);
  if (!conn.ok()) return conn.error();
  // One statement per host pattern. The first failure stops the loop, and passwords already set
  // for earlier patterns stay changed; an empty list succeeds without any statement.
  for (const std::string& pattern : hostPatterns) {
    auto res = (*conn)->Exec(ctx, "SET PASSWORD FOR 'root'@? = PASSWORD(?)", {pattern, password});
    if (!res.ok()) return res.error();
  }
  return {};
}

// Updates the password in the stored node list and sends nothing to the server;
// ChangeRootPasswordSQL is the counterpart for that.
base::core::Error Commands::ChangeRootPasswordState(Env& env, ConnectableDaemon& node,
                                                    const std::string& password) const {
  return env.State->Transaction([&](system::NodeList nodes) -> base::core::Result<system::NodeList> {
    auto want = node.DravikID("");
    if (!want.ok()) return want.error();
    for (auto& n : nodes) {
      // An id that can't be read, on any node before the match, ends the callback with an error
      // instead of a list.
      auto id = n->DravikID("");
      if (!id.ok()) return id.error();
      if (*id != *want) continue;
      // Only a LocalNode takes the password; a match of another type is left as it is. The list
      // holds pointers, so the change is part of the nodes returned below.
      if (auto* local = dynamic_cast<system::LocalNode*>(n.get())) local->SetPassword(password);
      // The search ends at the first match. If no id matches, the list goes back unchanged and the
      // callback still succeeds.
      break;
    }
    return nodes;
  });
}

base::core::Error Commands::FlushSecureKey(Env& env) const {
  // The list is returned just as it came in, so any effect comes from running the transaction
  // itself.
  return env.State->Transaction([](system::NodeList nodes) -> base::core::Result<system::NodeList> { return nodes; });
}

}  // namespace traskel::db::node_control::lowlevel
