/*
 * Renders the two systemd units for a host and picks the directory they belong in. GetServiceFile
 * collects the binary path, config path and user over the host's connection and puts them in a
 * DravikService, whose GetContent later checks them and fills the packed templates by way of
 * ParseUnit and WriteUnit. No unit is written here; callers get paths and texts. For a create-only
 * service the directory is the shared temporary one until InNewPrivateDirectory returns a copy
 * that points to a new directory. The first step that fails ends the work and its error is
 * returned.
 */
#include "fleet/system/service.h"

#include <fmt/format.h>

#include <map>
#include <utility>
#include <vector>

#include "base/core/textcompat.h"
#include "base/fs/fs.h"
#include "base/proc/host_queries.h"
#include "base/proc/look_path.h"
#include "base/resources_packer/resources_packer.h"
#include "db/dravikctl/client/client.h"
#include "fleet/system/dravikctl_config.h"
#include "host/connection/connection.h"
#include "host/connection/temp_nodes.h"

namespace traskel::fleet::system {
namespace {

constexpr std::string_view kMainUnit = "dravik.service";
constexpr std::string_view kTemplateUnit = "dravik@.service";
// GetDravikServicePath returns this as it stands, trailing slash included.
constexpr std::string_view kSystemUnitDir = "/lib/systemd/system/";

// A unit file as systemd reads it: sections in order of first appearance,
// each with its options in order.
struct Unit {
  // Vectors of pairs rather than maps: order survives the rewrite, and so do repeated option
  // names, which systemd allows, for example several ExecStart lines.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections;

  // Finds the section or appends an empty one, so a header that occurs twice is merged into its
  // first place. The reference points into the vector: don't keep it across a call that may add a
  // section.
  std::vector<std::pair<std::string, std::string>>& Section(const std::string& name) {
    for (auto& [section, options] : sections) {
      if (section == name) return options;
    }
    return sections.emplace_back(name, std::vector<std::pair<std::string, std::string>>{}).second;
  }
};

std::string_view TrimBlanks(std::string_view text) {
  // "\r" counts as blank because ParseUnit splits on "\n" alone, and CRLF text would otherwise
  // leave it at the end of values.
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t\r");
  // Both ends are inclusive: for "  a b " begin is 2 and end is 4, so 3 characters, "a b", remain.
  return text.substr(begin, end - begin + 1);
}

// Section headers and "name = value" options; blank lines, comments ("#" or
// ";") and lines that are neither are dropped. Options before any header
// belong to a section without a name.
Unit ParseUnit(std::string_view text) {
  Unit unit;
  std::string current;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = TrimBlanks(text.substr(0, end));
    // A last line without a newline has to empty the text explicitly: npos + 1 wraps to 0, and the
    // same line would be read forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // A lone "[" fails the second test, so the line has at least two characters and the size below
    // cannot wrap.
    if (line.front() == '[' && line.back() == ']') {
      current = std::string(line.substr(1, line.size() - 2));
      // Registered at once so that a section without options keeps its header and its place.
      unit.Section(current);
      continue;
    }
    // Only the first "=" splits, so "Environment=A=B" gives the name "Environment" and the value
    // "A=B".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    unit.Section(current).emplace_back(std::string(TrimBlanks(line.substr(0, eq))),
                                       std::string(TrimBlanks(line.substr(eq + 1))));
  }
  return unit;
}

std::string WriteUnit(const Unit& unit) {
  std::string out;
  for (const auto& [section, options] : unit.sections) {
    if (!out.empty()) out += "\n";
    out += "[" + section + "]\n";
    for (const auto& [name, value] : options) out += name + "=" + value + "\n";
  }
  return out;
}

// The packed template with its placeholders filled, rewritten canonically
// with the User option when a user is given.
base::core::Result<std::string> RenderUnit(std::string_view name, const ServiceParams& params) {
  // Values go into the raw text before it is parsed, so a line break in a path would turn into a
  // unit line of its own. Nothing is checked here; GetDravikServiceFileContent does that before it
  // calls this.
  base::core::Result<std::string> text =
      base::resources_packer::ReadAndReplace(name, base::resources_packer::Resources(),
                                             {{"PATH_TO_DRAVIKCTL", params.dravikctl_binary_path},
                                              {"EXEC_FLAGS", "--config " + params.dravikctl_config_path}});
  if (!text.ok()) return text.error();
  Unit unit = ParseUnit(*text);
  if (!params.user.empty()) unit.Section("Service").emplace_back("User", params.user);
  return WriteUnit(unit);
}

// dravikctl's configured path, else the one on the host's PATH.
base::core::Result<std::string> GetDravikCtlBinaryPath(const base::core::ContextPtr& ctx,
                                                       const base::proc::Commander& comm,
                                                       const db::dravikctl::client::Config& config) {
  // A configured path is returned without looking at the host.
  if (!config.BinaryPath.empty()) return config.BinaryPath;
  return base::proc::LookPath(ctx, comm, "dravikctl");
}

}  // namespace

std::string DravikService::GetServicePath() const { return base::fs::Join(service_path_, kMainUnit); }

std::string DravikService::GetTemplatePath() const { return base::fs::Join(service_path_, kTemplateUnit); }

// Rendered and checked anew on each call, so params passed straight to the constructor go through
// the same checks.
base::core::Result<ServiceFileContent> DravikService::GetContent() const {
  return GetDravikServiceFileContent(params_);
}

DravikService NewDravikService(std::string dir, std::string dravikctl_path,
                               std::string config_path, std::string user) {
  return DravikService(std::move(dir), ServiceParams{std::move(dravikctl_path),
                                                     std::move(config_path), std::move(user)});
}

base::core::Error CheckUnitPath(std::string_view what, std::string_view path) {
  auto refuse = [&](std::string_view why) {
    return base::core::Errorf("cannot write {} {} into a service unit: {}", what, base::core::Quote(path), why);
  };
  if (path.empty() || path.front() != '/') return refuse("it is not an absolute path");
  // Unsigned, because where plain char is signed the bytes of a UTF-8 name would be negative and
  // be refused below as control characters.
  for (unsigned char c : path) {
    if (c == ' ') return refuse("it contains whitespace");
    // Tabs and line breaks end up here, since only the space itself is tested above.
    if (c < 0x20 || c == 0x7f) return refuse("it contains a control character");
    if (c == '"' || c == '\'') return refuse("it contains a quote");
    if (c == '\\') return refuse("it contains a backslash");
    if (c == '%') return refuse("it contains \"%\"");
    if (c == '$') return refuse("it contains \"$\"");
  }
  return {};
}

base::core::Result<ServiceFileContent> GetDravikServiceFileContent(const ServiceParams& params) {
  if (base::core::Error err = CheckUnitPath("dravikctl path", params.dravikctl_binary_path)) return err;
  if (base::core::Error err = CheckUnitPath("dravikctl config path", params.dravikctl_config_path)) {
    return err;
  }
  // An empty user passes, as no character offends, and later yields no User line. "1000" passes;
  // "ann" and "-1" are refused.
  if (params.user.find_first_not_of("0123456789") != std::string::npos) {
    return base::core::Errorf("cannot write service user {}: it is not a user ID", base::core::Quote(params.user));
  }
  // Both units are rendered before anything is returned, so a caller never gets one without the
  // other.
  base::core::Result<std::string> main_unit = RenderUnit(kMainUnit, params);
  if (!main_unit.ok()) return main_unit.error();
  base::core::Result<std::string> template_unit = RenderUnit(kTemplateUnit, params);
  if (!template_unit.ok()) return template_unit.error();
  return ServiceFileContent{std::move(*main_unit), std::move(*template_unit)};
}

base::core::Result<std::string> GetUserOption(std::string_view unit_text) {
  // Going through ParseUnit means "#User=5" is skipped and "User = 5" yields "5". An option with
  // nothing after "=" counts as found and returns an empty string, not the error.
  for (const auto& [section, options] : ParseUnit(unit_text).sections) {
    for (const auto& [name, value] : options) {
      if (name == "User") return value;
    }
  }
  return base::core::MakeError("service user is not specified");
}

base::core::Result<std::string> GetDravikServicePath(const base::core::ContextPtr& ctx,
                                                     const base::proc::Commander& comm,
                                                     const std::string& dravikctl_path,
                                                     const std::string& tar_install_dir) {
  // Only a check that the program resolves; the directory depends on the
  // install kind alone.
  base::core::Result<std::string> canonical = base::proc::Readlink(ctx, comm, dravikctl_path);
  if (!canonical.ok()) return canonical.error();
  if (tar_install_dir.empty()) return std::string(kSystemUnitDir);
  return tar_install_dir;
}

base::core::Result<DravikService> GetServiceFile(const base::core::ContextPtr& ctx,
                                                 const host::connection::Connection& conn, const HostPtr& host,
                                                 base::io::API* io, bool create_only) {
  base::core::Result<db::dravikctl::client::Config> config =
      DravikctlConfig(ctx, conn, host, io, /*resolve_non_tar=*/false);
  if (!config.ok()) return config.error();
  db::dravikctl::client::Client client = db::dravikctl::client::New(conn, *config);
  base::core::Result<db::dravikctl::outputv1::Env> env = client.Env(ctx);
  if (!env.ok()) return env.error();

  base::proc::Commander comm = conn.Commander();
  base::core::Result<std::string> binary = GetDravikCtlBinaryPath(ctx, comm, *config);
  if (!binary.ok()) return binary.error();

  // Refused before anything is made on the host for units that cannot be
  // written.
  if (base::core::Error err = CheckUnitPath("dravikctl path", *binary)) return err;
  if (base::core::Error err = CheckUnitPath("dravikctl config path", env->DravikctlConfig)) return err;

  std::string dir;
  // The create-only branch uses neither the tar install directory nor the Readlink check of the
  // binary; it needs just an existing temporary directory.
  if (create_only) {
    std::string tmp = base::proc::ResolveTmpDir(ctx, comm);
    base::core::Result<bool> exists = conn.Fs()->Exists(ctx, tmp);
    // A failed query is reported as its own error, apart from a clean answer that the directory is
    // absent.
    if (!exists.ok()) return exists.error();
    if (!*exists) {
      return base::core::MakeError("Please create `/tmp` dir to proceed with creating service file");
    }
    dir = tmp;
  } else {
    base::core::Result<std::string> path = GetDravikServicePath(ctx, comm, *binary, host->TarInstallDir());
    if (!path.ok()) return path.error();
    dir = *path;
  }

  // Without user information the string stays empty and the units get no User line. UID 0 becomes
  // "0", which is not empty, so root is written out as "User=0".
  std::string user = env->Userinfo ? std::to_string(env->Userinfo->UID) : "";
  // The binary path is moved only now, after the checks and the directory lookup have used it.
  return NewDravikService(std::move(dir), std::move(*binary), env->DravikctlConfig,
                          std::move(user));
}

base::core::Result<DravikService> InNewPrivateDirectory(const base::core::ContextPtr& ctx,
                                                        const host::connection::Connection& conn,
                                                        const DravikService& service) {
  // A fresh private directory rather than the shared one itself.
  base::core::Result<std::string> private_dir =
      host::connection::CreateRemoteTempFSNode(ctx, conn.Commander(), service.ServicePath(), /*directory=*/true);
  if (!private_dir.ok()) return private_dir.error();
  // Only the directory changes, so the rendered texts stay the same. The service passed in still
  // points to the shared directory; write through the returned one. Each call asks for another new
  // directory, so call it once per installation.
  return DravikService(*private_dir, service.Params());
}

}  // namespace traskel::fleet::system
