// The backend that a repository URL names, chosen by its scheme.
#include "model/backup/repository/backend.h"

#include <fmt/format.h>

#include "base/core/textcompat.h"
#include "base/proc/host_queries.h"
#include "base/text/urlquery.h"
#include "model/backup/repository/backend_internal.h"

namespace backup::repository {

std::string RepositoryIDOf(const Backend& backend) { return fmt::format("{}://{}", backend.Protocol(), backend.Path()); }

util::Result<BackendPtr> NewBackend(const util::ContextPtr& ctx, std::string_view location, const BackendDeps& deps) {
  if (location.empty()) return util::MakeError("cannot create a backend for an empty location");
  util::Result<ParsedURL> u = ParseURL(location);
  if (!u.ok()) {
    return util::Wrapf(u.error(),
                       "failed to create a backend for {} (valid repositories are of the form "
                       "{{protocol}}://{{path}}[?{{options}}], e.g., s3://foo/bar?region=eu-central-1)",
                       util::Quote(location));
  }
  if (u->Scheme == kProtocolFile) return internal::NewBackendFile(*u, deps);
  if (u->Scheme == kProtocolS3) return internal::NewBackendS3(ctx, *u, deps);
  if (u->Scheme == kProtocolAzure) return internal::NewBackendAzure(*u, deps);
  return util::Wrap(util::Errorf("protocol {} is not recognized (expected one of file://, s3://, azure://)",
                                 util::Quote(u->Scheme)),
                    "failed to create a backend");
}

}  // namespace backup::repository
