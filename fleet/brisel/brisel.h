// The release service: one JSON index per channel, product and version, and
// the package files the indexes point to. The client keeps nothing between
// calls; every operation fetches the index again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/flags/value.h"
#include "base/fs/fs.h"
#include "base/net/downloader.h"
#include "fleet/pkg/types.h"

namespace traskel::base::io {
class API;
}

namespace traskel::fleet::brisel {

inline constexpr std::string_view kDefaultChannel = "production";
inline constexpr std::string_view kDefaultTag = "latest";

// Where the release service is: its https base address (no trailing "/")
// and the offline installation guide named in network errors; and what its
// answers may take. An index is a few kilobytes and a package file a few
// hundred megabytes: an answer past its bound is refused, naming it.
struct Service {
  std::string BaseURL;
  std::string GuideURL;
  // An index: at most this many bytes (decoded), whole within this time
  // (the lookup under both product names together).
  size_t IndexBytes = size_t(4) << 20;
  std::chrono::milliseconds IndexTime = std::chrono::seconds(60);
  // A package file: at most this many bytes (as they came: no coding is
  // asked for); its time is the downloader's (it ends a transfer that
  // stalls or trickles).
  uint64_t PackageBytes = uint64_t(4) << 30;
};

// The service of this process, as fleet::brisel::ReleaseServiceFromEnv reads it
// (TRASKEL_RELEASE_SERVICE_URL, else the public one). Refuses an address
// that is not https.
base::core::Result<Service> DefaultService();
base::core::Result<Service> NewService(std::string base_url);

// The value of a version flag: "[channel:]tag".
class ReleaseSpec final : public base::flags::FlagValue {
 public:
  std::string Channel;
  std::string Tag;

  // Never fails.
  base::core::Error Set(std::string_view text) override;
  // "channel:tag"; production:latest when never set.
  std::string String() const override;
  std::string Type() const override { return "VERSION"; }
  bool IsSet() const { return is_set_; }

 private:
  bool is_set_ = false;
};

// A resolved release.
struct PackageSpec {
  std::string Name;  // the package name the index lists the file under
  std::string Version;
  std::string CommitHash;
  std::string Channel;
};

struct IndexPackage {
  std::string Path;       // relative to the base address
  std::string Sha256Sum;  // hexadecimal, either case
};

struct IndexEntry {
  std::string ReleaseID;
  std::string Version;
  std::string Commit;
  std::map<std::string, IndexPackage> Packages;
};

// Splits at the first ":" only; without one the channel is production.
std::pair<std::string, std::string> parseChannelTag(std::string_view text);

std::string makeIndexURL(const Service& service, std::string_view channel,
                         std::string_view product, std::string_view tag);

base::core::Result<PackageSpec> ResolveServerVersion(const base::core::ContextPtr& ctx, base::io::API* logger,
                                                     const base::net::URLDownloader& downloader, const Service& service,
                                                     std::string_view channel_version, pkg::Type type);

// Removes a downloaded file.
using Cleanup = std::function<void()>;

// Downloads the package of `type` for the release into a new temporary file
// and verifies its SHA-256 digest. On any failure no file is left.
base::core::Result<std::pair<std::string, Cleanup>> DownloadServer(const base::core::ContextPtr& ctx,
                                                                   base::io::API* logger, base::fs::Fs& fs,
                                                                   const Service& service,
                                                                   std::string_view channel_version, pkg::Type type,
                                                                   const base::net::URLDownloader& downloader);

base::core::Result<std::string> GetProductionCommitHash(const base::core::ContextPtr& ctx, base::io::API* logger,
                                                        const base::net::URLDownloader& downloader,
                                                        const Service& service, std::string_view version);

}  // namespace traskel::fleet::brisel
