// The unlimited-storage location of the blob-storage benchmark, as the user
// names it with one URL ({protocol}://{path}[?{options}]), and the storage
// clause that the benchmark database is created ON.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/io/api.h"
#include "base/proc/cmd.h"
#include "model/backup/repository/backend.h"

namespace traskel::ops::report::sinkless_storage {

struct StorageInfo {
  // The options of the query part; none without a query part or pairs.
  std::optional<std::map<std::string, std::string>> config;
  // For s3 only: what the server is handed in the CREDENTIALS part.
  std::optional<model::backup::repository::CredentialsS3> credentials;
  // Host and path joined and cleaned, decoded; empty when both are.
  std::string path;
  // The scheme in lower case; empty for an absolute path.
  std::string protocol;

  // "<PROTOCOL> "<path>" [CONFIG '<json>'] [CREDENTIALS '<json>']". The
  // credentials stand in it in the clear: the server needs them there.
  base::core::Result<std::string> GetSinklessSettings() const;
};

// Parses the location (the repository URL parse of the backups, not split
// at "#"); for s3 asks GetCredentialsS3 with `exec` and `getAWSCreds`. Every
// credential found is registered with `io`'s HideSecret (when given) before
// this returns.
base::core::Result<StorageInfo> NewStorageInfo(const base::core::ContextPtr& ctx, std::string_view location,
                                               const base::proc::Commander& exec,
                                               const model::backup::repository::GetAWSCreds& getAWSCreds,
                                               base::io::API* io = nullptr);

// The clause with the single-quoted JSON after CREDENTIALS replaced by
// "*****", for texts that are shown or stored.
std::string MaskCredentials(std::string_view text, const StorageInfo& info);

}  // namespace traskel::ops::report::sinkless_storage
