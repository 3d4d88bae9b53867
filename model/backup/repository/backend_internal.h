// What the backends of backend.cpp share: the URL rules that the three
// protocols have in common, and each backend's constructor. For the
// backend files only.
#pragma once

#include <string>
#include <string_view>

#include "model/backup/repository/backend.h"

namespace traskel::model::backup::repository::internal {

// Whether a raw query string holds any key ("=1" counts: its key is the
// empty one).
bool QueryHasKeys(std::string_view raw);
// The rules shared by the three protocols: protocol, opaque part, user info.
base::core::Error CheckCommon(const ParsedURL& u, std::string_view protocol, std::string_view opaque_text);
// A prefix below the bucket or container, cleaned as a path that cannot
// climb above it; empty for none.
std::string CleanPrefix(const std::string& path);

base::core::Result<BackendPtr> NewBackendFile(const ParsedURL& u, const BackendDeps& deps);
base::core::Result<BackendPtr> NewBackendS3(const base::core::ContextPtr& ctx, const ParsedURL& u,
                                            const BackendDeps& deps);
base::core::Result<BackendPtr> NewBackendAzure(const ParsedURL& u, const BackendDeps& deps);

}  // namespace traskel::model::backup::repository::internal
