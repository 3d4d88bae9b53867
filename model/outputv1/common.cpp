/*
 * Formats the general results that many commands share. Env and Success write their own JSON and
 * text, while Version is copied into the node-control record and uses that record's conversions,
 * so the two cannot drift apart. Text has no JSON form. A format that a type does not handle gives
 * ErrUnsupportedFormat instead of falling back to text.
 */
#include "model/outputv1/common.h"

#include <nlohmann/json.hpp>

#include "base/io/output/marshal.h"
#include "base/io/output/table.h"
#include "db/dravikctl/outputv1/env.h"

namespace traskel::model::outputv1 {

base::core::Json ToJson(const Env& r) {
  return base::core::Json{{"configFile", r.ConfigFile}, {"stateFile", r.StateFile},
                          {"cacheFile", r.CacheFile},   {"backupCacheFile", r.BackupCacheFile},
                          {"sessionDir", r.SessionDir}, {"sshBinary", r.SSHBinary}};
}

base::core::Result<std::string> Env::Format(base::io::output::Format format) const {
  switch (format) {
    case base::io::output::JSONFormat: return base::io::output::MarshalJSON(ToJson(*this));
    case base::io::output::TextFormat:
      return base::io::output::NewTableFormatter()
          .Append({"configFile", ConfigFile})
          .Append({"stateFile", StateFile})
          .Append({"cacheFile", CacheFile})
          .Append({"backupCacheFile", BackupCacheFile})
          .Append({"sessionDir", SessionDir})
          .Append({"sshBinary", SSHBinary})
          .Format(base::io::output::TextFormat);
    default: return base::io::output::ErrUnsupportedFormat;
  }
}

// The same JSON and text as the node-control version record.
namespace {
// Copies field by field; a member added to either record must be added here and in UnmarshalJSON,
// or it is lost on the way.
db::dravikctl::outputv1::Version AsNodeControl(const Version& r) {
  db::dravikctl::outputv1::Version v;
  v.Version = r.Version;
  v.CommitHash = r.CommitHash;
  return v;
}
}  // namespace

base::core::Json ToJson(const Version& r) { return db::dravikctl::outputv1::ToJson(AsNodeControl(r)); }

base::core::Error UnmarshalJSON(const base::core::Json& json, Version* r) {
  db::dravikctl::outputv1::Version v;
  // Parsing goes into a local record, so on an error *r keeps its old values. On success both
  // fields are overwritten.
  if (base::core::Error err = db::dravikctl::outputv1::UnmarshalJSON(json, &v)) return err;
  r->Version = v.Version;
  r->CommitHash = v.CommitHash;
  return {};
}

base::core::Result<std::string> Version::Format(base::io::output::Format format) const {
  return AsNodeControl(*this).Format(format);
}

base::core::Result<std::string> Success::Format(base::io::output::Format format) const {
  switch (format) {
    case base::io::output::JSONFormat: return base::io::output::MarshalJSON(base::core::Json::object());
    case base::io::output::TextFormat: return std::string("Operation completed successfully\n");
    default: return base::io::output::ErrUnsupportedFormat;
  }
}

base::core::Result<std::string> Text::Format(base::io::output::Format format) const {
  // JSON is refused here as well, unlike Success, which answers it with an empty object.
  if (format == base::io::output::TextFormat) return Value + "\n";
  return base::io::output::ErrUnsupportedFormat;
}

}  // namespace traskel::model::outputv1
