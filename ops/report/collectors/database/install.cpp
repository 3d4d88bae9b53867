/*
 * Collects what a host's installation looks like: the node-control program and its files, process
 * limits, disk usage, the tool's own files, and who owns each node's directories. The collectors
 * return through Done, so a failure is written into the data under "err", "error" or "envErr" and
 * does not fail the collection. Per-node loops record a node's error and go on to the next node.
 * The readers and UnmarshalJSON functions turn the stored JSON back into records, so key names and
 * the difference between null and empty have to agree on both sides. The environment's client and
 * file system are borrowed, and some collectors open the OS file system themselves when none is
 * given.
 */
#include "ops/report/collectors/database/install.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <unordered_map>

#include "base/fs/file_helpers.h"
#include "base/fs/userinfo.h"
#include "base/fs/versioned_file.h"
#include "base/proc/pid.h"
#include "base/text/redact.h"
#include "db/dravikctl/client/client.h"
#include "db/dravikctl/client/node_connector.h"
#include "model/env/env.h"
#include "model/queries/cluster.h"
#include "ops/report/collectors/database/sql.h"
#include "ops/report/collectors/helpers/shell.h"

namespace traskel::ops::report::collectors::database {

base::core::Json ToJson(const PathStat& s) {
  return base::core::Json{{"path", s.Path}, {"err", s.Err},     {"uid", s.UID},  {"gid", s.Gid},
                          {"user", s.User}, {"group", s.Group}, {"perm", s.Perm}};
}

// Makes three independent lookups and keeps whatever succeeds. Err holds the message of the last
// one that failed, so a set Err does not mean that the other fields are empty.
PathStat GetPathStat(base::fs::Fs& fs, const std::string& path) {
  PathStat s;
  s.Path = path;
  if (auto ids = base::fs::GetFileUIDGid(fs, path); !ids.ok()) {
    s.Err = ids.error().Message();
  } else {
    s.UID = static_cast<uint32_t>(ids->UID);
    s.Gid = static_cast<uint32_t>(ids->GID);
  }
  if (auto owner = base::fs::GetFileOwner(fs, path); !owner.ok()) {
    s.Err = owner.error().Message();
  } else {
    s.User = owner->user;
    s.Group = owner->group;
  }
  if (auto info = fs.Stat(path); !info.ok()) {
    s.Err = info.error().Message();
  } else {
    // Only the nine permission bits, as four octal digits: mode 0100644 gives "0644". The file
    // type and the setuid, setgid and sticky bits are cut off.
    s.Perm = fmt::format("{:04o}", info->mode & 0777);
  }
  return s;
}

// Finds a program the way a shell does and returns its path, or an empty string when there is
// none. A name with a slash is checked as it stands and never searched for.
std::string FindExecutable(const std::string& program, const std::string& search_path) {
  auto executable = [](const std::string& p) {
    struct stat st;
    // The regular-file test matters because a directory usually has its execute bit set and would
    // pass access on its own.
    return !p.empty() && stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) return executable(program) ? program : "";
  // The bound is <= so that the empty element after a final colon is seen: for "/usr/bin:" the
  // second round starts at 9, the length, and gives an empty directory. An empty search path is
  // tried once in the same way.
  for (size_t start = 0; start <= search_path.size();) {
    size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    std::string dir = search_path.substr(start, end - start);
    // An empty element stands for the current directory, by the usual convention for PATH.
    if (dir.empty()) dir = ".";
    if (std::string candidate = dir + "/" + program; executable(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

namespace {

// The error half of the result is left empty: callers have already put any failure into data.
schema::CollectResult Done(std::unique_ptr<schema::CollectorOutput> out, base::core::Json data) {
  out->Data = std::move(data);
  return {std::move(out), {}};
}

// The whole file as "<name>" or its failure as "<name>.error", no more of
// it than a record file of the tool may hold.
void AddWhole(schema::CollectorOutput& out, base::fs::Fs& fs, const std::string& path, const std::string& name,
              bool without_secure_key) {
  // A file over the limit counts as a failure, so it yields an ".error" entry and not a shortened
  // copy.
  auto content = base::fs::ReadFileAtMost(fs, path, base::fs::kMaxRecordFileBytes);
  if (!content.ok()) {
    out.Files.push_back({name + ".error", {}, content.error().Message(), nullptr});
    return;
  }
  out.Files.push_back(
      {name, {}, "", schema::NewBytesBody(without_secure_key ? base::text::RemoveSecureKey(*content) : *content)});
}

}  // namespace

// Examines the binary before asking it for its environment, so that IsDravikctlInstalled gets its
// answer even when the program is present but fails to run.
schema::CollectResult CollectDravikctlInfo(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                           const schema::OptValues&) {
  auto out = std::make_unique<schema::CollectorOutput>();
  std::unique_ptr<base::fs::Fs> own_fs;
  base::fs::Fs* fs = env.Fs;
  if (fs == nullptr) {
    own_fs = base::fs::NewOsFs();
    fs = own_fs.get();
  }
  // Every key is set to null at the start, so the early returns below still leave the full set of
  // keys for a consumer.
  base::core::Json data{
      {"env", nullptr},     {"envErr", ""}, {"Binary", nullptr}, {"Config", nullptr}, {"NodeMetadataFile", nullptr},
      {"LockFile", nullptr}};
  if (env.Ctl == nullptr) {
    data["envErr"] = "no node-control client for this host";
    return Done(std::move(out), std::move(data));
  }
  const db::dravikctl::client::Config config = env.Ctl->GetConfig();
  const char* path_variable = getenv("PATH");
  // A configured path containing a slash is used as it is; otherwise the name, "dravikctl" by
  // default, is searched for in PATH. If nothing is found the path is empty, which the reader
  // takes as not installed.
  const std::string binary =
      FindExecutable(config.BinaryPath.empty() ? "dravikctl" : config.BinaryPath, path_variable ? path_variable : "");
  data["Binary"] = ToJson(GetPathStat(*fs, binary));

  auto ctl_env = env.Ctl->Env(ctx);
  if (!ctl_env.ok()) {
    data["envErr"] = ctl_env.error().Message();
    // Without an answer from the program, the path the client was configured with is the only one
    // known. The metadata and lock files stay null.
    data["Config"] = ToJson(GetPathStat(*fs, config.ConfigPath));
    return Done(std::move(out), std::move(data));
  }
  data["env"] = db::dravikctl::outputv1::ToJson(*ctl_env);
  data["Config"] = ToJson(GetPathStat(*fs, ctl_env->DravikctlConfig));
  data["NodeMetadataFile"] = ToJson(GetPathStat(*fs, ctl_env->NodeMetadataFile));
  // The lock file is not reported by the program; its path is the metadata file's with ".lock"
  // added.
  data["LockFile"] = ToJson(GetPathStat(*fs, ctl_env->NodeMetadataFile + ".lock"));
  AddWhole(*out, *fs, ctl_env->DravikctlConfig, "dravikctl.hcl", false);
  // The node metadata file holds the host's secure key: never copied.
  AddWhole(*out, *fs, ctl_env->NodeMetadataFile, "nodes.hcl", true);
  return Done(std::move(out), std::move(data));
}

// Files the kernel's limits for each node's server process, together with the list of node IDs
// that were covered.
schema::CollectResult CollectDravikdProcessLimits(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                                  const schema::OptValues&) {
  auto out = std::make_unique<schema::CollectorOutput>();
  base::core::Json ids = base::core::Json::array();
  if (env.Ctl == nullptr || env.Fs == nullptr) {
    return Done(std::move(out), {{"processes", ids}, {"error", "no node-control client for this host"}});
  }
  auto nodes = database::ListNodes(ctx, *env.Ctl);
  if (!nodes.ok()) {
    return Done(std::move(out), {{"processes", ids},
                                 {"error", "Cannot get list of nodes from dravikctl due to error: " +
                                               nodes.error().Message()}});
  }
  std::string err;
  for (const database::Node& node : *nodes) {
    auto described = env.Ctl->DescribeNode(ctx, {.DravikID = node.DravikID, .PropertyWrapper = {}});
    // A node that cannot be described has no process ID to look up. Its message is added to the
    // one shared error text, and its ID is missing from "processes".
    if (!described.ok()) {
      err += fmt::format("Cannot get properties for node {} due to error: {}\n", node.DravikID,
                         described.error().Message());
      continue;
    }
    ids.push_back(node.DravikID);
    // For process 4711 this reads /proc/4711/limits. The node ID is passed along because the
    // process ID means nothing once the server has restarted.
    out->AddFileReadOnce(*env.Fs, fmt::format("/proc/{}/limits", described->DPid), node.DravikID);
  }
  return Done(std::move(out), {{"processes", std::move(ids)}, {"error", err}});
}

// Read by both the disk usage and the permission collector. The latter looks values up by these
// exact names, so an entry renamed here alone would give it an empty path. The last one names a
// file, not a directory.
const std::vector<std::string> kNodeDirectoryVariables = {"auditlogsdir", "datadir", "tracelogsdir", "plancachedir",
                                                          "defaults_file"};

// Lists each node directory with ls and sums it up with du, each command filed as an entry of its
// own that the node's "dirs" refers to.
schema::CollectResult CollectNodeDirectoriesDiskUsage(const base::core::ContextPtr& ctx,
                                                      const schema::CollectorEnv& env, const schema::OptValues&) {
  auto out = std::make_unique<schema::CollectorOutput>();
  if (env.Ctl == nullptr) {
    return Done(std::move(out), {{"err", "no node-control client for this host"}, {"nodes", nullptr}});
  }
  auto nodes = database::ListNodes(ctx, *env.Ctl);
  if (!nodes.ok()) return Done(std::move(out), {{"err", nodes.error().Message()}, {"nodes", nullptr}});
  // A failed probe ends the collection, whereas a command that is merely absent is left out. Only
  // when both are absent is there nothing to do.
  auto du = helpers::IsCommandAvailable(ctx, env.Exec, "du");
  if (!du.ok()) return Done(std::move(out), {{"err", du.error().Message()}, {"nodes", nullptr}});
  auto ls = helpers::IsCommandAvailable(ctx, env.Exec, "ls");
  if (!ls.ok()) return Done(std::move(out), {{"err", ls.error().Message()}, {"nodes", nullptr}});
  if (!*du && !*ls) {
    return Done(std::move(out), {{"err", "`ls` and `du` commands are not available on the host"}, {"nodes", nullptr}});
  }
  // The statements go through the host's client, which the environment owns.
  std::shared_ptr<db::dravikctl::client::Client> ctl(std::shared_ptr<db::dravikctl::client::Client>(), env.Ctl);
  base::core::Json list = base::core::Json::array();
  for (const database::Node& node : *nodes) {
    db::dravikctl::client::NodeConnector conn{node.DravikID, ctl};
    std::string err;
    base::core::Json dirs = base::core::Json::array();
    for (const std::string& variable : kNodeDirectoryVariables) {
      std::string value;
      auto read = model::queries::GetVariableAsString(ctx, conn, variable);
      if (read.ok()) {
        value = *read;
      } else if (variable != "auditlogsdir") {
        err += read.error().Message() + "\n";
        // The other variables are still worth reading, so one failure costs only its own
        // directory. Audit logging may be off, so its variable alone is let through without a
        // message.
        continue;
      }
      // Pairs each command with whether the host has it, in the order in which the entries appear.
      const std::pair<bool, std::pair<const char*, const char*>> commands[] = {{*ls, {"ls", "-ltr"}},
                                                                               {*du, {"du", "-hca"}}};
      for (const auto& [available, command] : commands) {
        if (!available) continue;
        // Adding 1 to the option pointer skips its dash, so "ls" with "-ltr" on datadir gives the
        // node ID followed by "_ls-ltr_datadir".
        const std::string prefix =
            fmt::format("{}_{}-{}_{}", node.DravikID, command.first, command.second + 1, variable);
        std::string stderr_text;
        // "--" first: a directory that starts with "-" is still a directory.
        helpers::ExecResult run = helpers::ExecCmd(ctx, env.Exec, stderr_text, command.first,
                                                   {command.second, "--", value});
        // A failed command leaves its message in the node's error and no entry, so "dirs" never
        // names output that does not exist.
        if (run.Err) {
          err += run.Err.Message() + "\n";
          continue;
        }
        out->Files.push_back({prefix + "_stdout", {}, "", schema::NewBytesBody(run.Stdout)});
        // The prefix is stored without its suffix: a consumer adds "_stdout", which is there for
        // each prefix, or "_stderr", which may not be.
        dirs.push_back(prefix);
        if (stderr_text.find_first_not_of(" \t\r\n") != std::string::npos) {
          out->Files.push_back({prefix + "_stderr", {}, "", schema::NewBytesBody(stderr_text)});
        }
      }
    }
    // Added even when every command failed, so each listed node has a record with its errors.
    list.push_back({{"err", err}, {"dravikID", node.DravikID}, {"dirs", std::move(dirs)}});
  }
  return Done(std::move(out), {{"err", ""}, {"nodes", std::move(list)}});
}

// "paths" is absent, not null, when the environment has none.
schema::CollectResult CollectTraskelConfig(const base::core::ContextPtr&, const schema::CollectorEnv& env,
                                           const schema::OptValues&) {
  base::core::Json data{{"version", env.Version}, {"commitHash", env.CommitHash}};
  if (env.Paths != nullptr) data["paths"] = model::env::ToJson(*env.Paths);
  return Done(std::make_unique<schema::CollectorOutput>(), std::move(data));
}

// Copies the tool's own files, each at most once, and records where they lay.
schema::CollectResult CollectTraskelEnv(const base::core::ContextPtr&, const schema::CollectorEnv& env,
                                        const schema::OptValues&) {
  auto out = std::make_unique<schema::CollectorOutput>();
  std::unique_ptr<base::fs::Fs> own_fs;
  base::fs::Fs* fs = env.Fs;
  if (fs == nullptr) {
    own_fs = base::fs::NewOsFs();
    fs = own_fs.get();
  }
  const model::env::Paths paths = env.Paths != nullptr ? *env.Paths : model::env::Paths{};
  // The file as "<name>.hcl" when it exists; its path, or empty.
  auto add = [&](const std::string& path, const std::string& name) -> std::string {
    if (path.empty() || !fs->Stat(path).ok()) return "";
    // The path is returned even if reading fails: the file exists, and the failure is kept as
    // "state.hcl.error", for example.
    AddWhole(*out, *fs, path, name + ".hcl", false);
    return path;
  };
  base::core::Json data = base::core::Json::object();
  data["stateFile"] = add(paths.StateFilePath, "state");
  data["configFile"] = add(paths.ConfigPath, "config");
  data["cacheFile"] = add(paths.CacheFilePath, "cache");
  data["backupCacheFile"] = add(paths.BackupCacheFilePath, "backupCache");
  return Done(std::move(out), std::move(data));
}

// Goes by the "Binary" path that CollectDravikctlInfo stored. An error means that the report could
// not be read, not that the program is absent.
base::core::Result<bool> IsDravikctlInstalled(schema::ReportReader& report, const std::string& host) {
  auto reader = report.Collector(host, "dravikctlInfo");
  if (!reader.ok()) return reader.error();
  bool installed = false;
  base::core::Error err = (*reader)->Unmarshal([&installed](const base::core::Json& json) -> base::core::Error {
    if (!json.is_object()) return base::core::Errorf("CtlInfo: expected an object, got {}", json.type_name());
    auto binary = json.find("Binary");
    if (binary != json.end() && binary->is_object()) {
      auto path = binary->find("path");
      // A null "Binary", a missing path and an empty path all count as not installed, without an
      // error.
      installed = path != binary->end() && path->is_string() && !path->get<std::string>().empty();
    }
    return {};
  });
  if (err) return err;
  return installed;
}

namespace {

// The wording follows Go's encoding/json, and so do the type names the callers pass in. Keep them
// as they are if messages are compared.
base::core::Error TypeError(const base::core::Json& value, std::string_view field, std::string_view type) {
  return base::core::Errorf("json: cannot unmarshal {} into Go struct field {} of type {}", value.type_name(), field,
                            type);
}
base::core::Error NotObject(const base::core::Json& value, std::string_view type) {
  return base::core::Errorf("json: cannot unmarshal {} into Go value of type collectors.{}", value.type_name(), type);
}
// Reads `key` when present and not null.
base::core::Error Get(const base::core::Json& json, const char* key, std::string* out) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return {};
  if (!it->is_string()) return TypeError(*it, key, "string");
  *out = it->get<std::string>();
  return {};
}
// Negative numbers, fractions and anything above 4294967295 are type errors instead of being
// wrapped. The unsigned test goes by how the value is stored, which for parsed text means any
// non-negative integer.
base::core::Error Get(const base::core::Json& json, const char* key, uint32_t* out) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return {};
  if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) return TypeError(*it, key, "fs.FileMode");
  *out = it->get<uint32_t>();
  return {};
}
// Replaces what the vector held, but only when the key is present. On a bad element the strings
// before it stay in out, so the value is of use only after success.
base::core::Error Get(const base::core::Json& json, const char* key, std::vector<std::string>* out) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return {};
  if (!it->is_array()) return TypeError(*it, key, "[]string");
  out->clear();
  for (const base::core::Json& e : *it) {
    if (!e.is_string()) return TypeError(e, key, "string");
    out->push_back(e.get<std::string>());
  }
  return {};
}

// Leaves the calling function with the error, if there is one. It expands to a bare if, so an else
// written after it would attach to the macro's own if.
#define TRY(expr) \
  if (base::core::Error err_ = (expr)) return err_

// Absent or null fields leave the members as they were, so the caller should pass a fresh
// FileStat.
base::core::Error UnmarshalFileStat(const base::core::Json& json, FileStat* s) {
  if (!json.is_object()) return NotObject(json, "FileStat");
  TRY(Get(json, "permissions", &s->Permissions));
  TRY(Get(json, "owner", &s->Owner));
  TRY(Get(json, "error", &s->Err));
  auto it = json.find("nonDravikFilesOwners");
  if (it == json.end() || it->is_null()) return {};
  if (!it->is_object()) return TypeError(*it, "nonDravikFilesOwners", "map[string][]string");
  // Created before any entry is read, so that an empty object stays distinct from null: the first
  // says the tree was walked and nothing foreign was found, the second that there was no walk.
  s->NonDravikFilesOwners.emplace();
  for (const auto& entry : it->items()) {
    // The index creates the owner's key before Get runs, so an owner with a null list is kept with
    // no paths.
    TRY(Get(*it, entry.key().c_str(), &(*s->NonDravikFilesOwners)[entry.key()]));
  }
  return {};
}

}  // namespace

base::core::Error UnmarshalJSON(const base::core::Json& json, DravikdProcessesInfo* r) {
  if (!json.is_object()) return NotObject(json, "DravikdProcessesInfo");
  TRY(Get(json, "processes", &r->DravikIds));
  return Get(json, "error", &r->Err);
}

// Reads the files before the record: if they cannot be had, Record stays unset. It is set after
// decoding even when that failed, so Err has to be checked first.
helpers::StatusRead<DravikdProcessesInfo> DravikdProcessesReader(schema::ReportReader& report,
                                                                 const std::string& host) {
  helpers::StatusRead<DravikdProcessesInfo> out;
  auto reader = report.Collector(host, "dravikdProcessLimits");
  if (!reader.ok()) {
    out.Err = reader.error();
    return out;
  }
  auto files = helpers::GetReaderFiles(**reader);
  if (!files.ok()) {
    out.Err = files.error();
    return out;
  }
  out.Files = std::move(*files);
  DravikdProcessesInfo record;
  out.Err = (*reader)->UnmarshalInto(&record);
  out.Record = std::move(record);
  return out;
}

// Writes null for owners that were never gathered and {} for a directory without foreign files,
// which UnmarshalFileStat tells apart again.
base::core::Json ToJson(const FileStat& s) {
  base::core::Json owners = nullptr;
  if (s.NonDravikFilesOwners) {
    owners = base::core::Json::object();
    for (const auto& [owner, paths] : *s.NonDravikFilesOwners) owners[owner] = paths;
  }
  return base::core::Json{{"permissions", s.Permissions},
                          {"owner", s.Owner},
                          {"error", s.Err},
                          {"nonDravikFilesOwners", std::move(owners)}};
}

// "nodes" is null when the nodes could not be listed and [] when the host has none. The keys have
// to match those in UnmarshalJSON below.
base::core::Json ToJson(const InstalledPermissions& r) {
  base::core::Json nodes = nullptr;
  if (r.Nodes) {
    nodes = base::core::Json::array();
    for (const NodePermissions& n : *r.Nodes) {
      nodes.push_back({{"err", n.Err},
                       {"dravikID", n.DravikID},
                       {"dravikUser", n.DravikUser},
                       {"auditLogsStat", ToJson(n.AuditLogsStat)},
                       {"dataStat", ToJson(n.DataStat)},
                       {"dravikCnfStat", ToJson(n.DravikCnfStat)},
                       {"traceLogsStat", ToJson(n.TraceLogsStat)},
                       {"plancacheStat", ToJson(n.PlancacheStat)}});
    }
  }
  return base::core::Json{{"nodes", std::move(nodes)}, {"error", r.Err}};
}

base::core::Error UnmarshalJSON(const base::core::Json& json, InstalledPermissions* r) {
  if (!json.is_object()) return NotObject(json, "InstalledPermissions");
  TRY(Get(json, "error", &r->Err));
  auto it = json.find("nodes");
  if (it == json.end() || it->is_null()) return {};
  if (!it->is_array()) return TypeError(*it, "nodes", "[]collectors.NodePermissions");
  // An empty array becomes an empty list, not an unset one, keeping the distinction ToJson made.
  r->Nodes.emplace();
  for (const base::core::Json& e : *it) {
    if (!e.is_object()) return NotObject(e, "NodePermissions");
    NodePermissions n;
    TRY(Get(e, "err", &n.Err));
    TRY(Get(e, "dravikID", &n.DravikID));
    TRY(Get(e, "dravikUser", &n.DravikUser));
    // One table for the five stats, so all of them are decoded by the same rule. A key missing
    // here would be skipped without an error and its member left at its defaults.
    const std::pair<const char*, FileStat*> stats[] = {{"auditLogsStat", &n.AuditLogsStat},
                                                       {"dataStat", &n.DataStat},
                                                       {"dravikCnfStat", &n.DravikCnfStat},
                                                       {"traceLogsStat", &n.TraceLogsStat},
                                                       {"plancacheStat", &n.PlancacheStat}};
    for (const auto& [key, stat] : stats) {
      // A missing or null stat is no error, so a record that lacks one can still be read.
      auto s = e.find(key);
      if (s != e.end() && !s->is_null()) TRY(UnmarshalFileStat(*s, stat));
    }
    r->Nodes->push_back(std::move(n));
  }
  return {};
}

#undef TRY

helpers::StatusRead<InstalledPermissions> InstalledPermissionsReader(schema::ReportReader& report,
                                                                     const std::string& host) {
  return helpers::ReadStatus<InstalledPermissions>(report, host, "installedPermissions");
}

// Resolves the numeric owner to a user name; a failed lookup is returned as an error, not replaced
// by the number.
base::core::Result<std::string> GetOwnerFromStat(const base::fs::FileInfo* info) {
  if (info == nullptr) return base::core::MakeError("tried to getOwner from nil FileInfo");
  const base::fs::UserInfo ids{.UID = info->uid, .GID = info->gid};
  auto user = base::fs::UserInfoToUser(&ids);
  if (!user.ok()) return user.error();
  return user->Username;
}

// Describes one path and, for a directory, lists everything below it that process_user does not
// own. It fills the record step by step, so a failure leaves what was learned before it next to
// Err.
FileStat CollectFileStats(base::fs::Fs& fs, const std::string& path, const std::string& process_user) {
  FileStat s;
  if (path.empty()) {
    s.Err = "unable to define path";
    return s;
  }
  auto info = fs.Stat(path);
  if (!info.ok()) {
    s.Err = info.error().Message();
    return s;
  }
  // Set before the owner lookup, so it survives a failure there. It is kept as a number: mode
  // 0100640 gives octal 640, which appears as 416 in the JSON.
  s.Permissions = info->mode & 0777;
  auto owner = GetOwnerFromStat(&*info);
  if (!owner.ok()) {
    s.Err = owner.error().Message();
    return s;
  }
  s.Owner = *owner;
  // For a plain file such as the configuration, the owners stay unset and become null.
  if (!info->IsDir()) return s;

  // A data directory is often a link to another disk: the tree under it is
  // what counts, so a link given as the path is entered ("dir/" resolves it).
  std::string root = path;
  // Lstat looks at the link itself, where the Stat above followed it. With the slash added,
  // "/data" becomes "/data/" and the walk begins in the target.
  if (auto link = fs.Lstat(path); link.ok() && link->IsSymlink()) root += "/";
  auto& owners = s.NonDravikFilesOwners.emplace();
  // A data directory holds many files of few owners.
  std::unordered_map<uint32_t, std::string> names;
  auto owner_of = [&names](const base::fs::FileInfo& entry) -> base::core::Result<std::string> {
    if (auto known = names.find(entry.uid); known != names.end()) return known->second;
    auto name = GetOwnerFromStat(&entry);
    if (name.ok()) names.emplace(entry.uid, *name);
    return name;
  };
  base::core::Error err = base::fs::Walk(
      fs, root,
      [&](const std::string& entry, const base::core::Result<base::fs::FileInfo>& entry_info) -> base::core::Error {
        // A copy, because the callback's argument is const and may have to be replaced below.
        base::core::Result<base::fs::FileInfo> status = entry_info;
        if (!status.ok()) {
          // A directory that cannot be read still has an owner; it is only
          // not entered.
          auto again = fs.Lstat(entry);
          // Anything that is not a directory, or has gone in the meantime, passes on the first
          // error and not that of the second look.
          if (!again.ok() || !again->IsDir()) return status.error();
          status = std::move(again);
        }
        // The root's owner is already in s.Owner; the list is for what lies below it.
        if (entry == root) return {};
        auto name = owner_of(*status);
        if (!name.ok()) return name.error();
        // With process_user "dravik", a file owned by root is added under "root", and one owned by
        // "dravik" is not recorded.
        if (*name != process_user) owners[*name].push_back(entry);
        return {};
      });
  // Owners found before the walk failed stay in the record, so with Err set the list may be
  // incomplete.
  if (err) s.Err = err.Message();
  return s;
}

namespace {

// The server names its pid file and the collector may run as root: only a
// regular file is read, no more of it than a process ID takes, and what it
// holds stays out of the report when it is none (the path could name a key).
base::core::Result<base::proc::PidFile> ReadServerPidFile(base::fs::Fs& fs, const std::string& path) {
  constexpr size_t kMaxBytes = 64;
  auto info = fs.Stat(path);
  if (!info.ok()) return info.error();
  if (!info->IsRegular()) return base::core::Errorf("pid file {} is not a regular file", path);
  // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer; the flag keeps that
  // from happening if the path has changed since the Stat.
  auto file = fs.OpenFile(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (!file.ok()) return file.error();
  std::string text;
  // One byte more than allowed, so that a file that is too long can be told from one of exactly 64
  // bytes.
  char buffer[kMaxBytes + 1];
  while (text.size() <= kMaxBytes) {
    // Asks for 65 bytes less those already held. The loop condition keeps that at 1 or more, so a
    // read of zero bytes always means the end of the file.
    auto n = (*file)->Read(buffer, sizeof buffer - text.size());
    if (!n.ok()) {
      (*file)->Close().Ignore();
      return n.error();
    }
    if (*n == 0) break;
    text.append(buffer, *n);
  }
  (*file)->Close().Ignore();
  if (text.size() > kMaxBytes) return base::core::Errorf("pid file {} holds more than a process ID", path);
  auto pid = base::proc::UnmarshalPid(text);
  if (!pid.ok()) return base::core::Errorf("pid file {} holds no process ID", path);
  return *pid;
}

}  // namespace

// Asks the server for its pid file, takes the process ID from it and has ps name the user. It
// needs a non-null env.Ctl, which its caller here has checked.
base::core::Result<std::string> GetNodeProcessOwner(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                                    base::fs::Fs& fs, const std::string& dravik_id,
                                                    std::string& stderr_text) {
  auto answer = env.Ctl->Query(ctx, {.DravikID = dravik_id, .SQL = "select @@pid_file", .Read = true});
  if (!answer.ok()) return answer.error();
  // front() on an empty list would be undefined, so an answer without rows is turned into an error
  // first.
  if (answer->Rows.empty()) return base::core::MakeError("invalid query result format");
  auto pid_file = answer->Rows.front().find("@@pid_file");
  if (pid_file == answer->Rows.front().end()) return base::core::MakeError("invalid query result format");
  auto pid = ReadServerPidFile(fs, pid_file->second);
  if (!pid.ok()) return pid.error();
  helpers::ExecResult run =
      helpers::ExecCmd(ctx, env.Exec, stderr_text, "ps", {"-o", "user=", "-p", std::to_string(*pid)});
  if (run.Err) return run.Err;
  // Trims line feeds at both ends: for "dravik\n", first is 0 and the last other character is at
  // 5, so 6 characters remain. No output at all gives an empty name, not an error.
  const size_t first = run.Stdout.find_first_not_of('\n');
  if (first == std::string::npos) return std::string();
  return run.Stdout.substr(first, run.Stdout.find_last_not_of('\n') - first + 1);
}

// For each node, finds the user its server runs as and then compares the owners of its directories
// with that user.
schema::CollectResult CollectInstalledPermissions(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                                  const schema::OptValues&) {
  auto out = std::make_unique<schema::CollectorOutput>();
  InstalledPermissions data;
  if (env.Ctl == nullptr) {
    data.Err = "no node-control client for this host";
    return Done(std::move(out), ToJson(data));
  }
  std::unique_ptr<base::fs::Fs> own_fs;
  base::fs::Fs* fs = env.Fs;
  if (fs == nullptr) {
    own_fs = base::fs::NewOsFs();
    fs = own_fs.get();
  }
  auto nodes = database::ListNodes(ctx, *env.Ctl);
  if (!nodes.ok()) {
    data.Err = nodes.error().Message();
    return Done(std::move(out), ToJson(data));
  }
  // Shares no ownership: built from an empty shared_ptr, it only points at the environment's
  // client and will not delete it. It must therefore not outlive that client.
  std::shared_ptr<db::dravikctl::client::Client> ctl(std::shared_ptr<db::dravikctl::client::Client>(), env.Ctl);
  // One text for the ps runs of all nodes, filed once at the end.
  std::string stderr_text;
  data.Nodes.emplace();
  for (const database::Node& node : *nodes) {
    // Added before anything can fail, so each listed node has a record. The reference is good only
    // until the next emplace_back and is not kept beyond this round.
    NodePermissions& p = data.Nodes->emplace_back();
    p.DravikID = node.DravikID;
    db::dravikctl::client::NodeConnector conn{node.DravikID, ctl};
    std::map<std::string, std::string> values;
    bool read_all = true;
    for (const std::string& variable : kNodeDirectoryVariables) {
      auto read = model::queries::GetVariableAsString(ctx, conn, variable);
      if (read.ok()) {
        values[variable] = *read;
      } else if (variable != "auditlogsdir") {
        // Only audit logging may be off: without the others nothing is compared.
        p.Err = read.error().Message();
        read_all = false;
        break;
      }
    }
    // The break above leaves only the loop over the variables, so this flag is what skips the
    // node.
    if (!read_all) continue;
    auto owner = GetNodeProcessOwner(ctx, env, *fs, node.DravikID, stderr_text);
    if (!owner.ok()) {
      p.Err = owner.error().Message();
      continue;
    }
    // Has to be known before the five stats below, as each compares file owners with it.
    p.DravikUser = *owner;
    // If audit logging is off, the index yields an empty path and the stat says "unable to define
    // path", while the node's own Err stays empty.
    p.AuditLogsStat = CollectFileStats(*fs, values["auditlogsdir"], p.DravikUser);
    p.DataStat = CollectFileStats(*fs, values["datadir"], p.DravikUser);
    p.DravikCnfStat = CollectFileStats(*fs, values["defaults_file"], p.DravikUser);
    p.TraceLogsStat = CollectFileStats(*fs, values["tracelogsdir"], p.DravikUser);
    p.PlancacheStat = CollectFileStats(*fs, values["plancachedir"], p.DravikUser);
  }
  // Text made up of line feeds alone counts as no output and gets no entry.
  if (stderr_text.find_first_not_of('\n') != std::string::npos) {
    out->Files.push_back({"installedPermissions_stderr", {}, "", schema::NewBytesBody(stderr_text)});
  }
  return Done(std::move(out), ToJson(data));
}

}  // namespace traskel::ops::report::collectors::database
