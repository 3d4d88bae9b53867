/*
 * Checks over each host's connection that node files have the needed mode bits and owner, by
 * running stat and find there. A parallel unit per host resolves the paths of its nodes, finds the
 * user that runs them and validates each path, then sends one HostResult over a shared channel.
 * Problems with a path are gathered per node so that one report can show them together, while a
 * failure to connect, resolve paths or find the user fails the whole host. The first such host
 * failure cancels the shared context and replaces the report.
 */
#include "ops/setup_cluster/file_modes.h"

#include <fmt/format.h>

#include <mutex>
#include <sstream>

#include "base/concurrency/worker_pool.h"
#include "base/core/textcompat.h"
#include "base/io/manager.h"
#include "base/proc/run_output.h"
#include "db/dravik/cnf/cnf.h"
#include "db/dravikctl/config/config.h"
#include "fleet/system/dravikctl_config.h"
#include "model/env/env.h"
#include "ops/report/checkers/permissions.h"
#include "ops/setup_cluster/plan.h"

namespace traskel::ops::setup_cluster {

// Position i shows bit 8 - i, so the owner's read bit (0400) comes first. 0750 gives "rwxr-x---",
// 0044 gives "r--r--" once its three leading dashes are dropped, and 0 gives an empty string.
// Trailing dashes stay.
std::string PermissionText(uint32_t mode) {
  const char* letters = "rwxrwxrwx";
  std::string out(9, '-');
  for (int i = 0; i < 9; ++i) {
    if (mode & (1u << (8 - i))) out[static_cast<size_t>(i)] = letters[i];
  }
  size_t first = out.find_first_not_of('-');
  return first == std::string::npos ? "" : out.substr(first);
}

namespace {

// Returns the mode first and the owner second, the reverse of their order in the output.
// "root,41ed" becomes 0x41ed, which is octal 040755: a directory with rwxr-xr-x.
base::core::Result<std::pair<uint32_t, std::string>> getFileStats(const base::core::Result<std::string>& out) {
  if (!out.ok()) return base::core::Wrap(out.error(), "'stat' command failed");
  std::vector<std::string> fields;
  std::stringstream ss(*out);
  std::string field;
  while (std::getline(ss, field, ',')) fields.push_back(field);
  if (fields.size() != 2) {
    return base::core::Errorf("invalid 'stat' output format, expected 2 values ({})", *out);
  }
  // The mode is the last field, so it still carries the newline that ends the output; without the
  // trim the full-length check below would reject it.
  std::string raw = base::proc::TrimSpace(fields[1]);
  try {
    size_t used = 0;
    unsigned long mode = std::stoul(raw, &used, 16);
    // stoul stops quietly at the first character that is not hex, so the consumed length must
    // equal the whole text. Thrown here, the failure takes the same catch as stoul's own errors
    // for empty or out-of-range input.
    if (used != raw.size() || mode > 0xffffffffUL) throw std::invalid_argument(raw);
    return std::make_pair(static_cast<uint32_t>(mode), fields[0]);
  } catch (const std::exception&) {
    return base::core::Wrapf(
        base::core::Errorf("strconv.ParseUint: parsing {}: invalid syntax", base::core::Quote(raw)),
        "cannot parse {} file mode", raw);
  }
}

// The find expression prints what is not owned by the user, so empty output means success. The
// walk starts at the directory itself, which is listed too when its owner differs.
base::core::Error checkUserInnerFileStatsRecursive(const base::core::ContextPtr& ctx, const base::proc::Commander& comm,
                                                   const std::string& dir, const std::string& user) {
  auto out = base::proc::OutputOf(ctx, comm, "find", {dir, "!", "-user", user});
  if (!out.ok()) return base::core::Wrapf(out.error(), "unable to check files permissions within directory {}", dir);
  std::vector<std::string> files;
  std::stringstream ss(*out);
  std::string line;
  while (std::getline(ss, line)) {
    if (!line.empty()) files.push_back(line);
  }
  if (files.empty()) return {};
  const std::string list = report::checkers::PrintFilesWithInvalidOwners(files);
  return base::core::Errorf(
      "{} is the user specified in the cluster file that was passed to the setup-cluster command, but some files "
      "in {} are not owned by user {}:\n{}",
      base::core::Quote(user), dir, base::core::Quote(user), list);
}

// Directories given in the arguments win; the node's config file is read only when at least one of
// the four is missing, and fills just the missing ones. A directory that is still empty afterwards
// ends up under the empty key, which the caller skips.
base::core::Result<DirFilePermissions> resolvePaths(const base::core::ContextPtr& ctx, host::connection::Fs& fs,
                                                    const db::dravikctl::client::RegisterNodeArgs& a) {
  std::string audit = a.AuditlogsDir, plancache = a.PlancacheDir, trace = a.TracelogsDir, data = a.DataDir;
  if (audit.empty() || plancache.empty() || trace.empty() || data.empty()) {
    auto bytes = fs.ReadFile(ctx, a.ConfigPath);
    if (!bytes.ok()) return bytes.error();
    auto cnf = db::dravik::cnf::Unmarshal(a.ConfigPath, *bytes);
    if (!cnf.ok()) return cnf.error();
    // Keys that LookupManagedKey knows are read through GetManaged, the others by their plain name
    // through GetUnmanaged.
    auto value = [&](const char* key) {
      const db::dravik::cnf::Key* k = db::dravik::cnf::LookupManagedKey(key);
      return k ? cnf->GetManaged(*k) : cnf->GetUnmanaged(key);
    };
    if (audit.empty()) audit = value("auditlogsdir");
    if (plancache.empty()) plancache = value("plancachedir");
    if (trace.empty()) trace = value("tracelogsdir");
    if (data.empty()) data = value("datadir");
  }
  DirFilePermissions out;
  // The map is keyed by path, so when two settings name the same directory the later assignment
  // wins. With audit logs and trace logs in one place, the entry ends as must-exist, because the
  // optional audit rule is written first.
  out[audit] = {0750, false};
  out[plancache] = {0750, true};
  out[trace] = {0750, true};
  out[data] = {0750, true};
  out[a.ConfigPath] = {0644, true};
  return out;
}

// Tries three sources in order: the user in the host's dravikctl config, the username of the
// host's credentials, and whoami over the connection. Only an empty value moves on to the next
// source; a config that cannot be located, read or parsed ends the lookup with that error.
base::core::Result<std::string> GetDravikUser(const base::core::ContextPtr& ctx, host::connection::Connection& conn,
                                              const HostPtr& host, base::io::API* io) {
  auto paths = fleet::system::DravikctlConfig(ctx, conn, host, io, true);
  if (!paths.ok()) return paths.error();
  if (!paths->ConfigPath.empty()) {
    auto bytes = conn.Fs()->ReadFile(ctx, paths->ConfigPath);
    if (!bytes.ok()) return bytes.error();
    auto config = db::dravikctl::config::LoadConfigFileFromBytes(*bytes, paths->ConfigPath);
    if (!config.ok()) return config.error();
    if (!config->User.empty()) return config->User;
  }
  if (const auto* c = host->Credentials(); c && !c->Username.empty()) return c->Username;
  auto who = base::proc::OutputOf(ctx, conn.Commander(), "whoami", {});
  if (!who.ok()) return who.error();
  return base::proc::TrimSpace(*who);
}

}  // namespace

// The format prints the owner's name and the raw mode in hex, separated by a comma, which is the
// shape getFileStats splits. Change both together.
std::vector<std::string> FileStatCommand(const std::string& path) { return {"stat", "-c", "%U,%f", path}; }

base::core::Error ValidateExistingFileModes(const base::core::ContextPtr& ctx, const base::proc::Commander& comm,
                                            const std::string& path, const std::string& user, uint32_t required,
                                            bool must_exist, bool checking_nodes) {
  const std::vector<std::string> stat = FileStatCommand(path);
  return ValidateFileModesOfStat(ctx, comm, path,
                                 base::proc::OutputOf(ctx, comm, stat[0], {stat.begin() + 1, stat.end()}), user,
                                 required, must_exist, checking_nodes);
}

// Mode, owner and contents are checked independently and their messages joined by newlines, so one
// call can report all three.
base::core::Error ValidateFileModesOfStat(const base::core::ContextPtr& ctx, const base::proc::Commander& comm,
                                          const std::string& path, const base::core::Result<std::string>& stat_output,
                                          const std::string& user, uint32_t required, bool must_exist,
                                          bool checking_nodes) {
  auto stats = getFileStats(stat_output);
  if (!stats.ok()) {
    // For an optional path, a stat that gives no usable answer counts as success, and nothing
    // further is checked.
    if (!must_exist) return {};
    if (checking_nodes) {
      return base::core::Wrapf(stats.error(),
                               "unable to check permissions for {}. As you are registering an existing node, please "
                               "confirm that the node's directory exists",
                               path);
    }
    return base::core::Wrapf(stats.error(), "unable to check permissions for {}", path);
  }
  auto [mode, owner] = *stats;
  std::vector<std::string> problems;
  // Extra bits are accepted, only missing ones fail. With 0750 required, 0755 passes, while 0700
  // leaves 0700 after the mask and is reported. The 0777 mask keeps the file type bits out of the
  // comparison.
  if ((mode & 0777 & required) != required) {
    problems.push_back(fmt::format("invalid permissions for {} (expected {}, got {})", path, PermissionText(required),
                                   PermissionText(mode & 0777)));
  }
  if (!user.empty() && user != owner) {
    problems.push_back(fmt::format(
        "invalid owner for {}:\n{} is the user that runs nodes (specified in either 'dravikctl.hcl' file on the host, "
        "or in the cluster file that was passed to the setup-cluster command) but {} is the owner.\nTo resolve this "
        "issue, either update the user in the 'user' row(s) and the SSH credentials in the cluster file, and rerun "
        "this command,\nor change the owner of the {} by using the 'chown -R' command",
        path, base::core::Quote(user), base::core::Quote(owner), path));
  }
  // 040000 is set in the mode of a directory, so a regular file such as the .cnf skips the walk.
  // An empty user skips both ownership checks. A find that fails is added as a problem as well.
  if ((mode & 040000) && !user.empty()) {
    if (auto err = checkUserInnerFileStatsRecursive(ctx, comm, path, user)) problems.push_back(err.Message());
  }
  if (problems.empty()) return {};
  std::string text;
  for (const auto& p : problems) text += (text.empty() ? "" : "\n") + p;
  return base::core::MakeError(text);
}

// Nodes without errors, and then hosts without such nodes, are left out, so a heading is never
// printed with nothing under it. Each subtree is added right after its heading line.
base::core::Error GenerateValidateFilesOutput(const std::vector<HostResult>& results) {
  base::text::outline::Tree hosts;
  for (const auto& h : results) {
    base::text::outline::Tree nodes;
    for (const auto& n : h.Nodes) {
      if (n.Errors.empty()) continue;
      base::text::outline::Tree errs;
      for (const auto& e : n.Errors) errs.Add(e.Message());
      nodes.Add(fmt::format("For node on port {}:", n.Port));
      nodes.Add(errs);
    }
    if (nodes.empty()) continue;
    hosts.Add(fmt::format("On host {}", h.Hostname));
    hosts.Add(nodes);
  }
  if (hosts.empty()) return {};
  return base::core::MakeError(
      base::text::outline::Tree().Add("permissions validation failed for nodes:").Add(hosts).Render());
}

base::core::Error validateExistingNodesFileModes(const base::core::ContextPtr& parent, Env& env,
                                                 const PerHost<db::dravikctl::client::RegisterNodeArgs>& nodes) {
  auto [ctx, cancel] = base::core::WithCancel(parent);
  auto results = std::make_shared<base::core::Channel<HostResult>>();
  std::vector<base::concurrency::ParallelWorkUnit> units;
  for (const auto& [host, args] : nodes.entries) {
    // The unit may outlive this loop step, so it copies the host and its arguments and shares
    // ownership of the channel; only env is held by reference and must outlive the run.
    units.push_back([&env, host = host, args = args, results](const base::core::ContextPtr& ctx) {
      HostResult r;
      r.Hostname = host->Hostname();
      // Moves r into the channel, so it has to be the last thing a path through the unit does.
      // Each path calls it once.
      auto send = [&] { results->Send(ctx, std::move(r)); };
      auto conn = env.ConnectionManager->Connection(host);
      if (!conn.ok()) {
        r.GlobalErr = conn.error();
        return send();
      }
      auto fs = (*conn)->Fs();
      for (const auto& a : args) {
        // Without a config path there is nothing to resolve or check, and the node adds no entry
        // to the result.
        if (a.ConfigPath.empty()) continue;
        auto paths = resolvePaths(ctx, *fs, a);
        if (!paths.ok()) {
          r.GlobalErr = paths.error();
          return send();
        }
        NodeResult n;
        n.Port = a.Port;
        for (const auto& [path, rule] : *paths) {
          if (path.empty()) continue;
          auto user = GetDravikUser(ctx, **conn, host, env.Io.get());
          if (!user.ok()) {
            r.GlobalErr = user.error();
            return send();
          }
          if (auto err = ValidateExistingFileModes(ctx, (*conn)->Commander(), path, *user, rule.RequiredFileMode,
                                                   rule.MustExist, true)) {
            n.Errors.push_back(err);
          }
        }
        r.Nodes.push_back(std::move(n));
      }
      send();
    });
  }
  auto finished = base::concurrency::ParallelExecuteWithCancel(ctx, env.Parallelism, std::move(units),
                                                               base::concurrency::NewDoneChan());
  std::vector<HostResult> collected;
  base::core::Error host_err;
  auto take = [&](HostResult r) {
    if (r.GlobalErr) {
      // Only the first host failure is kept. Failures that arrive later, including those the
      // cancellation itself causes in other units, must not replace it.
      if (!host_err) {
        host_err = base::core::Wrapf(r.GlobalErr, "file permissions validation failed on host {}", r.Hostname);
        cancel();
      }
      return;
    }
    collected.push_back(std::move(r));
  };
  while (auto r = results->Receive(finished.Context())) take(std::move(*r));
  // The receive loop ends with the run's context, when results may still sit in the channel.
  // Waiting for the units first and then draining without blocking picks those up, so a late
  // host's problems or failure still count.
  finished.Wait();
  while (auto r = results->TryReceive()) take(std::move(*r));
  cancel();
  if (host_err) return host_err;
  return GenerateValidateFilesOutput(collected);
}

}  // namespace traskel::ops::setup_cluster
