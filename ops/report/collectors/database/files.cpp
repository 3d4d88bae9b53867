/*
 * Gathers configuration, plan cache, stack files, backtraces and descriptions from the nodes of a
 * host, and reads most of them back by node. Apart from CollectNodes, the collectors run through
 * PerNode, which fetches one property of a node and lets a callback add files. The data they store
 * maps a file name or directory prefix to a node ID, and the readers use that map to assign each
 * file to its node. File names and data keys must therefore stay equal. Configuration files and
 * node settings go through masking helpers before they are stored.
 */
#include "ops/report/collectors/database/files.h"

#include <fnmatch.h>

#include <algorithm>

#include <fmt/format.h>

#include "db/dravikctl/client/client.h"
#include "ops/report/collectors/database/sql.h"
#include "ops/report/collectors/helpers/secrets.h"
#include "ops/report/collectors/helpers/shell.h"

namespace traskel::ops::report::collectors::database {

using database::Failed;

namespace {

// Starts the file names as well as the data keys, so it has to tell the nodes of a host apart: two
// nodes with the same prefix would share one key.
std::string Prefix(const database::Node& node) {
  return fmt::format("{}-{}-{}", database::RoleName(node.Role), node.Port, database::ShortID(node.DravikID));
}

base::core::Error Missing(const schema::CollectorEnv& env) {
  if (env.Ctl == nullptr || env.Fs == nullptr) return base::core::MakeError("no node-control client or filesystem");
  return {};
}

// The common frame: list the nodes, describe each for `property`, let `add`
// add its entries and return the key it records in the data.
schema::CollectResult PerNode(
    const base::core::ContextPtr& ctx, const schema::CollectorEnv& env, db::dravik::Property property,
    const std::function<base::core::Result<std::string>(schema::CollectorOutput&, const database::Node&,
                                                        const db::dravikctl::outputv1::DescribeNode&)>& add) {
  if (base::core::Error err = Missing(env)) return Failed(err);
  auto nodes = env.Ctl->ListNodes(ctx);
  if (!nodes.ok()) return Failed(nodes.error());
  auto out = std::make_unique<schema::CollectorOutput>();
  base::core::Json data = base::core::Json::object();
  for (const auto& node : *nodes) {
    db::dravikctl::outputv1::DescribeNode props;
    // With Unspecified no description is requested and `props` stays empty. Otherwise just the one
    // property is asked for, so a callback should read only the field that belongs to it.
    if (property != db::dravik::Property::Unspecified) {
      auto described = env.Ctl->DescribeNode(ctx, {.DravikID = node.DravikID, .PropertyWrapper = {.Name = property}});
      // A node that cannot be described fails the whole collector, including the files added for
      // earlier nodes. CollectNodes is more lenient.
      if (!described.ok()) return Failed(described.error());
      props = std::move(described).value();
    }
    auto key = add(*out, node, props);
    if (!key.ok()) return Failed(key.error());
    // The map runs from key to node ID because the readers start from a file's path and need the
    // node.
    data[*key] = node.DravikID;
  }
  out->Data = std::move(data);
  return {std::move(out), {}};
}

}  // namespace

// Uses the path of the configuration file that the node reports and stores the content masked,
// under a name that is also the data key.
schema::CollectResult CollectDravikConfig(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                          const schema::OptValues&) {
  return PerNode(ctx, env, db::dravik::Property::DravikConfig,
                 [&env](schema::CollectorOutput& out, const database::Node& node,
                        const db::dravikctl::outputv1::DescribeNode& props) -> base::core::Result<std::string> {
                   std::string name = Prefix(node) + ".cnf";
                   // A setting such as exporter_password may hold a secret.
                   out.AddFileReadOnce(*env.Fs, props.DravikConfig, name);
                   // Replaces the entry just added with its masked form. It works on the last
                   // element, so no other entry may be added in between.
                   out.Files.back() = helpers::MaskConfigFiles()(std::move(out.Files.back()));
                   return name;
                 });
}

// The file is looked for in the node's data directory under a fixed name, so only Datadir is
// requested.
schema::CollectResult CollectDravikNumaConfig(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                              const schema::OptValues&) {
  return PerNode(ctx, env, db::dravik::Property::Datadir,
                 [&env](schema::CollectorOutput& out, const database::Node& node,
                        const db::dravikctl::outputv1::DescribeNode& props) -> base::core::Result<std::string> {
                   std::string name = Prefix(node) + "-numactl.cnf";
                   out.AddFile(*env.Fs, base::fs::Join(props.Datadir, "numactl.cnf"), name);
                   return name;
                 });
}

// Copies the whole plan cache directory below the node's prefix. The key is that directory prefix,
// not a file name, and an error from the copy fails the collector.
schema::CollectResult CollectDravikPlancache(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                             const schema::OptValues&) {
  return PerNode(ctx, env, db::dravik::Property::Plancachedir,
                 [&env](schema::CollectorOutput& out, const database::Node& node,
                        const db::dravikctl::outputv1::DescribeNode& props) -> base::core::Result<std::string> {
                   std::string prefix = Prefix(node);
                   if (base::core::Error err = out.AddAllFilesRecursive(*env.Fs, props.Plancachedir, prefix))
                     return err;
                   return prefix;
                 });
}

// Takes the stack files lying directly in the data directory; subdirectories are not searched. The
// node's key is recorded even when it has none.
schema::CollectResult CollectDravikStacks(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                          const schema::OptValues&) {
  return PerNode(ctx, env, db::dravik::Property::Datadir,
                 [&env](schema::CollectorOutput& out, const database::Node& node,
                        const db::dravikctl::outputv1::DescribeNode& props) -> base::core::Result<std::string> {
                   std::string prefix = Prefix(node);
                   auto entries = env.Fs->ReadDir(props.Datadir);
                   if (!entries.ok()) return prefix;  // no directory, no stacks
                   std::vector<std::string> names;
                   for (const auto& e : *entries) {
                     // fnmatch returns 0 on a match. FNM_PERIOD keeps the star from matching a
                     // leading dot, so hidden files such as ".x.stack" are left out.
                     if (!e.IsDir() && fnmatch("*.stack", e.name.c_str(), FNM_PERIOD) == 0) names.push_back(e.name);
                   }
                   // Sorting makes the order of the entries independent of the order in which the
                   // directory is read.
                   std::sort(names.begin(), names.end());
                   for (const std::string& name : names) {
                     // DravikStacksReader cuts this path at the first slash to get back the
                     // prefix, so the prefix itself must not contain one.
                     out.AddFile(*env.Fs, base::fs::Join(props.Datadir, name), prefix + "/" + name);
                   }
                   return prefix;
                 });
}

// Groups threads that share a stack, in order of first appearance. Rows ("a;b", 1), ("c", 2),
// ("a;b", 3) give a block for threads "1, 3" with the lines a and b, then a block for thread 2
// with the line c. A missing column counts as empty text.
std::string FormatBacktraces(const std::vector<std::map<std::string, std::string>>& rows) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> threads;
  for (const auto& row : rows) {
    auto stack = row.find("STACK");
    auto thread = row.find("THREAD_ID");
    const std::string key = stack == row.end() ? "" : stack->second;
    // This test must come before the next line, whose operator[] creates the entry; afterwards the
    // stack would look known and never enter `order`.
    if (!threads.count(key)) order.push_back(key);
    threads[key].push_back(thread == row.end() ? "" : thread->second);
  }
  std::string out;
  for (const std::string& stack : order) {
    out += "Thread LWPs: ";
    const auto& ids = threads[stack];
    for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + ids[i];
    out += "\n";
    // Writes one tabbed line per part between semicolons. For "a;b" the first pass finds the
    // semicolon at 1 and writes a, the second starts at 2, finds none, writes b and stops. An
    // empty stack still gives one line.
    for (size_t at = 0;;) {
      size_t semi = stack.find(';', at);
      out += "\t" + stack.substr(at, semi == std::string::npos ? std::string::npos : semi - at) + "\n";
      if (semi == std::string::npos) break;
      at = semi + 1;
    }
    out += "\n";
  }
  return out;
}

// Needs no property, only the node ID, so it passes Unspecified and skips the describe call. A
// query that fails on one node fails the collector.
schema::CollectResult CollectDravikBacktraces(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                              const schema::OptValues&) {
  return PerNode(ctx, env, db::dravik::Property::Unspecified,
                 [&ctx, &env](schema::CollectorOutput& out, const database::Node& node,
                              const db::dravikctl::outputv1::DescribeNode&) -> base::core::Result<std::string> {
                   auto answer = env.Ctl->Query(ctx, {.DravikID = node.DravikID, .SQL = "_BT", .Read = true});
                   if (!answer.ok()) return answer.error();
                   std::string name = Prefix(node) + "_BT.txt";
                   out.AddReaderWithMultipleSources({""}, name, schema::NewBytesBody(FormatBacktraces(answer->Rows)), {});
                   return name;
                 });
}

// Does not use PerNode, because here a node that cannot be described is still worth reporting: it
// stays in the list with its error text.
schema::CollectResult CollectNodes(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                   const schema::OptValues&) {
  if (env.Ctl == nullptr) return Failed(base::core::MakeError("no node-control client for this host"));
  auto nodes = env.Ctl->ListNodes(ctx);
  if (!nodes.ok()) return Failed(nodes.error());
  schema::NodesOutput described;
  for (const auto& node : *nodes) {
    schema::Node n;
    n.DravikID = node.DravikID;
    // No property is named, so the description is not narrowed to one as it is in PerNode.
    auto props = env.Ctl->DescribeNode(ctx, {.DravikID = node.DravikID});
    if (props.ok()) {
      n.Props = std::move(props).value();
      // The node's settings and variables may hold secrets (exporter_password).
      for (auto* settings : {&n.Props->Config, &n.Props->Variables}) {
        // Either group of settings may be absent from the description. Values are masked in place,
        // before ToJson copies them into the data.
        if (!settings->has_value()) continue;
        for (auto& [name, value] : **settings) value = helpers::MaskSettingValue(name, value);
      }
    } else {
      n.Err = props.error().Message();
    }
    described.push_back(std::move(n));
  }
  auto out = std::make_unique<schema::CollectorOutput>();
  out->Data = schema::ToJson(described);
  return {std::move(out), {}};
}

namespace {

// Reads back the map that PerNode stored, from key to node ID. A value that is not a string makes
// the whole read fail, with the key in the message.
base::core::Result<std::map<std::string, std::string>> IDsOf(schema::CollectorReader& reader) {
  std::map<std::string, std::string> ids;
  base::core::Error err = reader.Unmarshal([&ids](const base::core::Json& json) -> base::core::Error {
    if (!json.is_object()) return base::core::Errorf("expected an object of node IDs, got {}", json.type_name());
    for (auto& [key, id] : json.items()) {
      if (!id.is_string()) return base::core::Errorf("{}: the node ID is no text", key);
      ids[key] = id.get<std::string>();
    }
    return {};
  });
  if (err) return err;
  return ids;
}

// Suits collectors that store one file per node under a name equal to the data key. A second file
// for the same node would replace the first.
base::core::Result<std::map<std::string, schema::FileInfo>> EntriesByNode(schema::ReportReader& report,
                                                                          const std::string& host,
                                                                          const std::string& id) {
  auto reader = report.Collector(host, id);
  if (!reader.ok()) return reader.error();
  auto ids = IDsOf(**reader);
  if (!ids.ok()) return ids.error();
  auto files = (*reader)->Files();
  if (!files.ok()) return files.error();
  std::map<std::string, schema::FileInfo> out;
  for (auto& f : *files) {
    // A file whose path is not in the data goes under the empty node ID instead of being dropped.
    auto found = ids->find(f.Path);
    out[found == ids->end() ? "" : found->second] = std::move(f);
  }
  return out;
}

}  // namespace

base::core::Result<std::map<std::string, schema::FileInfo>> DravikConfigReader(schema::ReportReader& report,
                                                                               const std::string& host) {
  return EntriesByNode(report, host, "dravikConfig");
}

base::core::Result<std::map<std::string, schema::FileInfo>> DravikNumaConfigReader(schema::ReportReader& report,
                                                                                   const std::string& host) {
  return EntriesByNode(report, host, "dravikNumaConfig");
}

// Unlike EntriesByNode, keeps several files per node and matches them by directory.
base::core::Result<std::map<std::string, std::vector<schema::FileInfo>>> DravikStacksReader(
    schema::ReportReader& report, const std::string& host) {
  auto reader = report.Collector(host, "dravikStacks");
  if (!reader.ok()) return reader.error();
  auto ids = IDsOf(**reader);
  if (!ids.ok()) return ids.error();
  std::map<std::string, std::vector<schema::FileInfo>> out;
  auto has = (*reader)->HasFiles();
  if (!has.ok()) return has.error();
  // A report without stack files is a normal case and gives an empty map, so this is asked before
  // the files are opened.
  if (!*has) return out;
  auto files = (*reader)->Files();
  if (!files.ok()) return files.error();
  for (auto& f : *files) {
    // "p/x.stack" gives "p", the key recorded by CollectDravikStacks. A path without a slash is
    // used whole.
    const std::string dir = f.Path.substr(0, f.Path.find('/'));
    auto found = ids->find(dir);
    out[found == ids->end() ? "" : found->second].push_back(std::move(f));
  }
  return out;
}

// Both a missing collector and undecodable data end up in Err, so callers check it before using
// Nodes.
NodesRead NodesReader(schema::ReportReader& report, const std::string& host) {
  NodesRead out;
  auto reader = report.Collector(host, schema::kNodesCollectorID);
  if (!reader.ok()) {
    out.Err = reader.error();
    return out;
  }
  out.Err = (*reader)->UnmarshalInto(&out.Nodes);
  return out;
}

}  // namespace traskel::ops::report::collectors::database
