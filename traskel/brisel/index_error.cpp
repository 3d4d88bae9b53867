/*
 * Gives the network error the message of the download error it holds, unchanged.
 */
#include "traskel/brisel/index_error.h"

namespace util {

std::string PackageIndexNetworkErr::Message() const { return DownloadErr.Message(); }

}  // namespace util
