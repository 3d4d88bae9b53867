#include "ops/packages/commands.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>

#include "base/concurrency/worker_pool.h"
#include "base/core/interrupt.h"
#include "base/fs/fs.h"
#include "base/fs/paths.h"
#include "base/io/manager.h"
#include "base/proc/batch.h"
#include "base/proc/host_queries.h"
#include "base/proc/run_output.h"
#include "base/proc/signals.h"
#include "db/dravikctl/client/client.h"
#include "fleet/pkg/deb_rpm.h"
#include "fleet/pkg/inspect.h"
#include "fleet/pkg/tar/package_db.h"
#include "fleet/system/dravikctl_config.h"
#include "host/connection/temp_nodes.h"
#include "model/env/env.h"
#include "model/host_selection/connectors.h"

namespace traskel::ops::packages {

namespace pkg = fleet::pkg;
using host::connection::ConnectionPtr;

namespace {

base::core::Result<ConnectionPtr> Connect(Env& env, const HostPtr& host) {
  return env.ConnectionManager->Connection(host);
}

// The host's connection for a package removal: a package program stopped
// half-way leaves the package half removed and its lock taken, so the
// terminal's Ctrl-C reaches the program alone, which lets a removal under
// way end or stops it through its context.
base::core::Result<ConnectionPtr> ConnectForRemoval(Env& env, const HostPtr& host) {
  auto conn = Connect(env, host);
  if (!conn.ok()) return conn;
  return host::connection::Through(*conn, base::proc::InSessionOfItsOwn);
}

std::string InstalledError(const HostPtr& host) {
  return fmt::format("could not find installed versions of quarneldb-server on host {}",
                     host->Hostname());
}

// Runs a command with byte-exact output and a trustworthy exit status.
base::proc::Output Run(const base::core::ContextPtr& ctx, const base::proc::Commander& comm, const std::string& program,
                       const std::vector<std::string>& args) {
  auto cmd = comm(ctx, program, args);
  cmd->SetBinaryOutput();
  return base::proc::RunAndGetOutput(*cmd);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The uploaded package's name on a host, before the run's tag.
constexpr const char* kUploadPrefix = "traskel-upload-";

// Lists the regular files of the host's temporary directory whose names
// begin with $1, a line each.
constexpr const char* kListUploads =
    "for f in \"${TMPDIR:-/tmp}\"/\"$1\"*; do [ -f \"$f\" ] && printf '%s\\n' \"$f\"; done; :";

// The uploads of this machine's runs on the host.
std::string StaleUploadPrefix() { return kUploadPrefix + host::connection::MachineTag(); }

// Removes those of the `listed` uploads (kListUploads's output) that runs of
// this machine left when they were killed: those whose process is gone.
void RemoveListedUploads(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host,
                         const base::proc::Commander& comm, const std::string& listed) {
  std::vector<std::string> stale = {"-f", "--"};
  for (size_t at = 0; at < listed.size();) {
    size_t end = listed.find('\n', at);
    if (end == std::string::npos) end = listed.size();
    std::string path = listed.substr(at, end - at);
    at = end + 1;
    if (host::connection::IsLeftOfGoneRun(base::fs::Base(path), kUploadPrefix)) stale.push_back(path);
  }
  if (stale.size() == 2) return;
  if (auto removed = Run(ctx, comm, "rm", stale); removed.err) {
    env.Io->Debugf("could not remove the uploads of earlier runs on host {}: {}", host->Hostname(),
                   removed.err.Message());
  }
}

// Removes the uploads on the host that runs of this machine left when they
// were killed.
void RemoveStaleUploads(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host,
                        const base::proc::Commander& comm) {
  auto listed = Run(ctx, comm, "sh", {"-c", kListUploads, "sh", StaleUploadPrefix()});
  if (listed.err) return;
  RemoveListedUploads(ctx, env, host, comm, listed.out);
}

// What an install asks of a remote host before the copy, in one command: the
// invoking user (as base::proc::Whoami finds it), the uploads of this
// machine's runs, a new file for the copy (`mine` its name's beginning)
// made over to that user, and whether the host has scp. An answer left
// unset was not had (the step failed or did not run): the caller asks it on
// its own, for the step's own error.
struct BeforeCopy {
  std::optional<std::string> user;
  std::optional<std::string> listed;
  std::optional<std::string> copy;
  bool owned = false;
  bool scp = false;
  bool answered = false;  // the batch's output was read
};

BeforeCopy AskBeforeCopy(const base::core::ContextPtr& ctx, const base::proc::Commander& comm,
                         const std::string& mine) {
  const std::vector<base::proc::BatchStep> steps = {
      {"if [ \"${SUDO_USER+x}\" ]; then user=$SUDO_USER; elif [ \"${USER+x}\" ]; then user=$USER; "
       "else user=$(whoami); fi && printf '%s\\n' \"$user\""},
      {kListUploads, false},
      {"copy=$(mktemp --tmpdir \"$2\"XXXXXXXXXX) && printf '%s\\n' \"$copy\""},
      {"chown \"$user\" \"$copy\""},
      {"which scp", false},
  };
  BeforeCopy asked;
  auto answers = base::proc::RunBatch(ctx, comm, steps, {StaleUploadPrefix(), mine});
  if (!answers.ok()) return asked;
  asked.answered = true;
  const auto& a = *answers;
  if (a[0].ok() && !base::proc::TrimSpace(a[0].out).empty()) asked.user = base::proc::TrimSpace(a[0].out);
  if (a[1].ok()) asked.listed = a[1].out;
  if (a[2].ok() && !base::proc::TrimSpace(a[2].out).empty()) asked.copy = base::proc::TrimSpace(a[2].out);
  asked.owned = asked.copy && a[3].ok();
  asked.scp = a[4].ok();
  return asked;
}

// What an install asks of a remote host after its package went in, in one
// command: the copy removed, whether the group dravik exists and the user
// added to it. Unset: not had.
struct AfterInstall {
  bool removed = false;
  std::optional<bool> group;
  bool added = false;
};

AfterInstall AskAfterInstall(const base::core::ContextPtr& ctx, const base::proc::Commander& comm,
                             const std::string& copy, const std::string& user) {
  const std::vector<base::proc::BatchStep> steps = {
      {"rm -f -- \"$1\"", false},
      {"getent group dravik"},
      {"usermod -a -G dravik \"$2\""},
  };
  AfterInstall asked;
  auto answers = base::proc::RunBatch(ctx, comm, steps, {copy, user});
  if (!answers.ok()) return asked;
  const auto& a = *answers;
  asked.removed = a[0].ok();
  if (a[1].ran) asked.group = a[1].code == 0;
  asked.added = a[2].ok();
  return asked;
}

// Removes the run's uploads on the host, which go by their tag `mine`, on a
// context of their own. Cut short, a command on the host (the questions
// before the copy, mktemp, the copy's writer) may make or write the file
// after this run stopped waiting for it (and the signal that ends the run
// may end the ssh child before the context, even before the run has noted
// the signal): then the removal is made again once such a command has ended
// with its session. The second removal comes once no process of the host
// names this run's uploads on its command line or holds one open (a bounded
// while; only processes the runner may see count), and at least a second
// after the first. The tag goes to the host as a pattern ("." as "[.]"),
// which matches the names but not the removal's own command lines. It goes
// on a context of its own: the one of a removal begun before the run's
// interrupt ended with that interrupt.
void RemoveRunUploads(Env& env, const HostPtr& host, const base::proc::Commander& comm, const std::string& mine) {
  base::proc::UndoContext careful;
  const std::string pattern = mine.substr(0, mine.size() - 1) + "[.]";
  const std::string once = "rm -f -- \"${TMPDIR:-/tmp}\"/$1*";
  const std::string wait_writers =
      "sleep 1; i=0; while [ $i -lt 60 ] && { grep -qa -- \"$1\" /proc/[0-9]*/cmdline 2>/dev/null || "
      "ls -l /proc/[0-9]*/fd/ 2>/dev/null | grep -q -- \"/$1\"; }; do sleep 0.5; i=$((i+1)); done";
  auto removed = Run(careful.Begin(std::chrono::seconds(60)), comm, "sh",
                     {"-c", once + "; " + wait_writers + "; " + once, "sh", pattern});
  if (removed.err) {
    env.Io->Debugf("could not remove the uploads of this run on host {}: {}", host->Hostname(), removed.err.Message());
  }
}

// The file on the host that the package is copied into: the one the
// questions before the copy made, or one mktemp makes now. Stale uploads go
// first, to leave their room to the copy. A failure leaves the host as it
// was.
base::core::Result<std::string> MakeUploadCopy(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host,
                                               const base::proc::Commander& comm, const std::string& mine,
                                               const BeforeCopy& asked) {
  // Before the copy, which may need their room.
  if (asked.listed) {
    RemoveListedUploads(ctx, env, host, comm, *asked.listed);
  } else {
    RemoveStaleUploads(ctx, env, host, comm);
  }
  if (asked.copy) return *asked.copy;
  // A batch that failed as a whole may have made its file all the same.
  if (!asked.answered) Run(ctx, comm, "sh", {"-c", "rm -f -- \"${TMPDIR:-/tmp}\"/\"$1\"*", "sh", mine});
  auto made = Run(ctx, comm, "mktemp", {"--tmpdir", mine + "XXXXXXXXXX"});
  if (made.err) {
    // Whether or not the host made the file, it goes.
    RemoveRunUploads(env, host, comm, mine);
    return pkg::Unchanged(made.err);
  }
  return base::proc::TrimSpace(made.out);
}

// A preinstalled package's dravikctl becomes the host's, in the saved state
// too.
base::core::Error KeepPreinstalledDravikctl(Env& env, const HostPtr& host, const std::string& path) {
  std::string dravikctl = base::fs::ResolvePath(path, "dravikctl");
  host->SetDravikctlPath(dravikctl);
  if (!env.State) return {};
  auto id = host->ID();
  return env.State->Transaction([&](const std::vector<HostPtr>& hosts) -> base::core::Result<std::vector<HostPtr>> {
    for (const auto& h : hosts) {
      if (h->ID() == id) h->SetDravikctlPath(dravikctl);
    }
    return hosts;
  });
}

// `user` joins the dravik group where there is one (`after`: what the
// command after the install already answered). A failure is said, and the
// install stands.
void JoinDravikGroup(const base::core::ContextPtr& ctx, Env& env, const base::proc::Commander& comm,
                     const std::string& user, const AfterInstall& after) {
  const bool group = after.group ? *after.group : !Run(ctx, comm, "getent", {"group", "dravik"}).err;
  if (!group) return;
  auto added = Run(ctx, comm, "usermod", {"-a", "-G", "dravik", user});
  if (added.err) {
    env.Io
        ->Fail(fmt::format("Failed to add {} to the dravik group. See {} for more details.", user, kDravikGroupDocsURL))
        .Ignore();
    env.Io->Debugf("{}", added.err.Message());
  }
}

// Whether `text` occurs in `name` as a whole version: no digit or "." right
// before it and no digit right after it.
bool HoldsVersion(std::string_view name, std::string_view text) {
  if (text.empty()) return false;
  for (size_t at = name.find(text); at != std::string_view::npos; at = name.find(text, at + 1)) {
    bool before_ok = at == 0 || (!IsDigit(name[at - 1]) && name[at - 1] != '.');
    size_t end = at + text.size();
    bool after_ok = end == name.size() || !IsDigit(name[end]);
    if (before_ok && after_ok) return true;
  }
  return false;
}

base::core::Result<int> getFreePort(const std::string& address, int first, int last) {
  for (int port = first; port < last; ++port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(address.empty() ? nullptr : address.c_str(), service.c_str(), &hints,
                    &found) != 0) {
      continue;
    }
    bool free = false;
    for (addrinfo* ai = found; ai && !free; ai = ai->ai_next) {
      int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
      if (fd < 0) continue;
      free = bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, 1) == 0;
      close(fd);
    }
    freeaddrinfo(found);
    if (free) return port;
  }
  return base::core::MakeError("no port found");
}

}  // namespace

base::core::Result<Type> detect(const base::core::ContextPtr& ctx, const HostPtr& host,
                                const base::proc::Commander& comm) {
  if (!host->TarInstallDir().empty()) return pkg::Tar;
  auto type = pkg::Detect(ctx, comm);
  if (!type.ok()) {
    return base::core::Wrapf(type.error(), "unknown package type for host {}", host->Hostname());
  }
  return type;
}

base::core::Result<Type> Commands::DetectPackageManagerOnHosts(const base::core::ContextPtr& ctx, Env& env,
                                                               const std::vector<HostPtr>& hosts) {
  if (hosts.empty()) return base::core::MakeError("unable to determine package type: no hosts");
  std::optional<Type> found;
  for (const auto& host : hosts) {
    auto conn = Connect(env, host);
    if (!conn.ok()) return conn.error();
    auto type = detect(ctx, host, (*conn)->Commander());
    if (!type.ok()) return type.error();
    if (found && !found->EQ(*type)) {
      return base::core::Errorf("multiple package types found: {} = {}, {} = {}", hosts.front()->Hostname(),
                                found->String(), host->Hostname(), type->String());
    }
    found = *type;
  }
  return *found;
}

base::core::Result<Type> Commands::DetectPackageManager(const base::core::ContextPtr& ctx, Env& env,
                                                        const std::vector<HostPtr>& hosts) {
  auto type = DetectPackageManagerOnHosts(ctx, env, hosts);
  if (type.ok() || !type.error().Is(pkg::ErrMultiplePackageManagers)) return type;
  if (env.Io->IsInteractive()) return pkg::PromptPackageSelection(*env.Io);
  return pkg::ErrMultiplePackagesHelp;
}

package_utils::CollectedPackages Commands::GetInstalledPackages(const base::core::ContextPtr& ctx, Env& env,
                                                                const std::vector<HostPtr>& hosts, Type type) {
  return package_utils::ListInstalledPackages(ctx, env, hosts, type);
}

base::core::Result<std::string> resolvePackageByVersion(const std::vector<PackageInfo>& packages,
                                                        const std::string& version) {
  std::vector<std::string> names;
  for (const auto& p : packages) {
    if (p.Version == version) names.push_back(p.Name);
  }
  if (names.empty()) {
    for (const auto& p : packages) {
      // A tar package is named by its directory's path.
      if (HoldsVersion(base::fs::Base(p.Name), version)) names.push_back(p.Name);
    }
  }
  if (names.size() == 1) return names.front();
  if (names.size() > 1) return base::core::Errorf("multiple packages match version {}", version);
  return base::core::Errorf("could not find version {}", version);
}

bool IsInstalledBy(const base::core::ContextPtr& ctx, Type type, const HostPtr& host, const ConnectionPtr& conn,
                   base::io::API* io, const std::string& name) {
  auto packages = type.Manager(host, conn, io)->InstalledPackages(ctx);
  if (!packages.ok()) return false;
  for (const auto& p : *packages) {
    // What a tar uninstall that did not end left may have no files left.
    if (p.Name == name && !(p.RemovalUnfinished && type.EQ(pkg::Tar))) return true;
  }
  return false;
}

base::core::Result<std::pair<std::string, std::string>> NormalizeServerName(const std::string& path, bool tar_form) {
  auto found = pkg::TarVersion(base::fs::Clean(path));
  if (!found.ok()) {
    return base::core::Wrapf(found.error(), "preinstalled path format: {}",
                             "must be of the form 'quarneldb-server-<version>*' or "
                             "'dravik-server-<version>*'");
  }
  if (tar_form) return found;
  std::string name = found->first;
  size_t first = name.find('-');
  if (first != std::string::npos) {
    size_t second = name.find('-', first + 1);
    if (second != std::string::npos) name.erase(second, 1);
  }
  return std::make_pair(name, found->second);
}

base::core::Result<Metadata> Commands::InspectPackageFile(Env& env, const std::string& path) {
  return pkg::Inspect(*env.Fs, path);
}

base::core::Result<Metadata> Commands::InspectPreinstalledPath(const base::core::ContextPtr& ctx, Env& env,
                                                               const std::vector<HostPtr>& hosts,
                                                               const std::string& path) {
  auto tar_name = NormalizeServerName(path, true);
  if (!tar_name.ok()) return tar_name.error();
  std::optional<Type> type;
  for (const auto& host : hosts) {
    auto conn = Connect(env, host);
    if (!conn.ok()) return conn.error();
    auto out = Run(ctx, (*conn)->Commander(), "stat", {"-c", "%F", path});
    if (out.err) {
      return base::core::Wrap(out.err, "The path to the preinstalled package file is not correct");
    }
    if (out.out.empty() || out.out.find("directory") == std::string::npos) {
      return base::core::MakeError(
          "The path to the preinstalled package file is not correct. The provided path should be "
          "a path to the directory");
    }
    auto package_name = NormalizeServerName(path, false);
    if (!package_name.ok()) return package_name.error();
    if (IsInstalledBy(ctx, pkg::RPM, host, *conn, env.Io.get(), package_name->first)) {
      type = pkg::RPM;
    } else if (IsInstalledBy(ctx, pkg::Dpkg, host, *conn, env.Io.get(), package_name->first)) {
      type = pkg::Dpkg;
    }
    if (type) break;
  }
  return Metadata{tar_name->first, tar_name->second, type.value_or(pkg::Tar)};
}

base::core::Error Commands::Install(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host, Type type,
                                    const std::string& path, bool is_preinstalled, bool set_active) {
  // Each failure before the package program ran leaves the host as it was.
  auto conn = Connect(env, host);
  if (!conn.ok()) return pkg::Unchanged(conn.error());
  base::proc::Commander comm = (*conn)->Commander();
  const std::string mine = kUploadPrefix + host::connection::RunTag() + ".";
  // A remote host answers what the copy needs in one command; what it did
  // not answer is asked as its own command, as on this machine.
  const bool uploads = !host->IsLocal() && !is_preinstalled;
  std::string package_path = path;
  std::string copy;
  base::proc::UndoContext cleanup;
  auto remove_uploads = [&] { RemoveRunUploads(env, host, comm, mine); };
  BeforeCopy asked;
  if (uploads) asked = AskBeforeCopy(ctx, comm, mine);
  base::core::Result<std::string> user =
      asked.user ? base::core::Result<std::string>(*asked.user) : base::proc::Whoami(ctx, comm);
  if (!user.ok()) {
    // The questions before the copy may have made this run's file all the
    // same.
    if (uploads) remove_uploads();
    // Unchanged: the install's failure line names the host.
    return pkg::Unchanged(user.error());
  }

  auto cut_short = [&] { return ctx->Done() || base::core::InterruptNoted(); };
  if (uploads) {
    base::core::Result<std::string> made = MakeUploadCopy(ctx, env, host, comm, mine, asked);
    if (!made.ok()) return made.error();
    copy = *made;
    package_path = copy;
  }
  // The copy goes again however the install ends, after an interrupt too.
  // A copy whose writing failed, a run cut short and a removal that failed
  // (its ssh child may have ended with the signal that ends the run) take
  // the careful way.
  auto remove_copy = [&](bool careful) {
    if (copy.empty()) return;
    if (!careful && !cut_short()) {
      auto removed = Run(cleanup.Begin(std::chrono::seconds(60)), comm, "rm", {"-f", "--", copy});
      if (!removed.err) return;
      env.Io->Debugf("could not remove {} on host {}: {}", copy, host->Hostname(), removed.err.Message());
    }
    remove_uploads();
  };
  if (!copy.empty()) {
    base::core::Error err;
    if (!asked.owned) err = Run(ctx, comm, "chown", {*user, copy}).err;
    if (!err) {
      auto* remote = dynamic_cast<const host::connection::RemoteConnection*>(conn->get());
      if (asked.scp && remote) remote->KnowScpFound();
      err = (*conn)->Fs()->SendFile(ctx, path, copy);
    }
    if (err) {
      remove_copy(true);
      return pkg::Unchanged(err);
    }
  }
  base::core::Error installed =
      type.Manager(host, *conn, env.Io.get())->Install(ctx, package_path, is_preinstalled, set_active);
  // The host's dravikctl may be another one now, even after a failure.
  db::dravikctl::client::ForgetVersions(host->Hostname());
  bool deb_or_rpm = !type.EQ(pkg::Tar);
  // The copy's removal and the group's questions in one command too.
  AfterInstall after;
  if (!installed && !copy.empty() && deb_or_rpm && !cut_short()) after = AskAfterInstall(ctx, comm, copy, *user);
  if (!after.removed) remove_copy(false);
  if (installed) return installed;

  if (is_preinstalled && deb_or_rpm) {
    if (base::core::Error saved = KeepPreinstalledDravikctl(env, host, path)) return saved;
  }
  if (!is_preinstalled && deb_or_rpm && !after.added) JoinDravikGroup(ctx, env, comm, *user, after);
  return {};
}

base::core::Error Commands::UninstallOne(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host, Type type,
                                         const std::string& version) {
  auto conn = ConnectForRemoval(env, host);
  if (!conn.ok()) return conn.error();
  auto manager = type.Manager(host, *conn, env.Io.get());
  auto packages = manager->InstalledPackages(ctx);
  if (!packages.ok()) return base::core::Wrap(packages.error(), InstalledError(host));
  auto name = resolvePackageByVersion(*packages, version);
  if (!name.ok()) {
    return base::core::Wrapf(name.error(), "could not resolve quarneldb-server package on host {}", host->Hostname());
  }
  base::core::Error removed = manager->Uninstall(ctx, *name);
  db::dravikctl::client::ForgetVersions(host->Hostname());
  return removed;
}

base::core::Result<bool> Commands::RemoveUnfinishedInstall(const base::core::ContextPtr& ctx, Env& env,
                                                           const HostPtr& host, Type type, const std::string& version) {
  if (!type.EQ(pkg::Dpkg)) return false;
  auto conn = ConnectForRemoval(env, host);
  if (!conn.ok()) return conn.error();
  base::proc::Commander comm = (*conn)->Commander();
  // A dpkg still under way holds its lock (until it ends, or its session's
  // end ends it): the removal waits for it, a bounded while.
  constexpr int kTries = 40;
  for (int i = 0;; ++i) {
    auto listed = Run(ctx, comm, "dpkg-query",
                      {"--show", "--showformat", "${Package} ${Version} ${db:Status-Abbrev}\\n", "quarneldb-server*"});
    // dpkg-query ends 1 when no package matches.
    if (listed.err && base::proc::TrimSpace(listed.out).empty()) return false;
    std::string name;
    for (const auto& line : fleet::pkg::nonEmptyLines(listed.out)) {
      std::vector<std::string> fields;
      for (size_t at = 0; at < line.size();) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        if (end > at) fields.push_back(line.substr(at, end - at));
        at = end + 1;
      }
      if (fields.size() < 3 || fields[2].size() < 2) continue;
      if (fields[1] != version && !HoldsVersion(fields[0], version)) continue;
      // Neither gone ('n') nor only its configuration files left ('c'): cut
      // short, or installed in full by the dpkg this removal waited for.
      const char state = fields[2][1];
      if (state != 'n' && state != 'c') name = fields[0];
    }
    if (name.empty()) return false;
    // A package dpkg stopped unpacking is marked for reinstallation, which
    // a plain removal refuses: this one goes all the same (the run that
    // wrote it down was installing it).
    base::core::Error removed = Run(ctx, comm, "dpkg", {"--remove", "--force-remove-reinstreq", name}).err;
    db::dravikctl::client::ForgetVersions(host->Hostname());
    if (!removed) return true;
    // Most likely dpkg's lock (its text stays on the host): tried again.
    if (i + 1 >= kTries) return removed;
    if (auto err = base::core::Sleep(ctx, std::chrono::milliseconds(500))) return err;
  }
}

base::core::Error Commands::UninstallAll(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host, Type type) {
  auto conn = ConnectForRemoval(env, host);
  if (!conn.ok()) return conn.error();
  auto manager = type.Manager(host, *conn, env.Io.get());
  auto packages = manager->InstalledPackages(ctx);
  if (!packages.ok()) return base::core::Wrap(packages.error(), InstalledError(host));
  for (const auto& p : *packages) {
    base::core::Error err = manager->Uninstall(ctx, p.Name);
    db::dravikctl::client::ForgetVersions(host->Hostname());
    if (err) return err;
  }
  return {};
}

base::core::Error Commands::CheckUninstallAll(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host,
                                              Type type, bool ignore_nodes) {
  auto conn = Connect(env, host);
  if (!conn.ok()) return base::core::Wrapf(conn.error(), "could not connect to host {}", host->Hostname());
  auto config = fleet::system::DravikctlConfig(ctx, **conn, host, env.Io.get(), false);
  if (!config.ok()) {
    if (config.error().Is(fleet::pkg::tar::ErrNoCurrentPackage)) return {};
    return base::core::Wrapf(config.error(), "could not resolve dravikctl paths on host {}", host->Hostname());
  }
  auto packages = type.Manager(host, *conn, env.Io.get())->InstalledPackages(ctx);
  if (!packages.ok()) return base::core::Wrap(packages.error(), InstalledError(host));
  // What a removal that did not end left passed this check when that
  // removal began; its dravikctl may be gone with its files.
  if (std::all_of(packages->begin(), packages->end(), [](const auto& p) { return p.RemovalUnfinished; })) return {};
  auto client = db::dravikctl::client::New(**conn, *config);
  auto nodes = client.ListNodes(ctx);
  if (!nodes.ok()) return nodes.error();
  if (ignore_nodes || nodes->empty()) return {};
  std::vector<std::string> ids;
  for (const auto& n : *nodes) ids.push_back(n.DravikID);
  return base::core::Errorf("nodes still exist on host {}: {}", host->Hostname(), fmt::join(ids, ","));
}

base::core::Error Commands::CheckUninstallOne(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host,
                                              Type type, const std::string& version) {
  auto conn = Connect(env, host);
  if (!conn.ok()) return conn.error();
  base::proc::Commander comm = (*conn)->Commander();
  auto config = fleet::system::DravikctlConfig(ctx, **conn, host, env.Io.get(), false);
  auto manager = type.Manager(host, *conn, env.Io.get());
  auto packages = manager->InstalledPackages(ctx);
  if (!packages.ok()) {
    if (!config.ok()) return base::core::Wrap(config.error(), "could not resolve dravikctl paths");
    return base::core::Wrap(packages.error(), InstalledError(host));
  }
  auto name = resolvePackageByVersion(*packages, version);
  // Checked when that removal began; the host may have no active dravikctl
  // left since (a tar host whose only version it was).
  for (const auto& p : *packages) {
    if (name.ok() && p.Name == *name && p.RemovalUnfinished) return {};
  }
  // A tar host without a current version may be one whose last version
  // went (an uninstall that ended, or one killed after its last write): the
  // version asked for is not there, which is said as on any other host.
  if (!config.ok() && !name.ok() && config.error().Is(fleet::pkg::tar::ErrNoCurrentPackage)) {
    return base::core::WrapWithMessage(
        name.error(), fmt::format("could not resolve quarneldb-server package on host {}: {}{}", host->Hostname(),
                                  name.error().Message(),
                                  packages->empty() ? " (no version of quarneldb-server is installed there)" : ""));
  }
  if (!config.ok()) return base::core::Wrap(config.error(), "could not resolve dravikctl paths");
  if (!name.ok()) {
    return base::core::Wrapf(name.error(), "could not resolve quarneldb-server package on host {}", host->Hostname());
  }
  auto client = db::dravikctl::client::New(**conn, *config);
  if (packages->size() == 1) {
    auto nodes = client.ListNodes(ctx);
    if (!nodes.ok()) return nodes.error();
    if (!nodes->empty()) {
      return base::core::Errorf(
          "cannot uninstall quarneldb-server version {} on host {} because it is the last "
          "version installed and nodes still exist\nTo delete the nodes before uninstalling, use "
          "the plenk-admin delete-node command",
          version, host->Hostname());
    }
    return {};
  }
  db::dravikctl::client::ListNodesArgs running;
  running.ProcessState = db::dravik::ProcessState::Running;
  auto nodes = client.ListNodes(ctx, &running);
  if (!nodes.ok()) return nodes.error();
  std::vector<std::string> using_it;
  for (const auto& n : *nodes) {
    auto described = client.DescribeNode(ctx, {n.DravikID, {}});
    if (!described.ok()) return described.error();
    auto target = base::proc::Readlink(ctx, comm, described->Dravikd);
    if (!target.ok()) return target.error();
    auto owner = manager->Owner(ctx, *target);
    if (!owner.ok()) return owner.error();
    if (*owner == *name) using_it.push_back(n.DravikID);
  }
  if (!using_it.empty()) {
    return base::core::Errorf(
        "cannot uninstall quarneldb-server version {}: the following nodes are still using it: "
        "{}\nTo delete the nodes before uninstalling, use the plenk-admin delete-node command",
        version, fmt::join(using_it, ", "));
  }
  return {};
}

base::core::Result<std::map<HostPtr, std::string>> Commands::GetDefaultInstallDir(const base::core::ContextPtr& ctx,
                                                                                  Env& env,
                                                                                  const std::vector<HostPtr>& hosts) {
  std::map<HostPtr, std::string> dirs;
  std::mutex mu;
  // The first failure cancels the hosts under way and is the result; what
  // they report once cut short only echoes it.
  base::core::Error err = base::concurrency::ParallelCancelOnFirstError(
      ctx, env.Parallelism, hosts.size(), [&](const base::core::ContextPtr& c, size_t i) -> base::core::Error {
        const HostPtr& host = hosts[i];
        auto client = model::host_selection::ConnectPrivilegeClient(c, env, host, host::privilege::UserDravik);
        if (!client.ok()) return client.error();
        auto e = (*client)->Env(c);
        if (!e.ok()) return e.error();
        if (e->DefaultInstallDir.empty()) {
          return base::core::Errorf("unable to get defaultInstallDir for host {}", host->Hostname());
        }
        std::lock_guard lock(mu);
        dirs[host] = e->DefaultInstallDir;
        return {};
      });
  if (err) return err;
  return dirs;
}

base::core::Result<std::vector<int>> Commands::GetFreePorts(const std::string& address, int first, int last,
                                                            int count) {
  std::vector<int> ports;
  int from = first;
  for (int i = 0; i < count; ++i) {
    auto port = getFreePort(address, from, last);
    if (!port.ok()) return base::core::Errorf("no {} ports found", count);
    ports.push_back(*port);
    from = *port + 1;
  }
  return ports;
}

}  // namespace traskel::ops::packages
