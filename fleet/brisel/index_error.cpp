#include "fleet/brisel/index_error.h"

namespace traskel::brisel {

std::string PackageIndexNetworkErr::Message() const { return DownloadErr.Message(); }

}  // namespace traskel::brisel
