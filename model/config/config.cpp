/*
 * Maps the config keys to struct fields and loads a config file from disk through one shared
 * format definition, then turns its relative paths into paths below the file's own directory.
 */
#include "model/config/config.h"

namespace traskel::model::config {

void ConfigFileV1::HclFields(base::encoding::hcl::Fields& f) {
  f("state", StateFile, base::encoding::hcl::kOmitEmpty);
  f("cache", CacheFile, base::encoding::hcl::kOmitEmpty);
  f("backupCache", BackupCacheFile, base::encoding::hcl::kOmitEmpty);
  f("runtimeDir", RuntimeDir, base::encoding::hcl::kOmitEmpty);
  f("user", User, base::encoding::hcl::kOmitEmpty);
  f("parallelism", Parallelism, base::encoding::hcl::kOmitEmpty);
  f("maxSSHSessionsPerHost", MaxSSHSessionsPerHost, base::encoding::hcl::kOmitEmpty);
}

const base::fs::VersionedFile& ConfigFile() {
  static const base::fs::VersionedFile kFile =
      base::fs::DefineVersionedFile({[] { return std::make_unique<ConfigFileV1>(); }});
  return kFile;
}

base::core::Result<ConfigFileV1> LoadConfigFileFromPath(base::fs::Fs& fs, const std::string& path) {
  auto loaded = ConfigFile().LoadFromDiskAs<ConfigFileV1>(fs, path);
  if (!loaded.ok()) return base::core::Wrapf(loaded.error(), "could not load config file {}", path);
  ConfigFileV1 config = **loaded;
  const std::string dir = base::fs::Dir(path);
  // With the file at /etc/x/traskel.hcl, "hosts/state.hcl" becomes "/etc/x/hosts/state.hcl". An
  // empty value is skipped so that an unset key stays empty instead of turning into the directory
  // itself.
  for (std::string* p :
       {&config.StateFile, &config.CacheFile, &config.BackupCacheFile, &config.RuntimeDir}) {
    if (!p->empty() && (*p)[0] != '/') *p = base::fs::Join(dir, *p);
  }
  return config;
}

}  // namespace traskel::model::config
