#include "ops/report/sinkless_storage/sinkless_storage.h"

#include <algorithm>
#include <cctype>

#include "base/core/json.h"
#include "base/core/textcompat.h"
#include "base/fs/fs.h"
#include "base/text/urlquery.h"
#include "model/queries/schema.h"

namespace report::sinkless_storage {
namespace {

util::Result<std::string> CredentialsPart(const StorageInfo& info) {
  if (!info.credentials) return std::string();
  util::Json j = backup::repository::ToJson(*info.credentials);
  util::Result<std::vector<std::string>> parts = queries::GetStorageCredentialsQueryParts(&j);
  if (!parts.ok()) return parts.error();
  return parts->size() == 2 ? (*parts)[1] : std::string();
}

}  // namespace

util::Result<StorageInfo> NewStorageInfo(const util::ContextPtr& ctx, std::string_view location,
                                         const commander::Commander& exec,
                                         const backup::repository::GetAWSCreds& getAWSCreds, io::API* io) {
  if (location.empty()) return util::MakeError("cannot create a backend for an empty location");
  // A "#" belongs to the location (its path or options), not to a fragment.
  std::string text;
  for (char c : location) {
    if (c == '#') {
      text += "%23";
    } else {
      text += c;
    }
  }
  util::Result<backup::repository::ParsedURL> u = backup::repository::ParseURL(text);
  if (!u.ok()) {
    return util::Wrapf(u.error(),
                       "failed to create a backend for {} (valid repositories are of the form "
                       "{{protocol}}://{{path}}[?{{options}}], e.g., s3://foo/bar?region=eu-central-1)",
                       util::Quote(location));
  }
  StorageInfo info;
  util::Result<std::map<std::string, std::string>> query = util::QueryStringToMap(u->RawQuery);
  if (!query.ok()) return query.error();
  if (!query->empty()) info.config = std::move(*query);
  if (u->Scheme == backup::repository::kProtocolS3) {
    std::optional<backup::repository::CredentialsS3> creds =
        backup::repository::GetCredentialsS3(ctx, exec, getAWSCreds);
    if (!creds) return util::MakeError("s3 credentials must be provided via environment variables or shared credentials file");
    if (io) {
      io->HideSecret(creds->AccessKeyID);
      io->HideSecret(creds->SecretAccessKey);
      io->HideSecret(creds->SessionToken);
    }
    info.credentials = std::move(creds);
  }
  std::string joined;
  for (const std::string& part : {u->Host, u->Path}) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += "/";
    joined += part;
  }
  info.path = joined.empty() ? "" : util::fs::Clean(joined);
  info.protocol = u->Scheme;
  if (io && info.credentials) {
    // The whole credentials object too, as it stands in the clause.
    if (util::Result<std::string> part = CredentialsPart(info); part.ok()) io->HideSecret(*part);
  }
  return info;
}

util::Result<std::string> StorageInfo::GetSinklessSettings() const {
  std::string upper = protocol;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  std::string clause = upper + " " + util::Quote(path);
  if (config && !config->empty()) {
    util::Json j = util::Json::object();
    for (const auto& [key, value] : *config) j[key] = value;  // ascending keys
    util::Result<std::vector<std::string>> parts = queries::GetStorageConfigQueryParts(&j);
    if (!parts.ok()) return parts.error();
    for (const std::string& p : *parts) clause += " " + p;
  }
  if (credentials) {
    util::Json j = backup::repository::ToJson(*credentials);
    util::Result<std::vector<std::string>> parts = queries::GetStorageCredentialsQueryParts(&j);
    if (!parts.ok()) return parts.error();
    for (const std::string& p : *parts) clause += " " + p;
  }
  return clause;
}

std::string MaskCredentials(std::string_view text, const StorageInfo& info) {
  std::string out(text);
  util::Result<std::string> part = CredentialsPart(info);
  if (!part.ok() || part->empty()) return out;
  for (size_t at = out.find(*part); at != std::string::npos; at = out.find(*part, at + 5)) {
    out.replace(at, part->size(), "*****");
  }
  return out;
}

}  // namespace report::sinkless_storage
