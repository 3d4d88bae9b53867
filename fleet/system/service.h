// The node service units: "dravik.service", which starts and stops every
// node of a host at boot, and the template "dravik@.service", one instance
// per node (instance name = node ID). Both are made from the packed
// templates, so the programs write the same units everywhere.
#pragma once

#include <string>
#include <string_view>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/core/result.h"
#include "base/proc/cmd.h"
#include "fleet/system/host.h"

namespace traskel::base::io {
class API;
}

namespace traskel::host::connection {
class Connection;
}  // namespace traskel::host::connection

namespace traskel::fleet::system {

// What fills the units.
struct ServiceParams {
  std::string dravikctl_binary_path;  // dravikctl on the host; absolute
  std::string dravikctl_config_path;  // its config file; absolute
  std::string user;                   // decimal user ID the units run as; empty: none
};

// The two unit texts.
struct ServiceFileContent {
  std::string main_unit;      // dravik.service
  std::string template_unit;  // dravik@.service
};

// Where a host's units go and what fills them.
class DravikService {
 public:
  DravikService(std::string service_path, ServiceParams params)
      : service_path_(std::move(service_path)), params_(std::move(params)) {}

  const std::string& ServicePath() const { return service_path_; }
  const ServiceParams& Params() const { return params_; }
  // The main unit's path: the directory joined with "dravik.service".
  std::string GetServicePath() const;
  // The template unit's path: the directory joined with "dravik@.service".
  std::string GetTemplatePath() const;
  // GetDravikServiceFileContent of the params.
  base::core::Result<ServiceFileContent> GetContent() const;

 private:
  std::string service_path_;
  ServiceParams params_;
};

DravikService NewDravikService(std::string dir, std::string dravikctl_path,
                               std::string config_path, std::string user);

// A path that is written into ExecStart/ExecStop must be absolute and free of
// what systemd reads as word breaks, line ends, quoting, escapes, specifiers
// or variables: whitespace, control characters, quotes, "\", "%" and "$".
// `what` names the path in the error ("dravikctl path").
base::core::Error CheckUnitPath(std::string_view what, std::string_view path);

// The two unit texts with the params filled in, in the canonical form (one
// "name=value" a line, sections separated by an empty line, no comments),
// with "User=<user>" last in [Service] when a user is given. Refuses unsafe
// paths (CheckUnitPath) and a user that is not a decimal number.
base::core::Result<ServiceFileContent> GetDravikServiceFileContent(const ServiceParams& params);

// The value of the first option named exactly "User" in any section; fails
// with "service user is not specified" when there is none.
base::core::Result<std::string> GetUserOption(std::string_view unit_text);

// The directory for a host's units: "/lib/systemd/system/" without a tar
// install directory, else the tar install directory. Fails when the
// dravikctl path cannot be resolved on the host.
base::core::Result<std::string> GetDravikServicePath(const base::core::ContextPtr& ctx,
                                                     const base::proc::Commander& comm,
                                                     const std::string& dravikctl_path,
                                                     const std::string& tar_install_dir);

// The units for `host`: its dravikctl, the config file and user that
// `dravikctl env` reports, and the unit directory. With `create_only` the
// directory is the host's temporary directory (checked to exist), in which
// InNewPrivateDirectory makes the units' own directory when they are about
// to be written; nothing is made on the host here.
base::core::Result<DravikService> GetServiceFile(const base::core::ContextPtr& ctx,
                                                 const host::connection::Connection& conn, const HostPtr& host,
                                                 base::io::API* io, bool create_only);

// `service` (of a create-only GetServiceFile) moved into a new private
// (0700) directory made inside its directory, so that nobody else can plant
// or swap the units before the user installs them by hand. Called once the
// plan is confirmed: a refused plan leaves nothing on the host.
base::core::Result<DravikService> InNewPrivateDirectory(const base::core::ContextPtr& ctx,
                                                        const host::connection::Connection& conn,
                                                        const DravikService& service);

}  // namespace traskel::fleet::system
