#include "model/outputv1/common.h"

#include <nlohmann/json.hpp>

#include "base/io/output/marshal.h"
#include "base/io/output/table.h"
#include "db/dravikctl/outputv1/env.h"

namespace traskel::outputv1 {

util::Json ToJson(const Env& r) {
  return util::Json{{"configFile", r.ConfigFile},           {"stateFile", r.StateFile},
                    {"cacheFile", r.CacheFile},             {"backupCacheFile", r.BackupCacheFile},
                    {"sessionDir", r.SessionDir},           {"sshBinary", r.SSHBinary}};
}

util::Result<std::string> Env::Format(output::Format format) const {
  switch (format) {
    case output::JSONFormat: return output::MarshalJSON(ToJson(*this));
    case output::TextFormat:
      return output::NewTableFormatter()
          .Append({"configFile", ConfigFile})
          .Append({"stateFile", StateFile})
          .Append({"cacheFile", CacheFile})
          .Append({"backupCacheFile", BackupCacheFile})
          .Append({"sessionDir", SessionDir})
          .Append({"sshBinary", SSHBinary})
          .Format(output::TextFormat);
    default: return output::ErrUnsupportedFormat;
  }
}

// The same JSON and text as the node-control version record.
namespace {
dravikctl::outputv1::Version AsNodeControl(const Version& r) {
  dravikctl::outputv1::Version v;
  v.Version = r.Version;
  v.CommitHash = r.CommitHash;
  return v;
}
}  // namespace

util::Json ToJson(const Version& r) { return dravikctl::outputv1::ToJson(AsNodeControl(r)); }

util::Error UnmarshalJSON(const util::Json& json, Version* r) {
  dravikctl::outputv1::Version v;
  if (util::Error err = dravikctl::outputv1::UnmarshalJSON(json, &v)) return err;
  r->Version = v.Version;
  r->CommitHash = v.CommitHash;
  return {};
}

util::Result<std::string> Version::Format(output::Format format) const {
  return AsNodeControl(*this).Format(format);
}

util::Result<std::string> Success::Format(output::Format format) const {
  switch (format) {
    case output::JSONFormat: return output::MarshalJSON(util::Json::object());
    case output::TextFormat: return std::string("Operation completed successfully\n");
    default: return output::ErrUnsupportedFormat;
  }
}

util::Result<std::string> Text::Format(output::Format format) const {
  if (format == output::TextFormat) return Value + "\n";
  return output::ErrUnsupportedFormat;
}

}  // namespace traskel::outputv1
