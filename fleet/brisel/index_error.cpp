/*
 * Answers a request for the message by delegating to the wrapped error.
 */
#include "fleet/brisel/index_error.h"

namespace traskel::fleet::brisel {

std::string PackageIndexNetworkErr::Message() const { return DownloadErr.Message(); }

}  // namespace traskel::fleet::brisel
