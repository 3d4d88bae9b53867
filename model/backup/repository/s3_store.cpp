/*
 * Reads, probes, deletes and lists the objects of one S3 bucket over HTTP, creates empty ones, and
 * trades a caller's credentials for those of a role through STS. An S3Store operation builds a
 * path or query and gives it to Send, which adds the bucket's URL and the signing data; Check then
 * turns a status outside 2xx into an error. The settings, HTTP client and base URL are set at
 * construction, and no method changes them. AssumeRole stands apart from the store: it builds its
 * own signed POST and reads the new keys from the XML answer.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <utility>

#include "base/net/xml.h"
#include "base/text/urlquery.h"
#include "model/backup/repository/blob_store.h"
#include "model/backup/repository/http.h"

namespace traskel::model::backup::repository {

namespace {

// SHA-256 of the empty payload: every request sends none.
constexpr const char* kEmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Each segment of the key escaped, the "/" between them kept.
std::string EscapeKey(const std::string& key) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = key.find('/', start);
    // For the last segment slash is npos, and npos - start still exceeds what is left, so substr
    // takes the rest of the key. A key ending in "/" gives one more, empty segment, which keeps
    // that slash.
    out += base::text::PercentEscape(key.substr(start, slash - start), false);
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

class S3Store final : public BlobStore {
 public:
  // The client is taken from c_, since c has been moved from by then. This needs c_ declared
  // before http_: members are initialised in the order of their declaration, not of this list.
  explicit S3Store(S3Client c) : c_(std::move(c)), http_(c_.Http ? c_.Http : std::make_shared<http::Client>()) {
    base_ = c_.Endpoint.empty() ? fmt::format("https://s3.{}.amazonaws.com", c_.Region)
                                : base::net::http::OverTls(c_.Endpoint);
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
    base_ += "/" + base::text::PercentEscape(c_.Bucket, false);
  }

  base::core::Error Read(const base::core::ContextPtr& ctx, const std::string& key, base::core::Writer& sink) override {
    base::core::Result<http::Response> r = Send(ctx, "GET", "/" + EscapeKey(key), &sink);
    if (!r.ok()) return r.error();
    return Check(*r, "GET", key);
  }

  base::core::Result<bool> Exists(const base::core::ContextPtr& ctx, const std::string& key) override {
    base::core::Result<http::Response> r = Send(ctx, "HEAD", "/" + EscapeKey(key));
    if (!r.ok()) return r.error();
    // Taken before Check, which would make a 404 an error. Any other status outside 2xx, such as
    // 403, stays an error and isn't read as absence.
    if (r->Status == 404) return false;
    if (base::core::Error err = Check(*r, "HEAD", key)) return err;
    return true;
  }

  base::core::Error Delete(const base::core::ContextPtr& ctx, const std::string& key) override {
    // S3 answers a deletion of nothing with success; the bucket contract
    // wants the not-found error.
    base::core::Result<bool> exists = Exists(ctx, key);
    if (!exists.ok()) return exists.error();
    if (!*exists) return base::core::Make<NotFoundError>(fmt::format("S3 DELETE {}: NoSuchKey", key));
    base::core::Result<http::Response> r = Send(ctx, "DELETE", "/" + EscapeKey(key));
    if (!r.ok()) return r.error();
    return Check(*r, "DELETE", key);
  }

  base::core::Error Write(const base::core::ContextPtr& ctx, const std::string& key, std::string_view data) override {
    // Send attaches no body and states the hash of an empty payload, so data can't go through it.
    // Refusing here keeps a caller from believing that its bytes were stored.
    if (!data.empty()) return base::core::MakeError("S3 PUT: only empty objects are written");
    base::core::Result<http::Response> r = Send(ctx, "PUT", "/" + EscapeKey(key));
    if (!r.ok()) return r.error();
    return Check(*r, "PUT", key);
  }

  base::core::Result<Page> ListPage(const base::core::ContextPtr& ctx, const std::string& prefix,
                                    const std::string& marker) override {
    // Parameters in the sorted order of the signed canonical query.
    std::string query;
    auto add = [&](const std::string& name, const std::string& value) {
      query += (query.empty() ? "?" : "&") + name + "=" + base::text::PercentEscape(value, false);
    };
    // The two listing versions page differently: the older one resumes after a key, the newer one
    // by an opaque token. A marker must therefore go back to a store with the same LegacyList
    // setting.
    if (c_.LegacyList) {
      add("delimiter", "/");
      if (!marker.empty()) add("marker", marker);
      add("prefix", prefix);
    } else {
      if (!marker.empty()) add("continuation-token", marker);
      add("delimiter", "/");
      add("list-type", "2");
      add("prefix", prefix);
    }
    base::core::Result<http::Response> r = Send(ctx, "GET", query);
    if (!r.ok()) return r.error();
    if (base::core::Error err = Check(*r, "LIST", prefix)) return err;
    auto texts = base::net::XmlTexts(
        r->Body, "ListBucketResult",
        {"ListBucketResult/Contents/Key", "ListBucketResult/Contents/Size", "ListBucketResult/CommonPrefixes/Prefix",
         "ListBucketResult/IsTruncated", "ListBucketResult/NextContinuationToken", "ListBucketResult/NextMarker"});
    if (!texts.ok()) return base::core::Wrapf(texts.error(), "S3 LIST {}", prefix);
    Page page;
    bool truncated = false;
    std::string next, last_key;
    // An object's size follows its key.
    std::optional<std::string> sized;
    for (const auto& [path, text] : *texts) {
      if (path == "ListBucketResult/Contents/Key") {
        page.Entries.push_back({text, false});
        last_key = text;
        sized = text;
      } else if (path == "ListBucketResult/Contents/Size") {
        // A size that doesn't parse leaves its key out of Sizes, though the key stays in Entries.
        // The reset below keeps a second size from landing on the same key.
        if (std::optional<uint64_t> size = http::ParseSize(text); size && sized) page.Sizes[*sized] = *size;
        sized.reset();
      } else if (path == "ListBucketResult/CommonPrefixes/Prefix") {
        page.Entries.push_back({text, true});
        last_key = text;
      } else if (path == "ListBucketResult/IsTruncated") {
        truncated = text == "true";
      } else if (path == "ListBucketResult/NextContinuationToken" || path == "ListBucketResult/NextMarker") {
        next = text;
      }
    }
    // Objects and levels in key order, as one listing.
    std::sort(page.Entries.begin(), page.Entries.end(),
              [](const ListEntry& a, const ListEntry& b) { return a.Key < b.Key; });
    // The version 1 listing names no marker without a delimiter; the last
    // key serves.
    if (truncated) page.Next = next.empty() ? last_key : next;
    // Next is filled only for a truncated answer, so returning it empty here would make a partial
    // listing look complete.
    if (truncated && page.Next.empty())
      return base::core::Errorf("S3 LIST {}: a truncated answer without a marker", prefix);
    return page;
  }

 private:
  base::core::Result<http::Response> Send(const base::core::ContextPtr& ctx, const std::string& method,
                                          const std::string& path_and_query, base::core::Writer* sink = nullptr) {
    http::Request req;
    req.Method = method;
    req.URL = base_ + path_and_query;
    req.Sink = sink;
    req.Headers.emplace_back("x-amz-content-sha256", kEmptyPayloadHash);
    // Without an access key the request goes out unsigned, and a session token is left out too.
    // With region "eu-west-1" the signing scope is "aws:amz:eu-west-1:s3".
    if (!c_.AccessKeyID.empty()) {
      if (!c_.SessionToken.empty()) req.Headers.emplace_back("x-amz-security-token", c_.SessionToken);
      req.AWSSigV4 = fmt::format("aws:amz:{}:s3", c_.Region.empty() ? "us-east-1" : c_.Region);
      req.User = c_.AccessKeyID + ":" + c_.SecretAccessKey;
    }
    return http_->Do(ctx, req);
  }

  // Returns an empty error for 2xx only, so a redirect that reaches this point counts as a
  // failure. A 404 gets its own type, which lets callers tell a missing object from other failures
  // without parsing the text.
  base::core::Error Check(const http::Response& r, const std::string& op, const std::string& key) const {
    if (r.Status >= 200 && r.Status < 300) return {};
    std::string text = fmt::format("S3 {} {}: {} {}", op, key, r.Status, http::ErrorCode(r.Body));
    // A store refuses or hides what an unsigned request asks for: the cause
    // is then the missing credentials, not the store.
    if (c_.AccessKeyID.empty() && !c_.UnsignedBecause.empty()) {
      text += fmt::format(" (the request went unsigned: {})", c_.UnsignedBecause);
    }
    if (r.Status == 404) return base::core::Make<NotFoundError>(text);
    return base::core::MakeError(text);
  }

  S3Client c_;
  http::ClientPtr http_;
  std::string base_;
};

}  // namespace

BlobStorePtr NewS3Store(S3Client client) { return std::make_unique<S3Store>(std::move(client)); }

base::core::Result<AssumedRole> AssumeRole(const base::core::ContextPtr& ctx, http::Client& http,
                                           const std::string& endpoint, const S3Client& caller,
                                           const std::string& roleArn) {
  // Nanoseconds since the epoch give each call a session name of its own in practice, and digits
  // need no escaping in the body.
  const std::string session = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  http::Request req;
  req.Method = "POST";
  req.URL = endpoint.empty() ? "https://sts.amazonaws.com/" : base::net::http::OverTls(endpoint);
  if (req.URL.find('/', req.URL.find("://") + 3) == std::string::npos) req.URL += "/";
  // Parameters in the sorted order of a canonical query.
  req.Body = "Action=AssumeRole&DurationSeconds=900&RoleArn=" + base::text::PercentEscape(roleArn, false) +
             "&RoleSessionName=" + session + "&Version=2011-06-15";
  req.Headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  if (!caller.AccessKeyID.empty()) {
    if (!caller.SessionToken.empty()) req.Headers.emplace_back("x-amz-security-token", caller.SessionToken);
    req.AWSSigV4 = "aws:amz:us-east-1:sts";
    req.User = caller.AccessKeyID + ":" + caller.SecretAccessKey;
  }
  base::core::Result<http::Response> r = http.Do(ctx, req);
  if (!r.ok()) return base::core::Wrapf(r.error(), "cannot assume the role {}", roleArn);
  if (r->Status < 200 || r->Status >= 300) {
    return base::core::Errorf("cannot assume the role {}: {} {}", roleArn, r->Status, http::ErrorCode(r->Body));
  }
  const std::string prefix = "AssumeRoleResponse/AssumeRoleResult/Credentials/";
  const std::string id = prefix + "AccessKeyId", secret = prefix + "SecretAccessKey", token = prefix + "SessionToken";
  auto texts = base::net::XmlTexts(r->Body, "AssumeRoleResponse", {id, secret, token});
  if (!texts.ok()) return base::core::Wrapf(texts.error(), "cannot assume the role {}", roleArn);
  AssumedRole role;
  for (const auto& [path, text] : *texts) {
    if (path == prefix + "AccessKeyId") role.AccessKeyID = text;
    if (path == prefix + "SecretAccessKey") role.SecretAccessKey = text;
    if (path == prefix + "SessionToken") role.SessionToken = text;
  }
  // A 2xx answer lacking either key is refused: an S3Store given an empty AccessKeyID would send
  // its requests unsigned instead of failing here.
  if (role.AccessKeyID.empty() || role.SecretAccessKey.empty()) {
    return base::core::Errorf("cannot assume the role {}: the answer holds no credentials", roleArn);
  }
  return role;
}

}  // namespace traskel::model::backup::repository
