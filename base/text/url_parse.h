// The authority of a URL as the programs read it ("scheme://user:password@
// host:port/path?query#fragment"), with the checks and error texts of the
// Go URL parser that the programs' users know.
#pragma once

#include <string>
#include <string_view>

#include "base/core/result.h"

namespace traskel::base::text {

struct URLParts {
  std::string Scheme;    // folded to lower case; empty without "scheme:"
  std::string Username;  // decoded
  std::string HostPort;  // decoded, brackets of an IPv6 address kept
};

// Fails with "parse \"<raw>\": <cause>" for a control character ("net/url:
// invalid control character in URL"), a host opening "[" without "]"
// ("missing ']' in host"), a port that is not digits ("invalid port \":x\"
// after host"), a character no host holds ("invalid character \" \" in host
// name"), a user part with a character it may not hold ("net/url: invalid
// userinfo") and a bad escape in the host or user part ("invalid URL escape
// \"%zz\""). The authority is read only after "//".
core::Result<URLParts> ParseURL(std::string_view raw);

}  // namespace traskel::base::text
