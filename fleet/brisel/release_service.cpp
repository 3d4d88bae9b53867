#include "fleet/brisel/release_service.h"

#include "base/core/textcompat.h"

namespace traskel::config {

util::Result<ReleaseService> ReleaseServiceFromEnv(const util::EnvLookup& lookup) {
  ReleaseService service{std::string(kDefaultReleaseServiceURL), ""};
  if (std::optional<std::string> url = lookup(kReleaseServiceURLVariable); url && !url->empty()) {
    std::string base = *url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.rfind("https://", 0) != 0 || base.size() == 8) {
      return util::Errorf("{} must be an https:// address, not {}", kReleaseServiceURLVariable, util::Quote(*url));
    }
    service.BaseURL = base;
  }
  if (std::optional<std::string> ca = lookup(kReleaseServiceCAFileVariable); ca && !ca->empty()) {
    if ((*ca)[0] != '/') {
      return util::Errorf("{} must be an absolute path, not {}", kReleaseServiceCAFileVariable, util::Quote(*ca));
    }
    service.CAFile = *ca;
  }
  return service;
}

}  // namespace traskel::config
