// The network failure of the release index, which callers tell apart from its
// other failures.
#pragma once

#include <string>

#include "base/core/error.h"

namespace traskel::fleet::brisel {

// A network failure of the release index, so that callers can tell it apart;
// its message is the cause's message unchanged.
class PackageIndexNetworkErr final : public base::core::ErrorInfo {
 public:
  explicit PackageIndexNetworkErr(base::core::Error download_err)
      : base::core::ErrorInfo(download_err), DownloadErr(std::move(download_err)) {}
  std::string Message() const override;
  base::core::Error DownloadErr;
};

}  // namespace traskel::fleet::brisel
