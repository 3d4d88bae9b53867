/*
 * Starts from the default address and no CA file, then lets each non-empty variable replace one
 * field. The first unacceptable value ends the call with an error.
 */
#include "fleet/brisel/release_service.h"

#include "base/core/textcompat.h"

namespace traskel::fleet::brisel {

base::core::Result<ReleaseService> ReleaseServiceFromEnv(const base::proc::EnvLookup& lookup) {
  ReleaseService service{std::string(kDefaultReleaseServiceURL), ""};
  if (std::optional<std::string> url = lookup(kReleaseServiceURLVariable); url && !url->empty()) {
    std::string base = *url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.rfind("https://", 0) != 0 || base.size() == 8) {
      return base::core::Errorf("{} must be an https:// address, not {}", kReleaseServiceURLVariable,
                                base::core::Quote(*url));
    }
    service.BaseURL = base;
  }
  if (std::optional<std::string> ca = lookup(kReleaseServiceCAFileVariable); ca && !ca->empty()) {
    if ((*ca)[0] != '/') {
      return base::core::Errorf("{} must be an absolute path, not {}", kReleaseServiceCAFileVariable,
                                base::core::Quote(*ca));
    }
    service.CAFile = *ca;
  }
  return service;
}

}  // namespace traskel::fleet::brisel
