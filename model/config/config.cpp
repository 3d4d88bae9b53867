#include "model/config/config.h"

namespace traskel::config {

void ConfigFileV1::HclFields(util::hcl::Fields& f) {
  f("state", StateFile, util::hcl::kOmitEmpty);
  f("cache", CacheFile, util::hcl::kOmitEmpty);
  f("backupCache", BackupCacheFile, util::hcl::kOmitEmpty);
  f("runtimeDir", RuntimeDir, util::hcl::kOmitEmpty);
  f("user", User, util::hcl::kOmitEmpty);
  f("parallelism", Parallelism, util::hcl::kOmitEmpty);
  f("maxSSHSessionsPerHost", MaxSSHSessionsPerHost, util::hcl::kOmitEmpty);
}

const util::VersionedFile& ConfigFile() {
  static const util::VersionedFile kFile =
      util::DefineVersionedFile({[] { return std::make_unique<ConfigFileV1>(); }});
  return kFile;
}

util::Result<ConfigFileV1> LoadConfigFileFromPath(util::fs::Fs& fs, const std::string& path) {
  auto loaded = ConfigFile().LoadFromDiskAs<ConfigFileV1>(fs, path);
  if (!loaded.ok()) return util::Wrapf(loaded.error(), "could not load config file {}", path);
  ConfigFileV1 config = **loaded;
  const std::string dir = util::fs::Dir(path);
  for (std::string* p :
       {&config.StateFile, &config.CacheFile, &config.BackupCacheFile, &config.RuntimeDir}) {
    if (!p->empty() && (*p)[0] != '/') *p = util::fs::Join(dir, *p);
  }
  return config;
}

}  // namespace traskel::config
