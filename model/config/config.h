// The config file "traskel.hcl": the user's settings, which the programs only
// read. Every key is optional; keys it does not know are ignored.
#pragma once

#include <cstdint>
#include <string>

#include "base/core/result.h"
#include "base/fs/fs.h"
#include "base/fs/versioned_file.h"

namespace traskel::model::config {

struct ConfigFileV1 final : base::fs::Version {
  std::string StateFile;        // "state": host state file
  std::string CacheFile;        // "cache": node cache file
  std::string BackupCacheFile;  // "backupCache": backup catalogue file
  std::string RuntimeDir;       // "runtimeDir": where the session directory is made
  // "user": the only user allowed to run the programs with this file (the
  // env command is exempt); "root" also allows runs through sudo.
  std::string User;
  int64_t Parallelism = 0;            // "parallelism": below 1 means not set
  int64_t MaxSSHSessionsPerHost = 0;  // "maxSSHSessionsPerHost": below 1 means not set

  int GetVersion() const override { return 1; }
  base::core::Error MigrateFrom(const base::fs::Version& previous) override { return {}; }
  void HclFields(base::encoding::hcl::Fields& f) override;
};

// The definition of the config file format (one version).
const base::fs::VersionedFile& ConfigFile();

// Reads the config file at the absolute `path`. The path keys (state, cache,
// backupCache, runtimeDir) that are set and relative are joined to the
// config file's directory. Failure: "could not load config file <path>: <cause>".
base::core::Result<ConfigFileV1> LoadConfigFileFromPath(base::fs::Fs& fs, const std::string& path);

}  // namespace traskel::model::config
