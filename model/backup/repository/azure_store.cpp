/*
 * Reads, probes, deletes, creates and lists blobs over Azure Blob Storage's REST interface, signed
 * with the account's shared key. The operations all go through Send, which builds the URL and the
 * string to sign, gets the signature from SharedKeySignature and hands the request to the HTTP
 * client. Check then turns a status outside 2xx into an error, with a type of its own for 404.
 * NewAzureStore decodes the key once up front, so a malformed key fails there and not at the first
 * request.
 */
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <utility>

#include "base/core/textcompat.h"
#include "base/crypto/libcrypto.h"
#include "base/net/xml.h"
#include "base/text/urlquery.h"
#include "model/backup/repository/blob_store.h"
#include "model/backup/repository/http.h"

namespace traskel::model::backup::repository {

namespace {

constexpr const char* kVersion = "2021-12-02";

base::core::Result<std::string> DecodeBase64(const std::string& text) {
  // SharedKeySignature and EncodeBase64 call Crypto() without loading it themselves; they count on
  // this function having run first.
  if (!base::crypto::LoadCrypto().ok()) return base::crypto::LoadCrypto().error();
  if (text.empty() || text.size() % 4 != 0) return base::core::MakeError("the account key is not base64");
  std::string out(text.size() / 4 * 3, '\0');
  int n = base::crypto::Crypto().EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                 reinterpret_cast<const unsigned char*>(text.data()),
                                                 static_cast<int>(text.size()));
  if (n < 0) return base::core::MakeError("the account key is not base64");
  // EVP_DecodeBlock counts padding as data bytes. For "TWE=" it returns 3; the last character
  // other than = is at index 2, so pad is 4 - 2 - 1 = 1 and two bytes remain. Base64 has at most
  // two padding characters, hence the cap.
  size_t pad = text.size() - text.find_last_not_of('=') - 1;
  out.resize(static_cast<size_t>(n) - std::min<size_t>(pad, 2));
  return out;
}

std::string EncodeBase64(const unsigned char* data, size_t len) {
  // Four characters for each started group of three bytes: 32 bytes give 34 / 3 * 4 = 44.
  // EVP_EncodeBlock also writes a NUL after them, which falls on the string's own terminator.
  std::string out((len + 2) / 3 * 4, '\0');
  base::crypto::Crypto().EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  return out;
}

// Escapes each piece between slashes separately, so that the slashes stay path separators. Empty
// pieces are kept: a//b still has both slashes.
std::string EscapePath(const std::string& key) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = key.find('/', start);
    // For the last piece slash is npos, and substr cuts the huge count down to the rest of the
    // key.
    out += base::text::PercentEscape(key.substr(start, slash - start), false);
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

class AzureStore final : public BlobStore {
 public:
  // http_ reads c_.Http, not the moved-from parameter, so c_ must stay declared before http_.
  AzureStore(AzureClient c, std::string key)
      : c_(std::move(c)), key_(std::move(key)), http_(c_.Http ? c_.Http : std::make_shared<http::Client>()) {
    base_ = base::net::http::OverTls(c_.Endpoint);
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
    // The canonical resource names the account, then the URL's path.
    size_t scheme = base_.find("://");
    // The search starts behind "://", whose own slashes would otherwise pass for the start of the
    // path. An endpoint that ends in /dev gives the base path /dev, a bare host gives an empty
    // one.
    size_t path = base_.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    base_path_ = path == std::string::npos ? "" : base_.substr(path);
  }

  base::core::Error Read(const base::core::ContextPtr& ctx, const std::string& key, base::core::Writer& sink) override {
    base::core::Result<http::Response> r = Send(ctx, "GET", key, {}, &sink);
    if (!r.ok()) return r.error();
    return Check(*r, "GET", key);
  }

  base::core::Result<bool> Exists(const base::core::ContextPtr& ctx, const std::string& key) override {
    base::core::Result<http::Response> r = Send(ctx, "HEAD", key, {});
    if (!r.ok()) return r.error();
    // Must come before Check, which would make an error of the 404 that here simply means no.
    if (r->Status == 404) return false;
    if (base::core::Error err = Check(*r, "HEAD", key)) return err;
    return true;
  }

  base::core::Error Delete(const base::core::ContextPtr& ctx, const std::string& key) override {
    base::core::Result<http::Response> r = Send(ctx, "DELETE", key, {});
    if (!r.ok()) return r.error();
    return Check(*r, "DELETE", key);
  }

  base::core::Error Write(const base::core::ContextPtr& ctx, const std::string& key, std::string_view data) override {
    // Send carries no body and signs the content length as empty, so data is refused before a
    // request is made.
    if (!data.empty()) return base::core::MakeError("Azure PUT: only empty blobs are written");
    base::core::Result<http::Response> r = Send(ctx, "PUT", key, {});
    if (!r.ok()) return r.error();
    return Check(*r, "PUT", key);
  }

  // Fetches one page. An empty marker asks for the first; page.Next is the marker for the
  // following one. The delimiter folds keys with a further slash after the prefix into BlobPrefix
  // entries, which are flagged true.
  base::core::Result<Page> ListPage(const base::core::ContextPtr& ctx, const std::string& prefix,
                                    const std::string& marker) override {
    std::map<std::string, std::string> query{{"comp", "list"}, {"restype", "container"}, {"delimiter", "/"},
                                             {"prefix", prefix}};
    if (!marker.empty()) query["marker"] = marker;
    // With an empty key the URL names the container itself.
    base::core::Result<http::Response> r = Send(ctx, "GET", "", query);
    if (!r.ok()) return r.error();
    // A container lists even when nothing in it matches: a 404 is of the
    // container itself (or of an endpoint without the account's path).
    if (r->Status == 404) {
      return base::core::MakeError(
          fmt::format("{}: the container {} is not there; check the container of the repository URL and the account's "
                      "endpoint (TRASKEL_AZURE_BLOB_ENDPOINT, if set)",
                      CheckText(*r, "LIST", prefix), base::core::Quote(c_.Container)));
    }
    if (base::core::Error err = Check(*r, "LIST", prefix)) return err;
    auto texts = base::net::XmlTexts(
        r->Body, "EnumerationResults",
        {"EnumerationResults/Blobs/Blob/Name", "EnumerationResults/Blobs/Blob/Properties/Content-Length",
         "EnumerationResults/Blobs/BlobPrefix/Name", "EnumerationResults/NextMarker"});
    if (!texts.ok()) return base::core::Wrapf(texts.error(), "Azure LIST {}", prefix);
    Page page;
    // A blob's length follows its name.
    std::optional<std::string> sized;
    for (const auto& [path, text] : *texts) {
      if (path == "EnumerationResults/Blobs/Blob/Name") {
        page.Entries.push_back({text, false});
        sized = text;
      } else if (path == "EnumerationResults/Blobs/Blob/Properties/Content-Length") {
        // A length that does not parse leaves the blob listed but without an entry in Sizes. The
        // reset below keeps a later length from being given to the same name.
        if (std::optional<uint64_t> size = http::ParseSize(text); size && sized) page.Sizes[*sized] = *size;
        sized.reset();
      } else if (path == "EnumerationResults/Blobs/BlobPrefix/Name") {
        page.Entries.push_back({text, true});
      } else if (path == "EnumerationResults/NextMarker") {
        page.Next = text;
      }
    }
    // Merges blobs and prefixes into one order by key, within this page only.
    std::sort(page.Entries.begin(), page.Entries.end(),
              [](const ListEntry& a, const ListEntry& b) { return a.Key < b.Key; });
    return page;
  }

 private:
  base::core::Result<http::Response> Send(const base::core::ContextPtr& ctx, const std::string& method,
                                          const std::string& key, const std::map<std::string, std::string>& query,
                                          base::core::Writer* sink = nullptr) {
    std::string path = "/" + EscapePath(c_.Container) + (key.empty() ? "" : "/" + EscapePath(key));
    std::string url = base_ + path;
    // With account dev and an endpoint path /dev, container c gives /dev/dev/c: the account is
    // named once for itself and once as part of the path.
    std::string resource = "/" + c_.Account + base_path_ + path;
    bool first = true;
    for (const auto& [name, value] : query) {  // std::map: sorted by name
      url += (first ? "?" : "&") + name + "=" + base::text::PercentEscape(value, false);
      // The URL has the value escaped, the signed text has it raw. The service rebuilds this text
      // from the request, so both must describe the same parameters.
      resource += "\n" + name + ":" + value;
      first = false;
    }
    const std::string date = HttpDate();
    std::vector<std::pair<std::string, std::string>> ms = {{"x-ms-date", date}, {"x-ms-version", kVersion}};
    // Goes to the front because the signed headers must be sorted by name: x-ms-blob-type,
    // x-ms-date, x-ms-version. A further header has to keep that order.
    if (method == "PUT") ms.insert(ms.begin(), {"x-ms-blob-type", "BlockBlob"});
    std::string canonical_headers;
    for (const auto& [name, value] : ms) canonical_headers += name + ":" + value + "\n";
    // VERB, then Content-Encoding, -Language, -Length (empty for none),
    // -MD5, -Type, Date, If-Modified-Since, If-Match, If-None-Match,
    // If-Unmodified-Since and Range, all empty here.
    std::string to_sign = method + "\n\n\n\n\n\n\n\n\n\n\n\n" + canonical_headers + resource;
    base::core::Result<std::string> sig = SharedKeySignature(key_, to_sign);
    if (!sig.ok()) return sig.error();
    http::Request req;
    req.Method = method;
    req.URL = url;
    req.Sink = sink;
    // The same list that was signed, date included; a header changed after signing would make the
    // signature invalid.
    req.Headers = ms;
    req.Headers.emplace_back("Authorization", "SharedKey " + c_.Account + ":" + *sig);
    return http_->Do(ctx, req);
  }

  static std::string CheckText(const http::Response& r, const std::string& op, const std::string& key) {
    return fmt::format("Azure {} {}: {} {}", op, key, r.Status, http::ErrorCode(r.Body));
  }

  static base::core::Error Check(const http::Response& r, const std::string& op, const std::string& key) {
    if (r.Status >= 200 && r.Status < 300) return {};
    std::string text = CheckText(r, op, key);
    if (r.Status == 404) return base::core::Make<NotFoundError>(text);
    // A wrong key and a wrong account look alike to the store: it cannot
    // verify the signature.
    if (r.Status == 403) {
      text += ": the store refuses the account or its key; check AZURE_STORAGE_ACCOUNT and AZURE_STORAGE_KEY";
    }
    return base::core::MakeError(text);
  }

  AzureClient c_;
  // Still in base64; SharedKeySignature decodes it for each request.
  std::string key_;
  http::ClientPtr http_;
  // Has no trailing slash, since Send appends a path that begins with one.
  std::string base_;
  std::string base_path_;
};

}  // namespace

// HMAC-SHA256 of the text under the decoded key, returned in base64.
base::core::Result<std::string> SharedKeySignature(const std::string& key_base64, const std::string& string_to_sign) {
  base::core::Result<std::string> key = DecodeBase64(key_base64);
  if (!key.ok()) return key.error();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (base::crypto::Crypto().HMAC(base::crypto::Crypto().EVP_sha256(), key->data(), static_cast<int>(key->size()),
                                  reinterpret_cast<const unsigned char*>(string_to_sign.data()), string_to_sign.size(),
                                  mac, &len) == nullptr) {
    return base::core::MakeError("cannot sign the request");
  }
  return EncodeBase64(mac, len);
}

base::core::Result<BlobStorePtr> NewAzureStore(AzureClient client) {
  // Decoded only to check it; the store keeps the base64 text.
  base::core::Result<std::string> key = DecodeBase64(client.Key);
  if (!key.ok()) return key.error();
  // Copied before the move below takes client.Key along.
  std::string text = client.Key;
  return BlobStorePtr(std::make_unique<AzureStore>(std::move(client), std::move(text)));
}

}  // namespace traskel::model::backup::repository
