/*
 * Gathers what a report says about the node-control installation on a host, its nodes' process
 * limits and directories, and the traskel files. Each collector fills a CollectorOutput with files
 * and a JSON summary. Failures go into that summary or into ".error" entries, not into the
 * result's error, so one bad node or file does not cost the rest. Collectors that need the
 * node-control client return early with a message when there is none. IsDravikctlInstalled works
 * at the other end, reading back from a report what CollectDravikctlInfo stored.
 */
#include "report/collectors/database/install.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "dravikctl/client/client.h"
#include "host_connector/node_connector.h"
#include "report/collectors/database/sql.h"
#include "report/collectors/helpers/shell.h"
#include "traskel/queries/cluster.h"
#include "traskel/config/env/env.h"
#include "util/file_helpers.h"
#include "util/redact.h"

namespace report::collectors::database {

util::Json ToJson(const PathStat& s) {
  return util::Json{{"path", s.Path}, {"err", s.Err},   {"uid", s.UID},  {"gid", s.Gid},
                    {"user", s.User}, {"group", s.Group}, {"perm", s.Perm}};
}

// The three lookups are independent, so when one fails the others still fill their fields. Err
// holds only the last failure, and the fields of a failed lookup keep their defaults.
PathStat GetPathStat(util::fs::Fs& fs, const std::string& path) {
  PathStat s;
  s.Path = path;
  if (auto ids = util::GetFileUIDGid(fs, path); !ids.ok()) {
    s.Err = ids.error().Message();
  } else {
    s.UID = static_cast<uint32_t>(ids->UID);
    s.Gid = static_cast<uint32_t>(ids->GID);
  }
  if (auto owner = util::GetFileOwner(fs, path); !owner.ok()) {
    s.Err = owner.error().Message();
  } else {
    s.User = owner->user;
    s.Group = owner->group;
  }
  if (auto info = fs.Stat(path); !info.ok()) {
    s.Err = info.error().Message();
  } else {
    // Keeps the permission bits only: a regular file's 0100644 becomes 0644, and a setuid 04755
    // becomes 0755.
    s.Perm = fmt::format("{:04o}", info->mode & 0777);
  }
  return s;
}

// Looks a program up much as a shell would. A name containing a slash is tested as it is and the
// search path is ignored; otherwise the first directory with a match wins. An empty result means
// nothing was found.
std::string FindExecutable(const std::string& program, const std::string& search_path) {
  auto executable = [](const std::string& p) {
    struct stat st;
    // access with X_OK also succeeds for directories that can be searched, hence the check for a
    // regular file.
    return !p.empty() && stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) return executable(program) ? program : "";
  // The bound includes the size, so an empty last entry counts: "/a:" gives /a and then an empty
  // string, which stands for the current directory.
  for (size_t start = 0; start <= search_path.size();) {
    size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    std::string dir = search_path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    if (std::string candidate = dir + "/" + program; executable(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

namespace {

schema::CollectResult Done(std::unique_ptr<schema::CollectorOutput> out, util::Json data) {
  out->Data = std::move(data);
  return {std::move(out), {}};
}

// The whole file as "<name>" or its failure as "<name>.error".
void AddWhole(schema::CollectorOutput& out, util::fs::Fs& fs, const std::string& path, const std::string& name,
              bool without_secure_key) {
  auto content = util::fs::ReadFile(fs, path);
  if (!content.ok()) {
    // A failed read leaves an entry with a message and no body, so the report shows that the file
    // was tried.
    out.Files.push_back({name + ".error", {}, content.error().Message(), nullptr});
    return;
  }
  out.Files.push_back(
      {name, {}, "", schema::NewBytesBody(without_secure_key ? util::RemoveSecureKey(*content) : *content)});
}

}  // namespace

schema::CollectResult CollectDravikctlInfo(const util::ContextPtr& ctx, const schema::CollectorEnv& env,
                                           const schema::OptValues&) {
  auto out = std::make_unique<schema::CollectorOutput>();
  std::unique_ptr<util::fs::Fs> own_fs;
  util::fs::Fs* fs = env.Fs;
  if (fs == nullptr) {
    own_fs = util::fs::NewOsFs();
    fs = own_fs.get();
  }
  // All keys are present from the start, so an early return still gives the same shape, with null
  // for what was not examined.
  util::Json data{{"env", nullptr}, {"envErr", ""}, {"Binary", nullptr}, {"Config", nullptr},
                  {"NodeMetadataFile", nullptr}, {"LockFile", nullptr}};
  if (env.Ctl == nullptr) {
    data["envErr"] = "no node-control client for this host";
    return Done(std::move(out), std::move(data));
  }
  const dravikctl::client::Config config = env.Ctl->GetConfig();
  const char* path_variable = getenv("PATH");
  // A configured program is preferred to plain dravikctl, and FindExecutable resolves either. When
  // nothing is found the path is empty, which IsDravikctlInstalled later takes as not installed.
  const std::string binary =
      FindExecutable(config.BinaryPath.empty() ? "dravikctl" : config.BinaryPath, path_variable ? path_variable : "");
  data["Binary"] = ToJson(GetPathStat(*fs, binary));

  auto ctl_env = env.Ctl->Env(ctx);
  if (!ctl_env.ok()) {
    data["envErr"] = ctl_env.error().Message();
    // The environment would have named the files, so only the configuration path the client was
    // given can still be examined; the node metadata and lock entries stay null.
    data["Config"] = ToJson(GetPathStat(*fs, config.ConfigPath));
    return Done(std::move(out), std::move(data));
  }
  data["env"] = dravikctl::outputv1::ToJson(*ctl_env);
  data["Config"] = ToJson(GetPathStat(*fs, ctl_env->DravikctlConfig));
  data["NodeMetadataFile"] = ToJson(GetPathStat(*fs, ctl_env->NodeMetadataFile));
  data["LockFile"] = ToJson(GetPathStat(*fs, ctl_env->NodeMetadataFile + ".lock"));
  AddWhole(*out, *fs, ctl_env->DravikctlConfig, "dravikctl.hcl", false);
  // The node metadata file holds the host's secure key: never copied.
  AddWhole(*out, *fs, ctl_env->NodeMetadataFile, "nodes.hcl", true);
  return Done(std::move(out), std::move(data));
}

schema::CollectResult CollectDravikdProcessLimits(const util::ContextPtr& ctx, const schema::CollectorEnv& env,
                                                  const schema::OptValues&) {
  auto out = std::make_unique<schema::CollectorOutput>();
  util::Json ids = util::Json::array();
  if (env.Ctl == nullptr || env.Fs == nullptr) {
    return Done(std::move(out), {{"processes", ids}, {"error", "no node-control client for this host"}});
  }
  auto nodes = helpers::ListNodes(ctx, *env.Ctl);
  if (!nodes.ok()) {
    return Done(std::move(out), {{"processes", ids},
                                 {"error", "Cannot get list of nodes from dravikctl due to error: " +
                                               nodes.error().Message()}});
  }
  std::string err;
  // A node that cannot be described adds a line to err and the loop goes on, so processes lists
  // just the nodes whose limits file was added.
  for (const helpers::Node& node : *nodes) {
    auto described = env.Ctl->DescribeNode(ctx, {.DravikID = node.DravikID, .PropertyWrapper = {}});
    if (!described.ok()) {
      err += fmt::format("Cannot get properties for node {} due to error: {}\n", node.DravikID,
                         described.error().Message());
      continue;
    }
    ids.push_back(node.DravikID);
    // The file carries the node's ID rather than the pid, so it can be matched with the entries of
    // processes.
    out->AddFileReadOnce(*env.Fs, fmt::format("/proc/{}/limits", described->DPid), node.DravikID);
  }
  return Done(std::move(out), {{"processes", std::move(ids)}, {"error", err}});
}

const std::vector<std::string> kNodeDirectoryVariables = {"auditlogsdir", "datadir", "tracelogsdir", "plancachedir",
                                                          "defaults_file"};

schema::CollectResult CollectNodeDirectoriesDiskUsage(const util::ContextPtr& ctx, const schema::CollectorEnv& env,
                                                      const schema::OptValues&) {
  auto out = std::make_unique<schema::CollectorOutput>();
  if (env.Ctl == nullptr) {
    return Done(std::move(out), {{"err", "no node-control client for this host"}, {"nodes", nullptr}});
  }
  auto nodes = helpers::ListNodes(ctx, *env.Ctl);
  if (!nodes.ok()) return Done(std::move(out), {{"err", nodes.error().Message()}, {"nodes", nullptr}});
  auto du = helpers::IsCommandAvailable(ctx, env.Exec, "du");
  if (!du.ok()) return Done(std::move(out), {{"err", du.error().Message()}, {"nodes", nullptr}});
  auto ls = helpers::IsCommandAvailable(ctx, env.Exec, "ls");
  if (!ls.ok()) return Done(std::move(out), {{"err", ls.error().Message()}, {"nodes", nullptr}});
  if (!*du && !*ls) {
    return Done(std::move(out), {{"err", "`ls` and `du` commands are not available on the host"}, {"nodes", nullptr}});
  }
  // The statements go through the host's client, which the environment owns.
  std::shared_ptr<dravikctl::client::Client> ctl(std::shared_ptr<dravikctl::client::Client>(), env.Ctl);
  util::Json list = util::Json::array();
  for (const helpers::Node& node : *nodes) {
    host_connector::NodeConnector conn{node.DravikID, ctl};
    std::string err;
    util::Json dirs = util::Json::array();
    for (const std::string& variable : kNodeDirectoryVariables) {
      std::string value;
      auto read = queries::GetVariableAsString(ctx, conn, variable);
      if (read.ok()) {
        // A failed read skips the variable, except for auditlogsdir, which goes on to the commands
        // with an empty value and without the read error in err.
        value = *read;
      } else if (variable != "auditlogsdir") {
        err += read.error().Message() + "\n";
        continue;
      }
      const std::pair<bool, std::pair<const char*, const char*>> commands[] = {{*ls, {"ls", "-ltr"}},
                                                                               {*du, {"du", "-hca"}}};
      for (const auto& [available, command] : commands) {
        if (!available) continue;
        // The + 1 skips the dash of the option, as the format supplies its own: for node N1 and
        // datadir the prefixes are N1_ls-ltr_datadir and N1_du-hca_datadir.
        const std::string prefix =
            fmt::format("{}_{}-{}_{}", node.DravikID, command.first, command.second + 1, variable);
        std::string stderr_text;
        // "--" first: a directory that starts with "-" is still a directory.
        helpers::ExecResult run = helpers::ExecCmd(ctx, env.Exec, stderr_text, command.first,
                                                   {command.second, "--", value});
        // A failed command leaves no file and no dirs entry, only its message in the node's err,
        // so each name in dirs has a matching _stdout file.
        if (run.Err) {
          err += run.Err.Message() + "\n";
          continue;
        }
        out->Files.push_back({prefix + "_stdout", {}, "", schema::NewBytesBody(run.Stdout)});
        dirs.push_back(prefix);
        if (stderr_text.find_first_not_of(" \t\r\n") != std::string::npos) {
          out->Files.push_back({prefix + "_stderr", {}, "", schema::NewBytesBody(stderr_text)});
        }
      }
    }
    list.push_back({{"err", err}, {"dravikID", node.DravikID}, {"dirs", std::move(dirs)}});
  }
  // The top-level err is for failures that stop the whole collection; those of single nodes are
  // inside nodes.
  return Done(std::move(out), {{"err", ""}, {"nodes", std::move(list)}});
}

schema::CollectResult CollectTraskelConfig(const util::ContextPtr&, const schema::CollectorEnv& env,
                                           const schema::OptValues&) {
  util::Json data{{"version", env.Version}, {"commitHash", env.CommitHash}};
  if (env.Paths != nullptr) data["paths"] = traskel::config::ToJson(*env.Paths);
  return Done(std::make_unique<schema::CollectorOutput>(), std::move(data));
}

schema::CollectResult CollectTraskelEnv(const util::ContextPtr&, const schema::CollectorEnv& env,
                                        const schema::OptValues&) {
  auto out = std::make_unique<schema::CollectorOutput>();
  std::unique_ptr<util::fs::Fs> own_fs;
  util::fs::Fs* fs = env.Fs;
  if (fs == nullptr) {
    own_fs = util::fs::NewOsFs();
    fs = own_fs.get();
  }
  const traskel::config::Paths paths = env.Paths != nullptr ? *env.Paths : traskel::config::Paths{};
  // The file as "<name>.hcl" when it exists; its path, or empty.
  auto add = [&](const std::string& path, const std::string& name) -> std::string {
    // A path whose Stat fails is left out without a message. A file that exists but cannot be read
    // still returns its path and becomes, for example, state.hcl.error.
    if (path.empty() || !fs->Stat(path).ok()) return "";
    AddWhole(*out, *fs, path, name + ".hcl", false);
    return path;
  };
  util::Json data = util::Json::object();
  data["stateFile"] = add(paths.StateFilePath, "state");
  data["configFile"] = add(paths.ConfigPath, "config");
  data["cacheFile"] = add(paths.CacheFilePath, "cache");
  data["backupCacheFile"] = add(paths.BackupCacheFilePath, "backupCache");
  return Done(std::move(out), std::move(data));
}

// Answers from the stored report, not from the machine it runs on. Data that cannot be read or is
// not an object gives an error. A null Binary, as written when there was no node-control client,
// gives false, and so does an empty path.
util::Result<bool> IsDravikctlInstalled(schema::ReportReader& report, const std::string& host) {
  auto reader = report.Collector(host, "dravikctlInfo");
  if (!reader.ok()) return reader.error();
  bool installed = false;
  util::Error err = (*reader)->Unmarshal([&installed](const util::Json& json) -> util::Error {
    if (!json.is_object()) return util::Errorf("CtlInfo: expected an object, got {}", json.type_name());
    auto binary = json.find("Binary");
    if (binary != json.end() && binary->is_object()) {
      auto path = binary->find("path");
      installed = path != binary->end() && path->is_string() && !path->get<std::string>().empty();
    }
    return {};
  });
  if (err) return err;
  return installed;
}

}  // namespace report::collectors::database
