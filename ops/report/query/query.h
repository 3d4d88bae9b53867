// Listings of a node's databases and of the tables, routines and pipelines
// of one database, each one statement through `dravikctl query` on the
// collected host. A database name enters a statement only as a string
// literal with its quotes and backslashes escaped.
#pragma once

#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "db/dravikctl/outputv1/nodes.h"
#include "ops/report/schema/schema.h"

namespace traskel::ops::report::query {

struct Database {
  std::string Name;
};
struct Table {
  std::string Name;
};
struct Routine {
  std::string Name;
  std::string Type;
};
struct Pipeline {
  std::string Name;
  std::string State;
};

using Node = db::dravikctl::outputv1::Node;

// The distributed (user) databases of the cluster.
base::core::Result<std::vector<Database>> Databases(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                                    const Node& node);
// Every schema the node knows, sorted by name.
base::core::Result<std::vector<Database>> AllDatabases(const base::core::ContextPtr& ctx,
                                                       const schema::CollectorEnv& env, const Node& node);
base::core::Result<std::vector<Table>> Tables(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                              const Node& node, const std::string& database);
base::core::Result<std::vector<Routine>> Routines(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                                  const Node& node, const std::string& database);
base::core::Result<std::vector<Pipeline>> Pipelines(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                                    const Node& node, const std::string& database);

}  // namespace traskel::ops::report::query
