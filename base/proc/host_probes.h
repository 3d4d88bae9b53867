// Whether an address names this machine.
#pragma once

#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"

namespace traskel::base::proc {

// Turns a host name into its addresses.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual core::Result<std::vector<std::string>> LookupHost(const core::ContextPtr& ctx, const std::string& host) = 0;
};

// The platform's resolver (the system's name service); a look-up ends early
// with the context's error.
Resolver& DefaultResolver();

// True when one of the host's addresses begins with "127" or is "::1".
// A failed look-up reads "error looking up address HOST: CAUSE".
core::Result<bool> IsLocalhost(const core::ContextPtr& ctx, const std::string& host, Resolver& resolver);

}  // namespace traskel::base::proc
