// The network failure of the release index, which callers tell apart from its
// other failures.
#pragma once

#include <string>

#include "base/core/error.h"

namespace traskel::brisel {

// A network failure of the release index, so that callers can tell it apart;
// its message is the cause's message unchanged.
class PackageIndexNetworkErr final : public util::ErrorInfo {
 public:
  explicit PackageIndexNetworkErr(util::Error download_err)
      : util::ErrorInfo(download_err), DownloadErr(std::move(download_err)) {}
  std::string Message() const override;
  util::Error DownloadErr;
};

}  // namespace traskel::brisel
