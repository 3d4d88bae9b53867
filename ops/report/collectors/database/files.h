// The node file and dump collectors: each node's configuration and NUMA
// configuration files, plan cache, stack files, thread backtraces and full
// description, with the readers over them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ops/report/schema/nodes.h"
#include "ops/report/schema/schema.h"

namespace report::collectors::database {

schema::CollectResult CollectDravikConfig(const util::ContextPtr& ctx, const schema::CollectorEnv& env,
                                          const schema::OptValues& opts);
schema::CollectResult CollectDravikNumaConfig(const util::ContextPtr& ctx, const schema::CollectorEnv& env,
                                              const schema::OptValues& opts);
schema::CollectResult CollectDravikPlancache(const util::ContextPtr& ctx, const schema::CollectorEnv& env,
                                             const schema::OptValues& opts);
schema::CollectResult CollectDravikStacks(const util::ContextPtr& ctx, const schema::CollectorEnv& env,
                                          const schema::OptValues& opts);
schema::CollectResult CollectDravikBacktraces(const util::ContextPtr& ctx, const schema::CollectorEnv& env,
                                              const schema::OptValues& opts);
schema::CollectResult CollectNodes(const util::ContextPtr& ctx, const schema::CollectorEnv& env,
                                   const schema::OptValues& opts);

// The text of a "_BT" answer: per stack, its threads and its frames.
std::string FormatBacktraces(const std::vector<std::map<std::string, std::string>>& rows);

util::Result<std::map<std::string, schema::FileInfo>> DravikConfigReader(schema::ReportReader& report,
                                                                         const std::string& host);
util::Result<std::map<std::string, schema::FileInfo>> DravikNumaConfigReader(schema::ReportReader& report,
                                                                             const std::string& host);
util::Result<std::map<std::string, std::vector<schema::FileInfo>>> DravikStacksReader(
    schema::ReportReader& report, const std::string& host);
struct NodesRead {
  schema::NodesOutput Nodes;
  util::Error Err;
};
NodesRead NodesReader(schema::ReportReader& report, const std::string& host);

}  // namespace report::collectors::database
