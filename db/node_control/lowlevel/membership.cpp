// Cluster membership over the direct SQL connection: adding, bootstrapping
// and removing nodes, the leaf, aggregator and cluster listings, and root's
// password in the nodes and in the node metadata.
#include <functional>
#include <map>

#include "db/node_control/lowlevel/stream_query.h"

namespace dravikctl::lowlevel {

const char* const ShowAggregatorsCommand =
    "SELECT\n\tHOST,\n\tPORT,\n\tSTATE,\n\tOPENED_CONNECTIONS,\n\tAVERAGE_ROUNDTRIP_LATENCY,\n\tMASTER_AGGREGATOR,\n"
    "\tNODE_ID\nFROM INFORMATION_SCHEMA.AGGREGATORS";
const char* const ShowLeavesCommand =
    "SELECT\n\tHOST,\n\tPORT,\n\tAVAILABILITY_GROUP,\n\tPAIR_HOST,\n\tPAIR_PORT,\n\tSTATE,\n\tOPENED_CONNECTIONS,\n"
    "\tAVERAGE_ROUNDTRIP_LATENCY,\n\tNODE_ID\nFROM INFORMATION_SCHEMA.LEAVES";

namespace {

using Nullable = std::optional<std::string>;

template <class Row>
using Fields = std::map<std::string, std::function<void(Row&, const Nullable&)>>;

template <class Row>
auto Text(std::string Row::*field) {
  return [field](Row& r, const Nullable& v) { r.*field = v.value_or(""); };
}
template <class Row>
auto Opt(std::optional<std::string> Row::*field) {
  return [field](Row& r, const Nullable& v) { r.*field = v; };
}

// The rows of `query`, each filled by column name.
template <class Row>
util::Result<std::vector<Row>> Listing(const util::ContextPtr& ctx, dravik::Queryable& conn, const char* query,
                                       const Fields<Row>& fields) {
  auto rows = conn.Query(ctx, query, {});
  if (!rows.ok()) return rows.error();
  std::vector<std::string> columns = (*rows)->Columns();
  std::vector<Row> out;
  while ((*rows)->Next()) {
    std::vector<Nullable> values(columns.size());
    if (util::Error err = (*rows)->Scan(values)) return util::Wrap(err, "sql: Scan error");
    Row row;
    for (size_t i = 0; i < columns.size() && i < values.size(); ++i) {
      auto f = fields.find(columns[i]);
      if (f == fields.end()) {
        (*rows)->Close().Ignore();
        return util::Errorf("missing destination name {} in the listing's row", columns[i]);
      }
      f->second(row, values[i]);
    }
    out.push_back(std::move(row));
  }
  if (util::Error err = (*rows)->Err()) return err;
  (*rows)->Close().Ignore();
  return out;
}

util::Error ExecOn(const util::ContextPtr& ctx, dravik::Connectable& node, const std::string& query,
                   const dravik::SqlArgs& args) {
  auto conn = node.Connect(ctx);
  if (!conn.ok()) return conn.error();
  auto res = (*conn)->Exec(ctx, query, args);
  return res.ok() ? util::Error() : res.error();
}

util::Error JoinAfterRoleCheck(const util::ContextPtr& ctx, ConnectableDaemon& master, dravik::Connectable& joining,
                               const std::string& query, const dravik::SqlArgs& args) {
  auto conn = joining.Connect(ctx);
  if (!conn.ok()) return conn.error();
  auto role = dravik::GetRole(ctx, **conn);
  if (!role.ok()) return role.error();
  if (*role != dravik::Role::Unknown) return util::Errorf("Node already has role {}", dravik::String(*role));
  return ExecOn(ctx, master, query, args);
}

}  // namespace

util::Error Commands::AddAggregator(const util::ContextPtr& ctx, ConnectableDaemon& master,
                                    dravik::Connectable& aggregator, const dravik::AggregatorOptions& o) const {
  return JoinAfterRoleCheck(ctx, master, aggregator, "ADD AGGREGATOR ?:?@?:?", {o.User, o.Password, o.Host, o.Port});
}

util::Error Commands::AddLeaf(const util::ContextPtr& ctx, ConnectableDaemon& master, dravik::Connectable& leaf,
                              const dravik::LeafOptions& o) const {
  if (o.AvailabilityGroup == 0) {
    return JoinAfterRoleCheck(ctx, master, leaf, "ADD LEAF ?:?@?:?", {o.User, o.Password, o.Host, o.Port});
  }
  return JoinAfterRoleCheck(ctx, master, leaf, "ADD LEAF ?:?@?:? INTO GROUP ?",
                            {o.User, o.Password, o.Host, o.Port, o.AvailabilityGroup});
}

util::Error Commands::BootstrapAggregator(const util::ContextPtr& ctx, const std::string& host,
                                          ConnectableDaemon& node) const {
  return ExecOn(ctx, node, "BOOTSTRAP AGGREGATOR ?", {host});
}

util::Error Commands::RemoveAggregator(const util::ContextPtr& ctx, ConnectableDaemon& master,
                                       const dravik::AggregatorOptions& o) const {
  return ExecOn(ctx, master, "REMOVE AGGREGATOR ?:?", {o.Host, o.Port});
}

util::Error Commands::RemoveLeaf(const util::ContextPtr& ctx, ConnectableDaemon& master, const dravik::LeafOptions& o,
                                 bool force) const {
  return ExecOn(ctx, master, force ? "REMOVE LEAF ?:? FORCE" : "REMOVE LEAF ?:?", {o.Host, o.Port});
}

util::Result<std::vector<AggregatorRow>> Commands::GetAggregators(const util::ContextPtr& ctx,
                                                                  dravik::Queryable& conn) const {
  using R = AggregatorRow;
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

util::Result<std::vector<LeafRow>> Commands::GetLeaves(const util::ContextPtr& ctx, dravik::Queryable& conn) const {
  using R = LeafRow;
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

util::Result<std::vector<AggregatorRow>> Commands::ShowAggregators(const util::ContextPtr& ctx,
                                                                   ConnectableDaemon& node) const {
  auto conn = node.Connect(ctx);
  if (!conn.ok()) return conn.error();
  return GetAggregators(ctx, **conn);
}

util::Result<std::vector<LeafRow>> Commands::ShowLeaves(const util::ContextPtr& ctx, ConnectableDaemon& node) const {
  auto conn = node.Connect(ctx);
  if (!conn.ok()) return conn.error();
  return GetLeaves(ctx, **conn);
}

util::Result<std::vector<ClusterRow>> Commands::ShowCluster(const util::ContextPtr& ctx,
                                                            ConnectableDaemon& node) const {
  auto conn = node.Connect(ctx);
  if (!conn.ok()) return conn.error();
  auto leaves = GetLeaves(ctx, **conn);
  if (!leaves.ok()) return leaves.error();
  auto aggregators = GetAggregators(ctx, **conn);
  if (!aggregators.ok()) return aggregators.error();
  std::vector<ClusterRow> out;
  for (const LeafRow& l : *leaves) {
    out.push_back({"Leaf", l.Host, l.Port, l.AvailabilityGroup, l.PairHost, l.PairPort, l.State, l.OpenedConnections,
                   l.AverageRoundtripLatency, l.NodeID, ""});
  }
  for (const AggregatorRow& a : *aggregators) {
    out.push_back({"Aggregator", a.Host, a.Port, "", std::nullopt, std::nullopt, a.State, a.OpenedConnections,
                   a.AverageRoundtripLatency, a.NodeID, a.MasterAggregator});
  }
  return out;
}

util::Error Commands::ChangeRootPasswordSQL(const util::ContextPtr& ctx, Env& env, ConnectableDaemon& node,
                                            const std::vector<std::string>& hostPatterns,
                                            const std::string& password) const {
  if (util::Error err = env.State->WriteDryRun()) return err;
  auto conn = node.Connect(ctx);
  if (!conn.ok()) return conn.error();
  for (const std::string& pattern : hostPatterns) {
    auto res = (*conn)->Exec(ctx, "SET PASSWORD FOR 'root'@? = PASSWORD(?)", {pattern, password});
    if (!res.ok()) return res.error();
  }
  return {};
}

util::Error Commands::ChangeRootPasswordState(Env& env, ConnectableDaemon& node, const std::string& password) const {
  return env.State->Transaction([&](system::NodeList nodes) -> util::Result<system::NodeList> {
    auto want = node.DravikID("");
    if (!want.ok()) return want.error();
    for (auto& n : nodes) {
      auto id = n->DravikID("");
      if (!id.ok()) return id.error();
      if (*id != *want) continue;
      if (auto* local = dynamic_cast<system::LocalNode*>(n.get())) local->SetPassword(password);
      break;
    }
    return nodes;
  });
}

util::Error Commands::FlushSecureKey(Env& env) const {
  return env.State->Transaction([](system::NodeList nodes) -> util::Result<system::NodeList> { return nodes; });
}

}  // namespace dravikctl::lowlevel
