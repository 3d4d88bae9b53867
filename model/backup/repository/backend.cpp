// The backend that a repository URL names, chosen by its scheme.
#include "model/backup/repository/backend.h"

#include <fmt/format.h>

#include "base/core/textcompat.h"
#include "base/proc/host_queries.h"
#include "base/text/urlquery.h"
#include "model/backup/repository/backend_internal.h"

namespace traskel::model::backup::repository {

std::string RepositoryIDOf(const Backend& backend) { return fmt::format("{}://{}", backend.Protocol(), backend.Path()); }

base::core::Result<BackendPtr> NewBackend(const base::core::ContextPtr& ctx, std::string_view location,
                                          const BackendDeps& deps) {
  if (location.empty()) return base::core::MakeError("cannot create a backend for an empty location");
  base::core::Result<ParsedURL> u = ParseURL(location);
  if (!u.ok()) {
    // The doubled braces are fmt's escape for literal ones; the user sees
    // {protocol}://{path}[?{options}].
    return base::core::Wrapf(u.error(),
                             "failed to create a backend for {} (valid repositories are of the form "
                             "{{protocol}}://{{path}}[?{{options}}], e.g., s3://foo/bar?region=eu-central-1)",
                             base::core::Quote(location));
  }
  // A further scheme needs its constant in backend.h, a branch here and a mention in the message
  // below.
  if (u->Scheme == kProtocolFile) return internal::NewBackendFile(*u, deps);
  if (u->Scheme == kProtocolS3) return internal::NewBackendS3(ctx, *u, deps);
  if (u->Scheme == kProtocolAzure) return internal::NewBackendAzure(*u, deps);
  // Reached when the URL parses but its scheme matches none of the three.
  return base::core::Wrap(base::core::Errorf("protocol {} is not recognized (expected one of file://, s3://, azure://)",
                                             base::core::Quote(u->Scheme)),
                          "failed to create a backend");
}

}  // namespace traskel::model::backup::repository
