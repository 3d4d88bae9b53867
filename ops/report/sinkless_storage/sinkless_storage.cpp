/*
 * Turns a storage URL into the clause that names the storage in SQL. NewStorageInfo parses the URL
 * into protocol, path, options and, for s3, credentials, and registers the secrets with the io
 * object if there is one. GetSinklessSettings joins these parts into the clause in plain text.
 * MaskCredentials and the secret registration build the credentials text again with the same
 * query-part function, so it matches the clause byte for byte.
 */
#include "ops/report/sinkless_storage/sinkless_storage.h"

#include <algorithm>
#include <cctype>

#include "base/core/json.h"
#include "base/core/textcompat.h"
#include "base/fs/fs.h"
#include "base/text/urlquery.h"
#include "model/queries/schema.h"

namespace traskel::ops::report::sinkless_storage {
namespace {

// The quoted JSON that follows the CREDENTIALS keyword. The query parts are expected as a pair of
// keyword and JSON; with any other count, or without credentials, the result is empty.
base::core::Result<std::string> CredentialsPart(const StorageInfo& info) {
  if (!info.credentials) return std::string();
  base::core::Json j = model::backup::repository::ToJson(*info.credentials);
  base::core::Result<std::vector<std::string>> parts = model::queries::GetStorageCredentialsQueryParts(&j);
  if (!parts.ok()) return parts.error();
  return parts->size() == 2 ? (*parts)[1] : std::string();
}

}  // namespace

base::core::Result<StorageInfo> NewStorageInfo(const base::core::ContextPtr& ctx, std::string_view location,
                                               const base::proc::Commander& exec,
                                               const model::backup::repository::GetAWSCreds& getAWSCreds,
                                               base::io::API* io) {
  if (location.empty()) return base::core::MakeError("cannot create a backend for an empty location");
  // A "#" belongs to the location (its path or options), not to a fragment.
  std::string text;
  for (char c : location) {
    if (c == '#') {
      text += "%23";
    } else {
      text += c;
    }
  }
  base::core::Result<model::backup::repository::ParsedURL> u = model::backup::repository::ParseURL(text);
  if (!u.ok()) {
    // The doubled braces are format escapes and print as single ones.
    return base::core::Wrapf(u.error(),
                             "failed to create a backend for {} (valid repositories are of the form "
                             "{{protocol}}://{{path}}[?{{options}}], e.g., s3://foo/bar?region=eu-central-1)",
                             base::core::Quote(location));
  }
  StorageInfo info;
  base::core::Result<std::map<std::string, std::string>> query = base::text::QueryStringToMap(u->RawQuery);
  if (!query.ok()) return query.error();
  if (!query->empty()) info.config = std::move(*query);
  if (u->Scheme == model::backup::repository::kProtocolS3) {
    std::optional<model::backup::repository::CredentialsS3> creds =
        model::backup::repository::GetCredentialsS3(ctx, exec, getAWSCreds);
    if (!creds)
      return base::core::MakeError(
          "s3 credentials must be provided via environment variables or shared credentials file");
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
  // Clean folds doubled slashes and resolves dots: host "test" with path "/a/../b/./c" gives
  // "test/b/c".
  info.path = joined.empty() ? "" : base::fs::Clean(joined);
  info.protocol = u->Scheme;
  // Needed besides the single secrets because quoting changes them: SE'CRET stands in the clause
  // as SE\'CRET, which the plain secret would not match.
  if (io && info.credentials) {
    // The whole credentials object too, as it stands in the clause.
    if (base::core::Result<std::string> part = CredentialsPart(info); part.ok()) io->HideSecret(*part);
  }
  return info;
}

base::core::Result<std::string> StorageInfo::GetSinklessSettings() const {
  std::string upper = protocol;
  // The unsigned char parameter matters: toupper is undefined for negative values.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // With an empty protocol the clause starts with the space, as in ` "/data"`.
  std::string clause = upper + " " + base::core::Quote(path);
  if (config && !config->empty()) {
    base::core::Json j = base::core::Json::object();
    for (const auto& [key, value] : *config) j[key] = value;  // ascending keys
    base::core::Result<std::vector<std::string>> parts = model::queries::GetStorageConfigQueryParts(&j);
    if (!parts.ok()) return parts.error();
    for (const std::string& p : *parts) clause += " " + p;
  }
  if (credentials) {
    base::core::Json j = model::backup::repository::ToJson(*credentials);
    base::core::Result<std::vector<std::string>> parts = model::queries::GetStorageCredentialsQueryParts(&j);
    if (!parts.ok()) return parts.error();
    for (const std::string& p : *parts) clause += " " + p;
  }
  return clause;
}

std::string MaskCredentials(std::string_view text, const StorageInfo& info) {
  std::string out(text);
  base::core::Result<std::string> part = CredentialsPart(info);
  // An empty part would match at every position and the loop below would never end.
  if (!part.ok() || part->empty()) return out;
  // The search resumes after the five stars just written, so the mask itself is not searched
  // again.
  for (size_t at = out.find(*part); at != std::string::npos; at = out.find(*part, at + 5)) {
    out.replace(at, part->size(), "*****");
  }
  return out;
}

}  // namespace traskel::ops::report::sinkless_storage
