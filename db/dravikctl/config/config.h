// The node-control program's own files on a database host: its
// configuration file "dravikctl.hcl" and its node metadata file "nodes.hcl",
// both versioned HCL files, and where the node-control side finds them and
// its default install directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/crypto/aes.h"
#include "base/fs/fs.h"
#include "base/fs/versioned_file.h"

namespace traskel::db::dravikctl::config {

// "dravikctl.hcl"; every key is left out of the written file when empty or false.
struct ConfigFileV1 final : base::fs::Version {
  std::string NodeMetadataFile;   // "nodeMetadataFile"
  std::string DefaultInstallDir;  // "defaultInstallDir": where new nodes are created
  std::string User;               // "user": who dravikctl and the nodes run as
  std::string SslCaFile;          // "sslCaFile"
  bool StderrLogging = false;     // "dravikStderrLogging": server processes log to stderr

  int GetVersion() const override { return 1; }
  base::core::Error MigrateFrom(const base::fs::Version& previous) override { return {}; }
  void HclFields(base::encoding::hcl::Fields& f) override;
};

// One node of "nodes.hcl".
struct StateFileNodeV1 {
  std::string DravikConfigPath;                 // "dravikConfigPath": the node's .cnf
  std::optional<base::crypto::EncryptedBlob> Password;  // "password": root password under the key
  // "transactionMarker", left out when empty: "Creating" or "Deleting" while
  // the node is being created or deleted.
  std::string TransactionMarker;

  void HclFields(base::encoding::hcl::Fields& f);
};

// "nodes.hcl": the nodes that dravikctl manages on the host and the host's
// secure key (base64), under which node passwords are encrypted.
struct StateFileV1 final : base::fs::Version {
  std::vector<StateFileNodeV1> Nodes;  // "node" blocks
  std::string Secure;                  // "secure"

  int GetVersion() const override { return 1; }
  base::core::Error MigrateFrom(const base::fs::Version& previous) override { return {}; }
  void HclFields(base::encoding::hcl::Fields& f) override;
};

// The two file definitions (one version each).
const base::fs::VersionedFile& ConfigFile();
const base::fs::VersionedFile& StateFile();

// Parses a configuration file read from `dravikctl_config_path`. Relative
// paths (node metadata file, default install directory, CA file) are joined
// to that file's directory and cleaned; a parse error is returned unchanged.
base::core::Result<ConfigFileV1> LoadConfigFileFromBytes(std::string_view bytes,
                                                         std::string_view dravikctl_config_path);

// The first non-empty override alone, if there is one; otherwise the defaults.
std::vector<std::string> GetResolutionPaths(const std::vector<std::string>& overrides,
                                            const std::vector<std::string>& defaults);

// The node-control side's locations.
struct Paths {
  std::string RootPath;           // the server package directory, the one with dravikd
  std::string ConfigPath;         // the configuration file in use
  std::string DefaultInstallDir;  // the default install directory in use
  std::string NodeMetadataFile;   // the node metadata file in use
  std::string SslCaFile;          // the certificate-authority file in use

  // The fixed location first, then beside and above RootPath.
  std::vector<std::string> GetDefaultConfigPaths() const;
  std::vector<std::string> GetDefaultNodeMetadataPaths() const;
  std::vector<std::string> GetDefaultInstallDirPaths() const;

  // Sets the field to the first existing candidate (a directory qualifies).
  // None: "Failed to locate the following files: ..." naming the candidates,
  // and the field stays as it was. A given override is never replaced by the
  // defaults.
  base::core::Error ResolveConfigPath(base::fs::Fs& fs, const std::vector<std::string>& overrides = {});
  base::core::Error ResolveNodeMetadataPath(base::fs::Fs& fs, const std::vector<std::string>& overrides = {});
  base::core::Error ResolveDefaultInstallDirPath(base::fs::Fs& fs, const std::vector<std::string>& overrides = {});
};

}  // namespace traskel::db::dravikctl::config
