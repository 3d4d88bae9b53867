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

namespace traskel_config::system {
namespace {

using connection::Connection;
using connection::PrivilegedWriteFile;

constexpr const char* kPlanTitle = "Traskel is about to perform the following actions:";
constexpr const char* kRootReason = "to perform the initial host configuration";
constexpr const char* kServiceText = "configure_os/config_os_service.txt";
constexpr const char* kScriptText = "configure_os/config_os_script.txt";
// The packed name ends in a blank.
constexpr const char* kUlimitText = "configure_os/ulimit_settings.txt ";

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

util::Error RunOn(const util::ContextPtr& ctx, const Connection& conn, const std::string& program,
                  const std::vector<std::string>& args) {
  commander::CmdPtr cmd = conn.Commander()(ctx, program, args);
  return commander::RunAndGetOutput(*cmd).err;
}

bool Exists(const util::ContextPtr& ctx, connection::Fs& fs, const std::string& path) {
  util::Result<bool> exists = fs.Exists(ctx, path);
  return exists.ok() && *exists;
}

// A step's finding, shown only while the command goes on: once `ctx` has
// ended (an interrupt), what failed failed because of it and says nothing
// about the host.
void Finding(const util::ContextPtr& ctx, io::API& io, const std::string& text) {
  if (!ctx->Done()) io.Warn(text).Ignore();
}

// The sysctl file to merge into: the drop-in file when the host runs systemd
// and the file is there or can be made, else /etc/sysctl.conf.
std::string ChooseSysctlFile(const util::ContextPtr& ctx, io::API& io, const Connection& conn,
                             connection::Fs& fs, bool has_systemctl) {
  if (!has_systemctl) {
    Finding(ctx, io, fmt::format("Host does not use systemd. Traskel will attempt to update the {} file",
                        kSysctlConfPath));
    return kSysctlConfPath;
  }
  util::Result<bool> exists = fs.Exists(ctx, kSysctlDropInPath);
  if (exists.ok() && *exists) return kSysctlDropInPath;
  // Only a file known to be missing is created: writing the empty file over
  // one whose test failed would lose its settings.
  if (exists.ok() && PrivilegedWriteFile(ctx, "", conn, kSysctlDropInPath, 0644).ok()) {
    return kSysctlDropInPath;
  }
  Finding(ctx, io, fmt::format("Failed to create {}. Traskel will attempt to update the {} file",
                      kSysctlDropInPath, kSysctlConfPath));
  return kSysctlConfPath;
}

void UpdateSysctl(const util::ContextPtr& ctx, io::API& io, const Connection& conn,
                  connection::Fs& fs, const std::string& path) {
  util::Result<std::string> content = fs.ReadFile(ctx, path);
  if (!content.ok()) {
    Finding(ctx, io, fmt::format("Failed to read the {} file. Error: {}. Please use the following "
                        "instructions in the documentation to manually update this file: {}",
                        path, content.error().Message(), kDocsURL));
    return;
  }
  if (util::Error err =
          PrivilegedWriteFile(ctx, GetConfigureSysctlData(*content), conn, path, 0644)) {
    Finding(ctx, io, fmt::format("Failed to write to the {} file. Error: {}. Please use the following "
                        "instructions in the documentation to manually update this file: {}",
                        path, err.Message(), kDocsURL));
  }
}

// "never" into a kernel file that exists; a missing one is no error.
util::Error DisableConfig(const util::ContextPtr& ctx, const Connection& conn, connection::Fs& fs,
                          const std::string& path) {
  util::Result<bool> exists = fs.Exists(ctx, path);
  if (!exists.ok()) return exists.error();
  if (!*exists) return {};
  return RunOn(ctx, conn, "sh", {"-c", "echo \"never\" > " + path});
}

util::Error ConfigureTransparentHugepages(const util::ContextPtr& ctx, const Connection& conn,
                                          connection::Fs& fs) {
  for (const char* path : {kThpDefragPath, kThpEnabledPath}) {
    if (util::Error err = DisableConfig(ctx, conn, fs, path)) return err;
  }
  return {};
}

// A packed text written, without its empty lines, in one privileged write
// with its final mode when the file is missing (or its test fails); an
// existing file stays as it is.
util::Error InstallWhenMissing(const util::ContextPtr& ctx, const Connection& conn,
                               connection::Fs& fs, const char* path, const char* packed,
                               connection::Mode perm, util::Error& write_error) {
  if (Exists(ctx, fs, path)) return {};
  util::Result<std::string> text = resources_packer::ReadFile(packed, resources_packer::Resources());
  if (!text.ok()) return text.error();
  write_error = PrivilegedWriteFile(ctx, CreateConfigData(*text, ""), conn, path, perm);
  return {};
}

util::Error SetupConfigOsService(const util::ContextPtr& ctx, const Connection& conn,
                                 connection::Fs& fs, bool has_systemctl) {
  if (!has_systemctl) {
    return util::MakeError(
        "Host does not use systemd so the quarnelConfigOS service can not be added to it");
  }
  util::Error write_error;
  if (util::Error err =
          InstallWhenMissing(ctx, conn, fs, kServicePath, kServiceText, 0644, write_error)) {
    return err;
  }
  if (write_error) return util::Wrap(write_error, "218");
  if (util::Error err =
          InstallWhenMissing(ctx, conn, fs, kServiceScriptPath, kScriptText, 0755, write_error)) {
    return err;
  }
  if (write_error) return util::WrapWithMessage(write_error, "233");
  for (const char* verb : {"unmask", "enable", "start"}) {
    if (util::Error err = RunOn(ctx, conn, "systemctl", {verb, kServiceName})) return err;
  }
  return {};
}

std::string ServiceWarning(const util::Error& err) {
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

void SetupUlimit(const util::ContextPtr& ctx, io::API& io, const Connection& conn) {
  std::string path = GetUlimitFilePath(ctx, conn);
  util::Result<std::string> text = resources_packer::ReadFile(kUlimitText, resources_packer::Resources());
  util::Error err = text.ok() ? SetupContent(ctx, conn, path, *text, 0644) : text.error();
  if (err) {
    Finding(ctx, io, fmt::format("Unable to set the ulimit for the 'dravik' user. Please do so manually by "
                        "following the instructions in the documentation. {}",
                        kDocsURL));
  }
}

// The first group of `pattern` in `text`, or "".
std::string FirstGroup(const re2::RE2& pattern, std::string_view text) {
  std::string group;
  if (!re2::RE2::PartialMatch(text, pattern, &group)) return "";
  return group;
}

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

util::Error SetupContent(const util::ContextPtr& ctx, const Connection& conn,
                         const std::string& path, std::string_view text, connection::Mode perm) {
  util::Result<std::string> existing = connection::PrivilegedReadFile(ctx, conn, path);
  if (!existing.ok()) return existing.error();
  return PrivilegedWriteFile(ctx, CreateConfigData(text, *existing), conn, path, perm);
}

util::Result<OsVersion> GetOsVersion(const util::ContextPtr& ctx, const Connection& conn) {
  // An ID= on the file's first line has no line break before it and does not
  // count.
  static const re2::RE2 kId(R"re(\nID="?(.*?)"?\n)re");
  static const re2::RE2 kIdLike(R"re(\nID_LIKE="?(.*?)"?\n)re");
  static const re2::RE2 kVersionId(R"re(VERSION_ID="?([.0-9]+)"?\n)re");
  static const re2::RE2 kDistributor(R"re(\nDistributor ID:\s*"?(.*?)"?\n)re");
  static const re2::RE2 kRelease(R"re(Release:\s*"?([.0-9]+)"?)re");

  OsVersion os;
  util::Result<std::string> release = conn.Fs()->ReadFile(ctx, "/etc/os-release");
  if (release.ok() && !release->empty()) {
    std::string id = FirstGroup(kId, *release);
    std::string id_like = FirstGroup(kIdLike, *release);
    os.version = FirstGroup(kVersionId, *release);
    os.name = Upper(id_like).find("DEBIAN") != std::string::npos ? "debian" : id;
  } else {
    commander::CmdPtr cmd = conn.Commander()(ctx, "lsb_release", {"-a"});
    cmd->SetBinaryOutput();
    commander::Output out = commander::RunAndGetOutput(*cmd);
    if (out.err) return out.err;
    // Only standard output is read, so the distributor may be on its first
    // line: it counts there too.
    std::string output = "\n" + out.out;
    os.name = FirstGroup(kDistributor, output);
    os.version = FirstGroup(kRelease, output);
  }
  os.name = Upper(os.name);
  return os;
}

std::string GetUlimitFilePath(const util::ContextPtr& ctx, const Connection& conn) {
  util::Result<OsVersion> os = GetOsVersion(ctx, conn);
  if (os.ok() && !os->version.empty()) {
    const std::string& name = os->name;
    bool red_hat_like = name.find("CENTOS") != std::string::npos ||
                        name.find("REDHAT") != std::string::npos ||
                        name.find("RHEL") != std::string::npos;
    const char* nproc = os->version[0] == '6' ? kNproc6Path
                        : os->version[0] == '7' ? kNproc7Path
                                                : nullptr;
    if (red_hat_like && nproc != nullptr && Exists(ctx, *conn.Fs(), nproc)) return nproc;
  }
  return kLimitsConfPath;
}

util::Error ConfigureOs(const util::ContextPtr& ctx, io::API& io, HostAccess& host) {
  std::string plan = io::DryRunMessage(kPlanTitle, outline::Outline({PlanText()}));
  if (util::Error err = io.CommitChanges(plan)) return err;
  if (util::Error err = host.SetRootPrivilege(ctx, kRootReason)) {
    if (ctx->Done()) return ctx->Err();
    io.Warn("Failed to set root privilege to update configuration files").Ignore();
    return err;
  }
  util::Result<connection::ConnectionPtr> conn = host.Connection();
  if (!conn.ok() || *conn == nullptr) {
    io.Warn("Failed to connect to the host to update configuration files").Ignore();
    return conn.ok() ? util::MakeError("no connection available for the host") : conn.error();
  }
  const Connection& c = **conn;
  std::unique_ptr<connection::Fs> fs = c.Fs();

  // No step starts once `ctx` has ended; the one under way finishes.
  bool has_systemctl = commander::LookPath(ctx, c.Commander(), "systemctl").ok();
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
  if (util::Error err = SetupConfigOsService(ctx, c, *fs, has_systemctl)) {
    Finding(ctx, io, ServiceWarning(err));
  }
  if (ctx->Done()) return ctx->Err();
  SetupUlimit(ctx, io, c);
  return ctx->Err();
}

}  // namespace traskel_config::system
