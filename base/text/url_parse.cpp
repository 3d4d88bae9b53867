/*
 * Splits a URL into a lower-case scheme, a decoded user name and a decoded host with its port.
 * ParseURL turns away control characters first, then SchemeEnd finds where the scheme stops, the
 * fragment, query and path are cut off, and the last "@" divides the user part from the host.
 * ParseHost and ValidUserinfo check the text while it is still escaped, and PercentUnescape
 * decodes it afterwards. Without an authority after "//" just the scheme is filled in.
 */
#include "base/text/url_parse.h"

#include "base/core/textcompat.h"
#include "base/text/urlquery.h"

namespace traskel::base::text {
namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ValidOptionalPort(std::string_view port) {
  // An absent port passes, and so does a lone ":" because the loop then has nothing to test.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c) || std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos ||
        static_cast<unsigned char>(c) >= 0x80) {
      continue;
    }
    return false;
  }
  return true;
}

// Characters that may stand unescaped in a host.
bool HostChar(char c) {
  return IsAlnum(c) || std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 0x80 || c == '%';
}

core::Result<std::string> ParseHost(std::string_view host) {
  // In "[::1]:389" the colons inside the brackets belong to the address, so the port is what
  // follows the last "]", here ":389". Without brackets it starts at the last colon.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return core::MakeError("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return core::Errorf("invalid port {} after host", core::Quote(colon_port));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) return core::Errorf("invalid port {} after host", core::Quote(colon_port));
  }
  for (char c : host) {
    if (!HostChar(c)) return core::Errorf("invalid character {} in host name", core::Quote(std::string(1, c)));
  }
  return PercentUnescape(host, false);
}

// The scheme ("" when there is none) and the length of "scheme:".
size_t SchemeEnd(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return 0;
      continue;
    }
    return c == ':' && i > 0 ? i + 1 : 0;
  }
  return 0;
}

}  // namespace

core::Result<URLParts> ParseURL(std::string_view raw) {
  auto fail = [&](const core::Error& cause) { return core::Errorf("parse {}: {}", core::Quote(raw), cause.Message()); };
  for (char c : raw) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters
    // without the cast.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail(core::MakeError("net/url: invalid control character in URL"));
    }
  }
  URLParts out;
  const size_t scheme = SchemeEnd(raw);
  for (char c : raw.substr(0, scheme == 0 ? 0 : scheme - 1)) {
    out.Scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view rest = raw.substr(scheme);
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with("//") || rest.starts_with("///")) return out;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  // The last "@" separates, so "a@b@h" has the user part "a@b" and the host "h".
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return fail(host.error());
  out.HostPort = *host;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!ValidUserinfo(userinfo)) return fail(core::MakeError("net/url: invalid userinfo"));
    auto name = PercentUnescape(userinfo.substr(0, userinfo.find(':')), false);
    if (!name.ok()) return fail(name.error());
    // The password is decoded only so that a bad escape in it fails the URL; URLParts does not
    // carry it.
    if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      auto secret = PercentUnescape(userinfo.substr(colon + 1), false);
      if (!secret.ok()) return fail(secret.error());
    }
    out.Username = *name;
  }
  return out;
}

}  // namespace traskel::base::text
