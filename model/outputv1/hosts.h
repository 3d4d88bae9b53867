// Results about hosts: the registered hosts, one host described, the server
// packages installed on hosts, a written report archive, and the
// high-availability pre-check.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/core/json.h"
#include "base/core/result.h"
#include "base/io/output/formatter.h"

namespace traskel::model::outputv1 {

// The SSH details of a remote host; every member left out of JSON when empty.
struct Credentials {
  int64_t Port = 0;          // "port"
  std::string Username;      // "username"
  std::string Host;          // "host"
  std::string IdentityFile;  // "identityFile"

  // [user@]host[:port], the port only when not 0.
  std::string GetSSHConnectionString() const;
};

struct Host {
  std::string Hostname;                    // "host"
  bool Localhost = false;                  // "localhost"
  std::optional<outputv1::Credentials> Credentials;  // "ssh", left out when absent
};

// The registered hosts, {"hosts": [...]}. Text: with Quiet the names one a
// line; "No hosts registered" for none; else a table.
struct ListHosts final : base::io::output::Formatter {
  std::vector<Host> Hosts;
  bool Quiet = false;  // never written
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

// One registered host with its node-control paths; text a table of eight rows.
struct DescribeHost final : base::io::output::Formatter {
  std::string Hostname;                    // "host"
  bool Localhost = false;                  // "localhost"
  std::optional<outputv1::Credentials> Credentials;  // "ssh", left out when absent
  std::string DravikctlPath;               // "dravikctlPath", left out when empty
  std::string DravikctlConfigPath;         // "dravikctlConfigPath", left out when empty
  std::string TarInstallDir;               // "tarInstallDir", left out when empty
  std::string TarInstallState;             // "tarInstallState", left out when empty
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

// One installed server package.
struct Package {
  std::string Host;     // "host"
  std::string Package;  // "package"
  std::string Version;  // "version"
  bool Active = false;  // "active"
};

// {"versions": [...]}; text a table or "No versions found".
struct ListVersions final : base::io::output::Formatter {
  std::vector<outputv1::Package> Packages;
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

// A written report archive: {"path"} (left out when empty); text
// "Report written to <path>\n".
struct Collect final : base::io::output::Formatter {
  std::string Path;
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

// The outcome of the high-availability pre-check: "PASS", "WARN" or "FAIL"
// and the detail, one problem a line; text a table of one row.
struct CheckHighAvailability final : base::io::output::Formatter {
  std::string Status;        // "status"
  std::string DetailedInfo;  // "detailedInfo"
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

base::core::Json ToJson(const Credentials& record);
base::core::Json ToJson(const Host& record);
base::core::Json ToJson(const ListHosts& record);
base::core::Json ToJson(const DescribeHost& record);
base::core::Json ToJson(const Package& record);
base::core::Json ToJson(const ListVersions& record);
base::core::Json ToJson(const Collect& record);
base::core::Json ToJson(const CheckHighAvailability& record);

}  // namespace traskel::model::outputv1
