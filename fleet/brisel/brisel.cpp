/*
 * Looks up server releases in the JSON indexes of a release service and downloads the package file
 * an index points to. ResolveServerVersion and DownloadServer both go through FindPackage, which
 * splits channel from tag, has getPackageIndex fetch and decode the index, and picks the package
 * for the wanted type. GetProductionCommitHash asks getPackageIndex directly. DownloadServer then
 * has getBriselProduct stream the package into a temporary file while hashing it, and removes that
 * file if anything fails. The bounds on size and time travel in the Service value.
 */
#include "fleet/brisel/brisel.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/core/errors.h"
#include "base/core/textcompat.h"
#include "base/crypto/libcrypto.h"
#include "base/io/api.h"
#include "base/text/text_format.h"
#include "fleet/brisel/index_error.h"
#include "fleet/brisel/release_service.h"

namespace traskel::fleet::brisel {

namespace {

constexpr std::string_view kProduct = "quarneldbserver";
// Asked for only after a request under kProduct has failed with time still left.
constexpr std::string_view kOldProduct = "dravikserver";

// The value of `key` in `object`, its letter case not significant.
const nlohmann::json* Field(const nlohmann::json& object, std::string_view key) {
  // An exact match wins over one that differs in case, so an object holding both "version" and
  // "Version" gives a definite answer.
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
  std::string want = base::text::Lower(key);
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (base::text::Lower(it.key()) == want) return &*it;
  }
  return nullptr;
}

// A missing or null member is no error and leaves out untouched, so the fields of an IndexEntry
// stay empty strings; only a value of another type is refused.
base::core::Error ReadString(const nlohmann::json& object, std::string_view key, std::string& out) {
  const nlohmann::json* v = Field(object, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) {
    return base::core::Errorf("json: cannot unmarshal {} into field {} of type string", v->type_name(), key);
  }
  out = v->get<std::string>();
  return {};
}

base::core::Result<IndexEntry> DecodeIndex(const std::string& body) {
  // The false turns parse exceptions off; bad input then yields a discarded value, which the next
  // line tests.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return base::core::MakeError("invalid JSON document");
  if (!doc.is_object()) return base::core::Errorf("json: cannot unmarshal {} into an index", doc.type_name());
  IndexEntry entry;
  if (auto err = ReadString(doc, "releaseID", entry.ReleaseID)) return err;
  if (auto err = ReadString(doc, "version", entry.Version)) return err;
  if (auto err = ReadString(doc, "commit", entry.Commit)) return err;
  // An index without packages decodes well and has an empty map; FindPackage then reports that
  // there is no release for the package manager.
  if (const nlohmann::json* packages = Field(doc, "packages"); packages && !packages->is_null()) {
    if (!packages->is_object()) return base::core::MakeError("json: \"packages\" is not an object");
    for (auto it = packages->begin(); it != packages->end(); ++it) {
      if (!it->is_object()) return base::core::Errorf("json: package {} is not an object", it.key());
      IndexPackage p;
      if (auto err = ReadString(*it, "Path", p.Path)) return err;
      if (auto err = ReadString(*it, "Sha256Sum", p.Sha256Sum)) return err;
      // The map key keeps its letter case, unlike the member names, and FindPackage looks it up
      // exactly.
      entry.Packages[it.key()] = std::move(p);
    }
  }
  return entry;
}

// The whole index, at most `limit` bytes of it.
base::core::Result<std::string> ReadBody(base::net::ReadCloser& body, const std::string& url, size_t limit) {
  std::string data;
  char buf[16384];
  while (true) {
    auto n = body.Read(buf, sizeof buf);
    if (!n.ok()) return base::core::Wrap(n.error(), "the release service did not send its whole index");
    // A read of zero bytes marks the end of the body.
    if (*n == 0) return data;
    // Checked before appending, so data never grows past limit. With the default of 4 << 20, a
    // body of exactly 4194304 bytes passes and one more byte is refused.
    if (data.size() + *n > limit) {
      return base::core::Errorf(
          "failed to read {}: the release service's index is larger than {} bytes, more than "
          "an index holds",
          url, limit);
    }
    data.append(buf, *n);
  }
}

// An index fetch cut short by its own deadline (not the caller's) says so.
base::core::Error IndexDeadline(const base::core::ContextPtr& ctx, const base::core::ContextPtr& attempt,
                                const Service& service, const std::string& url, base::core::Error err) {
  // Only the attempt's own deadline is reworded. If the attempt is still running, or the caller's
  // context has ended as well, err already tells the cause.
  if (!attempt->Done() || ctx->Done()) return err;
  return base::core::Errorf("failed to read {}: the release service sent no whole index within {}", url,
                            base::core::FormatDuration(service.IndexTime));
}

struct Index {
  IndexEntry entry;
  // True when the index came from kOldProduct; FindPackage then looks for the package under its
  // old name too.
  bool old_name = false;
};

// Fetches and decodes one index, trying both product names. Failed requests come back as
// PackageIndexNetworkErr, which callers test for to add advice; failures while reading or parsing
// do not carry that type.
base::core::Result<Index> getPackageIndex(const base::core::ContextPtr& ctx, base::io::API* logger,
                                          const base::net::URLDownloader& downloader, const Service& service,
                                          std::string_view channel, std::string_view tag) {
  std::string url = makeIndexURL(service, channel, kProduct, tag);
  logger->Debugf("Fetching package meta from {}", url);
  Index index;
  // One bound for the whole lookup, under both names: the old name is
  // asked within what the current one left of it, and not at all once the
  // current one used it up.
  auto [attempt, cancel] = base::core::WithTimeout(ctx, service.IndexTime);
  auto body = downloader(attempt, url);
  if (!body.ok()) {
    // Any failure before the deadline, not just a missing index, leads on to the old name. The
    // first error is then dropped, and if the second request fails too, only its error is
    // reported.
    if (attempt->Done()) {
      // IndexDeadline must run before cancel(), because it asks attempt whether it is done.
      auto err = IndexDeadline(ctx, attempt, service, url, body.error());
      cancel();
      return base::core::Make<brisel::PackageIndexNetworkErr>(err);
    }
    // Reassigning url makes the later messages name the address that was asked last.
    url = makeIndexURL(service, channel, kOldProduct, tag);
    logger->Debugf(
        "quarneldb-server package index not found for specified channel and version, trying "
        "dravik-server: \n{}",
        url);
    body = downloader(attempt, url);
    if (!body.ok()) {
      auto err = IndexDeadline(ctx, attempt, service, url, body.error());
      cancel();
      return base::core::Make<brisel::PackageIndexNetworkErr>(err);
    }
    index.old_name = true;
  }
  // Still covered by attempt, so a body that arrives too slowly counts against the same time as
  // the requests; cancel() has to wait until the reading is over.
  auto data = ReadBody(**body, url, service.IndexBytes);
  (*body)->Close();
  if (!data.ok()) {
    auto err = IndexDeadline(ctx, attempt, service, url, data.error());
    cancel();
    return err;
  }
  cancel();
  auto entry = DecodeIndex(*data);
  if (!entry.ok()) return base::core::Wrap(entry.error(), "failed to parse json");
  index.entry = std::move(*entry);
  return index;
}

// What a lookup yields: the decoded index together with the one package chosen from it and the
// name it was listed under.
struct Found {
  Index index;
  std::string channel;
  std::string name;
  IndexPackage package;
};

base::core::Result<Found> FindPackage(const base::core::ContextPtr& ctx, base::io::API* logger,
                                      const base::net::URLDownloader& downloader, const Service& service,
                                      std::string_view channel_version, pkg::Type type) {
  // For example, "beta:1.2" asks for tag 1.2 in channel beta, and plain "1.2" asks for it in
  // production.
  auto [channel, tag] = parseChannelTag(channel_version);
  auto index = getPackageIndex(ctx, logger, downloader, service, channel, tag);
  if (!index.ok()) {
    // Only a failed request gets the advice about network access; other errors, such as a
    // malformed index, pass through unchanged.
    if (index.error().As<brisel::PackageIndexNetworkErr>()) {
      return base::core::Wrapf(index.error(),
                               "A network error occurred while retrieving package metadata for "
                               "dravik-server ({}).  Please check that this machine can connect to {}.  "
                               "If this machine does not have network access, refer to our offline "
                               "install guide: {}",
                               channel_version, service.BaseURL, service.GuideURL);
    }
    return index.error();
  }
  // The names must come from the same generation as the index, since each index is searched for
  // one name only.
  std::string name = index->old_name ? type.GetOldBriselPackageName() : type.GetBriselPackageName();
  auto it = index->entry.Packages.find(name);
  if (it == index->entry.Packages.end()) {
    return base::core::Errorf("version {} has no release for package manager {}", channel_version, type.String());
  }
  // Copied out because it points into the index, which is moved into the result next.
  IndexPackage package = it->second;
  return Found{std::move(*index), channel, name, std::move(package)};
}

// Turns hexadecimal text into raw bytes, two digits to a byte: "4f" gives 4 * 16 + 15 = 79. An odd
// length or a character that is no hex digit is an error.
base::core::Result<std::string> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return base::core::MakeError("encoding/hex: odd length hex string");
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // When both characters of the pair are bad, the first is the one reported.
      char bad = hi < 0 ? text[i] : text[i + 1];
      return base::core::Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", static_cast<unsigned char>(bad), bad);
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Streams the package into out and checks its digest at the end. Bytes reach out before they are
// verified, so on an error the caller must discard what was written.
base::core::Error getBriselProduct(const base::core::ContextPtr& ctx, base::io::API* logger, const Service& service,
                                   const IndexPackage& package, const base::net::URLDownloader& downloader,
                                   base::core::Writer& out) {
  // Decoded before the request, so a malformed checksum fails without downloading anything.
  auto want = DecodeHex(package.Sha256Sum);
  if (!want.ok()) return want.error();
  const base::core::Result<base::crypto::CryptoApi>& crypto = base::crypto::LoadCrypto();
  if (!crypto.ok()) return crypto.error();
  std::string url = service.BaseURL + "/" + package.Path;
  logger->Debugf("Downloading {}", url);
  // A package is an archive already: asked for without a coding, its bytes
  // are counted and hashed as they come.
  auto body = downloader(ctx, url, base::net::Content::kArchive);
  if (!body.ok()) {
    return base::core::Wrapf(body.error(),
                             "A network error occurred while downloading {}.  Please check that this "
                             "machine can connect to {}.  If this machine does not have network "
                             "access, refer to our offline install guide: {}",
                             url, service.BaseURL, service.GuideURL);
  }
  // The deleter frees the digest context on every return path below.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(crypto->EVP_MD_CTX_new(), crypto->EVP_MD_CTX_free);
  crypto->EVP_DigestInit_ex(md.get(), crypto->EVP_sha256(), nullptr);
  char buf[64 * 1024];
  // Errors inside the loop are kept here instead of being returned at once, so that the body is
  // closed first.
  base::core::Error copy_err;
  uint64_t copied = 0;
  while (true) {
    auto n = (*body)->Read(buf, sizeof buf);
    if (!n.ok()) {
      copy_err = n.error();
      break;
    }
    if (*n == 0) break;
    copied += *n;
    // Tested before hashing and writing, so the chunk that crosses the bound never reaches out.
    // The count is 64 bits wide because the default bound, 4 << 30 or 4294967296, does not fit in
    // 32.
    if (copied > service.PackageBytes) {
      copy_err = base::core::Errorf(
          "failed to read {}: the release service's package is larger than {} bytes, more "
          "than a server package holds",
          url, service.PackageBytes);
      break;
    }
    // The same bytes are hashed and written, so the digest describes what the file was given.
    crypto->EVP_DigestUpdate(md.get(), buf, *n);
    if (auto err = out.Write(std::string_view(buf, *n))) {
      copy_err = err;
      break;
    }
  }
  (*body)->Close();
  if (copy_err) return copy_err;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  crypto->EVP_DigestFinal_ex(md.get(), digest, &len);
  // Raw bytes are compared, so the letter case of the listed checksum does not matter.
  if (std::string_view(reinterpret_cast<char*>(digest), len) != *want) {
    return base::core::Errorf("failed checksum validation: expected {}", package.Sha256Sum);
  }
  return {};
}

}  // namespace

// Builds a Service from an address and the fixed guide link; the size and time bounds keep their
// defaults from the struct. Trailing slashes go because makeIndexURL and getBriselProduct add
// their own.
base::core::Result<Service> NewService(std::string base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  if (base_url.rfind("https://", 0) != 0) {
    return base::core::Errorf("the release service address {} is not an https address", base::core::Quote(base_url));
  }
  return Service{std::move(base_url), std::string(brisel::kOfflineInstallationGuideURL)};
}

// Takes only the address from the environment lookup; NewService checks it and sets the guide.
base::core::Result<Service> DefaultService() {
  auto service = brisel::ReleaseServiceFromEnv();
  if (!service.ok()) return service.error();
  return NewService(service->BaseURL);
}

// Text without a colon sets Channel to production, so "1.2" afterwards prints as "production:1.2".
base::core::Error ReleaseSpec::Set(std::string_view text) {
  std::tie(Channel, Tag) = parseChannelTag(text);
  is_set_ = true;
  return {};
}

std::string ReleaseSpec::String() const {
  if (!is_set_) return std::string(kDefaultChannel) + ":" + std::string(kDefaultTag);
  // Channel is empty when the text began with a colon: ":1.2" prints as "production:1.2".
  return (Channel.empty() ? std::string(kDefaultChannel) : Channel) + ":" + Tag;
}

// The parts are copies and do not depend on text afterwards. "a:b:c" gives "a" and "b:c", and
// "beta:" gives an empty tag.
std::pair<std::string, std::string> parseChannelTag(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {std::string(kDefaultChannel), std::string(text)};
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

// Channel production, product quarneldbserver and tag latest give the path
// /production/index/quarneldbserver/latest.json after the base address.
std::string makeIndexURL(const Service& service, std::string_view channel,
                         std::string_view product, std::string_view tag) {
  return service.BaseURL + "/" + std::string(channel) + "/index/" + std::string(product) + "/" +
         std::string(tag) + ".json";
}

// Fetches the index but no package. Version is the one the index states, so a tag such as latest
// resolves to whatever release it stands for at that moment.
base::core::Result<PackageSpec> ResolveServerVersion(const base::core::ContextPtr& ctx, base::io::API* logger,
                                                     const base::net::URLDownloader& downloader, const Service& service,
                                                     std::string_view channel_version, pkg::Type type) {
  auto found = FindPackage(ctx, logger, downloader, service, channel_version, type);
  if (!found.ok()) return found.error();
  return PackageSpec{found->name, found->index.entry.Version, found->index.entry.Commit,
                     found->channel};
}

// On success the caller owns the file and runs the returned Cleanup when done with it.
base::core::Result<std::pair<std::string, Cleanup>> DownloadServer(const base::core::ContextPtr& ctx,
                                                                   base::io::API* logger, base::fs::Fs& fs,
                                                                   const Service& service,
                                                                   std::string_view channel_version, pkg::Type type,
                                                                   const base::net::URLDownloader& downloader) {
  auto found = FindPackage(ctx, logger, downloader, service, channel_version, type);
  if (!found.ok()) return found.error();
  // The temporary name is built from the current package name even when the package was found
  // under the old one.
  auto file = base::fs::TempFile(fs, "", type.GetBriselPackageName());
  if (!file.ok()) return file.error();
  std::string name = (*file)->Name();
  logger->Debugf("Downloading from Brisel into {}", name);
  if (auto err = getBriselProduct(ctx, logger, service, found->package, downloader, **file)) {
    (*file)->Close().Ignore();
    fs.Remove(name).Ignore();
    return err;
  }
  // A failed close counts as a failed download, since written data may not have reached the file.
  if (auto err = (*file)->Close()) {
    fs.Remove(name).Ignore();
    return err;
  }
  // Holds fs by reference and logger by pointer, so both must outlive the cleanup; name is copied.
  Cleanup cleanup = [&fs, logger, name] {
    // An error converts to true, so the message is logged only when removal failed, and the caller
    // is not told otherwise.
    if (fs.Remove(name)) logger->Debugf("failed to remove downloaded file: {}", name);
  };
  return std::make_pair(name, std::move(cleanup));
}

// The version is used whole as the tag in the production channel, without parseChannelTag, so a
// colon in it would not select a channel. The result is empty if the index names no commit.
base::core::Result<std::string> GetProductionCommitHash(const base::core::ContextPtr& ctx, base::io::API* logger,
                                                        const base::net::URLDownloader& downloader,
                                                        const Service& service, std::string_view version) {
  auto index = getPackageIndex(ctx, logger, downloader, service, kDefaultChannel, version);
  if (!index.ok()) {
    if (index.error().As<brisel::PackageIndexNetworkErr>()) {
      return base::core::Wrapf(index.error(),
                               "A network error occurred while retrieving package metadata for "
                               "quarneldb-server ({}).  Please check that this machine can connect to {}",
                               version, service.BaseURL);
    }
    return index.error();
  }
  return index->entry.Commit;
}

}  // namespace traskel::fleet::brisel
