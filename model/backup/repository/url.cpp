// The repository URL parse and the rules that the backends share.
#include "model/backup/repository/url.h"

#include <algorithm>
#include <cctype>

#include "base/core/textcompat.h"
#include "base/fs/fs.h"
#include "base/text/text_format.h"
#include "base/text/urlquery.h"
#include "model/backup/repository/backend_internal.h"

namespace traskel::model::backup::repository {

namespace internal {

// Takes a location string apart into scheme, user, host, path and query, and holds the checks that
// apply to the result. ParseURL cuts from the outside in: fragment, scheme, query, then authority,
// and what remains is the path. CheckCommon works on the finished ParsedURL, while QueryHasKeys
// and CleanPrefix take plain strings such as its raw query and path. A query of separators alone,
// such as "&;&", has no keys.
bool QueryHasKeys(std::string_view raw) {
  size_t start = 0;
  while (start <= raw.size()) {
    size_t end = raw.find_first_of("&;", start);
    if (end == std::string_view::npos) end = raw.size();
    if (end > start) return true;
    start = end + 1;
  }
  return false;
}

// The first failed check gives the error, so a wrong scheme is reported before an opaque part or
// user info.
base::core::Error CheckCommon(const ParsedURL& u, std::string_view protocol, std::string_view opaque_text) {
  if (u.Scheme != protocol)
    return base::core::Errorf("expected {} protocol, got {}", base::core::Quote(protocol), base::core::Quote(u.Scheme));
  if (!u.Opaque.empty()) return base::core::MakeError(std::string(opaque_text));
  if (u.HasUser) return base::core::Errorf("expected no user info, got {}", base::core::Quote(u.User));
  return {};
}

std::string CleanPrefix(const std::string& path) {
  std::string cleaned = base::fs::Clean("/" + path);
  // The slash added above is taken off again: "a/b" is cleaned as "/a/b" and comes back as "a/b",
  // and the root becomes an empty prefix.
  return cleaned == "/" ? "" : cleaned.substr(1);
}

}  // namespace internal

base::core::Result<ParsedURL> ParseURL(std::string_view location) {
  auto fail = [&](std::string_view why) {
    return base::core::Errorf("parse {}: {}", base::core::Quote(location), why);
  };
  // Unsigned, so that bytes from 0x80 up don't compare as negative and get refused as control
  // characters.
  for (unsigned char c : location) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  std::string rest(location);
  // The fragment goes first, so a "?" after "#" never starts a query.
  if (size_t hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  ParsedURL u;
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  if (!rest.empty() && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    size_t i = 1;
    while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    // Without the colon the text stays whole and the scheme empty: "repo/x" is then refused below
    // for lacking a leading slash.
    if (i < rest.size() && rest[i] == ':') {
      u.Scheme = base::text::Lower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
  } else if (!rest.empty() && rest[0] == ':') {
    return fail("missing protocol scheme");
  }
  if (size_t q = rest.find('?'); q != std::string::npos) {
    u.RawQuery = rest.substr(q + 1);
    rest.resize(q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      // "s3:bucket" ends here with Opaque "bucket", its escapes not decoded.
      u.Opaque = rest;
      return u;
    }
    return fail("invalid URI for request");
  }
  if (!u.Scheme.empty() && rest.compare(0, 2, "//") == 0) {
    std::string authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string::npos ? "" : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (size_t at = authority.rfind('@'); at != std::string::npos) {
      // Set even for an empty name, as in "@host", so CheckCommon still refuses it.
      u.HasUser = true;
      std::string info = authority.substr(0, at);
      // Split at the colon before decoding, so an escaped colon stays in the name.
      base::core::Result<std::string> user = base::text::PercentUnescape(info.substr(0, info.find(':')), false);
      if (!user.ok()) return fail(user.error().Message());
      u.User = *user;
      authority = authority.substr(at + 1);
    }
    base::core::Result<std::string> host = base::text::PercentUnescape(authority, false);
    if (!host.ok()) return fail(host.error().Message());
    u.Host = *host;
  }
  // Decoded last, so an escaped "/" or "?" can't act as a separator.
  base::core::Result<std::string> path = base::text::PercentUnescape(rest, false);
  if (!path.ok()) return fail(path.error().Message());
  u.Path = *path;
  return u;
}

}  // namespace traskel::model::backup::repository
