// What the backends of backend.cpp share: the URL rules that the three
// protocols have in common, and each backend's constructor. For the
// backend files only.
#pragma once

#include <string>
#include <string_view>

#include "model/backup/repository/backend.h"

namespace backup::repository::internal {

std::string Lower(std::string s);
// Whether a raw query string holds any key ("=1" counts: its key is the
// empty one).
bool QueryHasKeys(std::string_view raw);
// The rules shared by the three protocols: protocol, opaque part, user info.
util::Error CheckCommon(const ParsedURL& u, std::string_view protocol, std::string_view opaque_text);
// A prefix below the bucket or container, cleaned as a path that cannot
// climb above it; empty for none.
std::string CleanPrefix(const std::string& path);

util::Result<BackendPtr> NewBackendFile(const ParsedURL& u, const BackendDeps& deps);
util::Result<BackendPtr> NewBackendS3(const util::ContextPtr& ctx, const ParsedURL& u, const BackendDeps& deps);
util::Result<BackendPtr> NewBackendAzure(const ParsedURL& u, const BackendDeps& deps);

}  // namespace backup::repository::internal
