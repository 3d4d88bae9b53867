// The node file and dump collectors: each node's configuration and NUMA
// configuration files, plan cache, stack files, thread backtraces and full
// description, with the readers over them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ops/report/schema/nodes.h"
#include "ops/report/schema/schema.h"

namespace traskel::ops::report::collectors::database {

// Entries are named by role, port and the first ten characters of the node ID, as in
// "Master-3306-" plus those ten and ".cnf". Secret values such as exporter_password are masked
// before the text is stored.
schema::CollectResult CollectDravikConfig(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                          const schema::OptValues& opts);
schema::CollectResult CollectDravikNumaConfig(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                              const schema::OptValues& opts);
// Paths below a node's plan cache directory are kept in the entry name, so "sub/b.plan" stays
// distinct. One node without the directory makes the whole result an error.
schema::CollectResult CollectDravikPlancache(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                             const schema::OptValues& opts);
schema::CollectResult CollectDravikStacks(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                          const schema::OptValues& opts);
// Each node's answer becomes one "_BT.txt" entry, laid out by FormatBacktraces.
schema::CollectResult CollectDravikBacktraces(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                              const schema::OptValues& opts);
schema::CollectResult CollectNodes(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                   const schema::OptValues& opts);

// The text of a "_BT" answer: per stack, its threads and its frames.
std::string FormatBacktraces(const std::vector<std::map<std::string, std::string>>& rows);

base::core::Result<std::map<std::string, schema::FileInfo>> DravikConfigReader(schema::ReportReader& report,
                                                                               const std::string& host);
// Keyed by node ID. A node whose file could not be opened keeps its key, with Err set and no Body.
base::core::Result<std::map<std::string, schema::FileInfo>> DravikNumaConfigReader(schema::ReportReader& report,
                                                                                   const std::string& host);
// Keyed by node ID; a node without stack files has no key, so look it up before use.
base::core::Result<std::map<std::string, std::vector<schema::FileInfo>>> DravikStacksReader(
    schema::ReportReader& report, const std::string& host);
// Carries records and error side by side instead of a Result, so the caller has to test Err before
// it reads meaning into an empty Nodes.
struct NodesRead {
  schema::NodesOutput Nodes;
  base::core::Error Err;
};
NodesRead NodesReader(schema::ReportReader& report, const std::string& host);

}  // namespace traskel::ops::report::collectors::database
