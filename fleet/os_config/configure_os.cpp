/*
 * Prepares a host's operating system: sysctl settings, transparent huge pages, a systemd service
 * and the user limits. ConfigureOs drives it all: it passes the plan to CommitChanges, obtains
 * root privilege and a connection, then runs the steps in a fixed order over that connection. From
 * there on a failing step ends in a warning through Finding and the next one still runs, whereas
 * an ended context stops the sequence. Whether systemctl is found decides both the sysctl file and
 * the service step. SetupContent, GetOsVersion and GetUlimitFilePath serve the limits step.
 */
#include "fleet/os_config/configure_os.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/io/action_with_plan.h"
#include "base/io/api.h"
#include "base/proc/host_queries.h"
#include "base/proc/look_path.h"
#include "base/proc/run_output.h"
#include "base/resources_packer/resources_packer.h"
#include "base/text/outline/outline.h"
#include "fleet/os_config/config_data.h"
#include "host/connection/privileged.h"

namespace traskel::fleet::os_config {
namespace {

using host::connection::Connection;
using host::connection::PrivilegedWriteFile;

constexpr const char* kPlanTitle = "Traskel is about to perform the following actions:";
constexpr const char* kRootReason = "to perform the initial host configuration";
constexpr const char* kServiceText = "configure_os/config_os_service.txt";
constexpr const char* kScriptText = "configure_os/config_os_script.txt";
// The packed name ends in a blank.
constexpr const char* kUlimitText = "configure_os/ulimit_settings.txt ";

// Takes the paths from the constants that the steps use, so a changed path shows up in the plan
// too. The lines become one string, which the outline gets as a single element.
std::string PlanText() {
  const std::vector<std::string> lines = {
      "Update specific system files on you host for the initial cluster configuration.",
      "",
      "Files to be added:",
      "",
      fmt::format(" - {}", kSysctlDropInPath),
      "Files to be updated:",
      "",
      fmt::format(" - {}", kThpDefragPath),
      fmt::format(" - {}", kThpEnabledPath),
      fmt::format(" - {}", kLimitsConfPath),
      "Add a new systemd service, if available:",
      "",
      fmt::format(" - {} - .service file", kServicePath),
      fmt::format(" - {} - service logic file", kServiceScriptPath),
      "",
      "To skip this step, re-run this command with the --skip-auto-config flag.",
      "",
      "The host may require a reboot for these changes to take effect. To restart your cluster "
      "after a reboot, run 'plenk-admin restart-node --all'.",
  };
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

base::core::Error RunOn(const base::core::ContextPtr& ctx, const Connection& conn, const std::string& program,
                        const std::vector<std::string>& args) {
  base::proc::CmdPtr cmd = conn.Commander()(ctx, program, args);
  return base::proc::RunAndGetOutput(*cmd).err;
}

// A test that fails counts as a missing file. Where that difference matters, as in
// ChooseSysctlFile and DisableConfig, the code asks fs.Exists directly.
bool Exists(const base::core::ContextPtr& ctx, host::connection::Fs& fs, const std::string& path) {
  base::core::Result<bool> exists = fs.Exists(ctx, path);
  return exists.ok() && *exists;
}

// A step's finding, shown only while the command goes on: once `ctx` has
// ended (an interrupt), what failed failed because of it and says nothing
// about the host.
void Finding(const base::core::ContextPtr& ctx, base::io::API& io, const std::string& text) {
  if (!ctx->Done()) io.Warn(text).Ignore();
}

// The sysctl file to merge into: the drop-in file when the host runs systemd
// and the file is there or can be made, else /etc/sysctl.conf.
std::string ChooseSysctlFile(const base::core::ContextPtr& ctx, base::io::API& io, const Connection& conn,
                             host::connection::Fs& fs, bool has_systemctl) {
  if (!has_systemctl) {
    Finding(ctx, io, fmt::format("Host does not use systemd. Traskel will attempt to update the {} file",
                        kSysctlConfPath));
    return kSysctlConfPath;
  }
  base::core::Result<bool> exists = fs.Exists(ctx, kSysctlDropInPath);
  if (exists.ok() && *exists) return kSysctlDropInPath;
  // Only a file known to be missing is created: writing the empty file over
  // one whose test failed would lose its settings.
  if (exists.ok() && host::connection::PrivilegedWriteFile(ctx, "", conn, kSysctlDropInPath, 0644).ok()) {
    return kSysctlDropInPath;
  }
  Finding(ctx, io, fmt::format("Failed to create {}. Traskel will attempt to update the {} file",
                      kSysctlDropInPath, kSysctlConfPath));
  return kSysctlConfPath;
}

void UpdateSysctl(const base::core::ContextPtr& ctx, base::io::API& io, const Connection& conn,
                  host::connection::Fs& fs, const std::string& path) {
  base::core::Result<std::string> content = fs.ReadFile(ctx, path);
  // Stops before the write: merging into nothing would replace the host's own settings with the
  // defaults.
  if (!content.ok()) {
    Finding(ctx, io, fmt::format("Failed to read the {} file. Error: {}. Please use the following "
                        "instructions in the documentation to manually update this file: {}",
                        path, content.error().Message(), kDocsURL));
    return;
  }
  if (base::core::Error err =
          host::connection::PrivilegedWriteFile(ctx, GetConfigureSysctlData(*content), conn, path, 0644)) {
    Finding(ctx, io, fmt::format("Failed to write to the {} file. Error: {}. Please use the following "
                        "instructions in the documentation to manually update this file: {}",
                        path, err.Message(), kDocsURL));
  }
}

// "never" into a kernel file that exists; a missing one is no error.
base::core::Error DisableConfig(const base::core::ContextPtr& ctx, const Connection& conn, host::connection::Fs& fs,
                                const std::string& path) {
  base::core::Result<bool> exists = fs.Exists(ctx, path);
  if (!exists.ok()) return exists.error();
  if (!*exists) return {};
  // The redirection needs a shell. The path goes into the command text unquoted, so it must hold
  // no blanks or shell characters; ConfigureTransparentHugepages passes constants.
  return RunOn(ctx, conn, "sh", {"-c", "echo \"never\" > " + path});
}

base::core::Error ConfigureTransparentHugepages(const base::core::ContextPtr& ctx, const Connection& conn,
                                                host::connection::Fs& fs) {
  for (const char* path : {kThpDefragPath, kThpEnabledPath}) {
    if (base::core::Error err = DisableConfig(ctx, conn, fs, path)) return err;
  }
  return {};
}

// A packed text written, without its empty lines, in one privileged write
// with its final mode when the file is missing (or its test fails); an
// existing file stays as it is.
base::core::Error InstallWhenMissing(const base::core::ContextPtr& ctx, const Connection& conn,
                                     host::connection::Fs& fs, const char* path, const char* packed,
                                     host::connection::Mode perm, base::core::Error& write_error) {
  if (Exists(ctx, fs, path)) return {};
  base::core::Result<std::string> text = base::resources_packer::ReadFile(packed, base::resources_packer::Resources());
  // Errors have two ways out: an unreadable packed text is returned, a failed write lands in
  // `write_error`. This lets the caller tell them apart, and `write_error` keeps its old value
  // when no write is tried.
  if (!text.ok()) return text.error();
  write_error = host::connection::PrivilegedWriteFile(ctx, CreateConfigData(*text, ""), conn, path, perm);
  return {};
}

base::core::Error SetupConfigOsService(const base::core::ContextPtr& ctx, const Connection& conn,
                                       host::connection::Fs& fs, bool has_systemctl) {
  if (!has_systemctl) {
    return base::core::MakeError("Host does not use systemd so the quarnelConfigOS service can not be added to it");
  }
  base::core::Error write_error;
  if (base::core::Error err = InstallWhenMissing(ctx, conn, fs, kServicePath, kServiceText, 0644, write_error)) {
    return err;
  }
  // Has to be checked before the second install, which could overwrite it. The service file comes
  // first, then the script, and a failure in either means systemctl is not called.
  if (write_error) return base::core::Wrap(write_error, "218");
  if (base::core::Error err = InstallWhenMissing(ctx, conn, fs, kServiceScriptPath, kScriptText, 0755, write_error)) {
    return err;
  }
  if (write_error) return base::core::WrapWithMessage(write_error, "233");
  // Order matters to systemd: a masked unit can be neither enabled nor started. enable makes it
  // come up at boot, start runs it now, and the first failing verb ends the sequence.
  for (const char* verb : {"unmask", "enable", "start"}) {
    if (base::core::Error err = RunOn(ctx, conn, "systemctl", {verb, kServiceName})) return err;
  }
  return {};
}

std::string ServiceWarning(const base::core::Error& err) {
  return fmt::format(
      "Failed to set up quarnelOsService on you host. Error: {}\n"
      "\n"
      "Run the following on the command line to manually add these settings to the host at "
      "runtime.\n"
      "echo never > /sys/kernel/mm/transparent_hugepage/enabled\n"
      "echo never > /sys/kernel/mm/transparent_hugepage/defrag\n"
      "echo 0 > /sys/kernel/mm/ksm/merge_across_nodes\n"
      "\n"
      "To make these settings permanent, add these lines to the hosts's '/etc/rc.local' file.\n",
      err.Message());
}

void SetupUlimit(const base::core::ContextPtr& ctx, base::io::API& io, const Connection& conn) {
  std::string path = GetUlimitFilePath(ctx, conn);
  base::core::Result<std::string> text =
      base::resources_packer::ReadFile(kUlimitText, base::resources_packer::Resources());
  base::core::Error err = text.ok() ? SetupContent(ctx, conn, path, *text, 0644) : text.error();
  if (err) {
    Finding(ctx, io, fmt::format("Unable to set the ulimit for the 'dravik' user. Please do so manually by "
                        "following the instructions in the documentation. {}",
                        kDocsURL));
  }
}

// The first group of `pattern` in `text`, or "".
std::string FirstGroup(const re2::RE2& pattern, std::string_view text) {
  // No match and an empty group look the same to the caller. The pattern may match anywhere in the
  // text, so any anchoring has to be part of it.
  std::string group;
  if (!re2::RE2::PartialMatch(text, pattern, &group)) return "";
  return group;
}

std::string Upper(std::string text) {
  // The detour through unsigned char matters: std::toupper is undefined for most negative values,
  // which a plain char can have for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

base::core::Error SetupContent(const base::core::ContextPtr& ctx, const Connection& conn, const std::string& path,
                               std::string_view text, host::connection::Mode perm) {
  // The file is written back whole, so a failed read must end here or its content would be lost.
  // Running again adds nothing new, since CreateConfigData skips lines that are already there.
  base::core::Result<std::string> existing = host::connection::PrivilegedReadFile(ctx, conn, path);
  if (!existing.ok()) return existing.error();
  return host::connection::PrivilegedWriteFile(ctx, CreateConfigData(text, *existing), conn, path, perm);
}

base::core::Result<OsVersion> GetOsVersion(const base::core::ContextPtr& ctx, const Connection& conn) {
  // An ID= on the file's first line has no line break before it and does not
  // count.
  static const re2::RE2 kId(R"re(\nID="?(.*?)"?\n)re");
  // The leading line break, here and in kId, ties the match to the start of a line; without it,
  // ID= would also match inside VERSION_ID=. The lazy group with the optional quote after it
  // leaves quotes out: ID_LIKE="rhel fedora" gives rhel fedora.
  static const re2::RE2 kIdLike(R"re(\nID_LIKE="?(.*?)"?\n)re");
  // Has no leading break, so it counts on the first line too. Only digits and dots up to the
  // line's end match: "7.9" is taken, a version with letters gives an empty string.
  static const re2::RE2 kVersionId(R"re(VERSION_ID="?([.0-9]+)"?\n)re");
  static const re2::RE2 kDistributor(R"re(\nDistributor ID:\s*"?(.*?)"?\n)re");
  static const re2::RE2 kRelease(R"re(Release:\s*"?([.0-9]+)"?)re");

  OsVersion os;
  base::core::Result<std::string> release = conn.Fs()->ReadFile(ctx, "/etc/os-release");
  // lsb_release is asked just when this file cannot be read or is empty. A file with neither ID=
  // nor ID_LIKE= still gives a result, with an empty name.
  if (release.ok() && !release->empty()) {
    std::string id = FirstGroup(kId, *release);
    std::string id_like = FirstGroup(kIdLike, *release);
    os.version = FirstGroup(kVersionId, *release);
    // The Debian family wins over the distribution itself: ID=ubuntu with ID_LIKE=debian becomes
    // debian, while ID="centos" with ID_LIKE="rhel fedora" stays centos.
    os.name = Upper(id_like).find("DEBIAN") != std::string::npos ? "debian" : id;
  } else {
    base::proc::CmdPtr cmd = conn.Commander()(ctx, "lsb_release", {"-a"});
    cmd->SetBinaryOutput();
    base::proc::Output out = base::proc::RunAndGetOutput(*cmd);
    if (out.err) return out.err;
    // Only standard output is read, so the distributor may be on its first
    // line: it counts there too.
    std::string output = "\n" + out.out;
    os.name = FirstGroup(kDistributor, output);
    os.version = FirstGroup(kRelease, output);
  }
  // Both branches pass here, so callers can compare with names in capitals, as GetUlimitFilePath
  // does.
  os.name = Upper(os.name);
  return os;
}

// Falls back to the general limits file whenever something is in doubt: unknown system, no
// version, another distribution or release, or a missing nproc file.
std::string GetUlimitFilePath(const base::core::ContextPtr& ctx, const Connection& conn) {
  base::core::Result<OsVersion> os = GetOsVersion(ctx, conn);
  if (os.ok() && !os->version.empty()) {
    const std::string& name = os->name;
    bool red_hat_like = name.find("CENTOS") != std::string::npos ||
                        name.find("REDHAT") != std::string::npos ||
                        name.find("RHEL") != std::string::npos;
    // Looks at the first character alone: 7.9 picks the file for 7, while 8.4 gives null and
    // thereby the general file.
    const char* nproc = os->version[0] == '6' ? kNproc6Path
                        : os->version[0] == '7' ? kNproc7Path
                                                : nullptr;
    if (red_hat_like && nproc != nullptr && Exists(ctx, *conn.Fs(), nproc)) return nproc;
  }
  return kLimitsConfPath;
}

// An error comes back for the plan, the root privilege, the connection or an ended context. A step
// that fails later is only reported as a warning, so success does not mean that every setting was
// made.
base::core::Error ConfigureOs(const base::core::ContextPtr& ctx, base::io::API& io, HostAccess& host) {
  std::string plan = base::io::DryRunMessage(kPlanTitle, base::text::outline::Outline({PlanText()}));
  // No step has touched the host up to here, and an error ends the run before root privilege is
  // asked for.
  if (base::core::Error err = io.CommitChanges(plan)) return err;
  if (base::core::Error err = host.SetRootPrivilege(ctx, kRootReason)) {
    if (ctx->Done()) return ctx->Err();
    io.Warn("Failed to set root privilege to update configuration files").Ignore();
    return err;
  }
  base::core::Result<host::connection::ConnectionPtr> conn = host.Connection();
  if (!conn.ok() || *conn == nullptr) {
    io.Warn("Failed to connect to the host to update configuration files").Ignore();
    return conn.ok() ? base::core::MakeError("no connection available for the host") : conn.error();
  }
  const Connection& c = **conn;
  std::unique_ptr<host::connection::Fs> fs = c.Fs();

  // No step starts once `ctx` has ended; the one under way finishes.
  bool has_systemctl = base::proc::LookPath(ctx, c.Commander(), "systemctl").ok();
  // The lookup may have failed because of an interrupt, so this check comes before `has_systemctl`
  // is used.
  if (ctx->Done()) return ctx->Err();
  std::string sysctl_file = ChooseSysctlFile(ctx, io, c, *fs, has_systemctl);
  if (ctx->Done()) return ctx->Err();
  UpdateSysctl(ctx, io, c, *fs, sysctl_file);
  if (ctx->Done()) return ctx->Err();
  if (ConfigureTransparentHugepages(ctx, c, *fs)) {
    Finding(ctx, io,
            "Failed to disable transparent huge pages (THP). Please disable THP on this host "
            "manually");
  }
  if (ctx->Done()) return ctx->Err();
  if (base::core::Error err = SetupConfigOsService(ctx, c, *fs, has_systemctl)) {
    Finding(ctx, io, ServiceWarning(err));
  }
  if (ctx->Done()) return ctx->Err();
  SetupUlimit(ctx, io, c);
  // Reports an interrupt that came during the limits step.
  return ctx->Err();
}

}  // namespace traskel::fleet::os_config
