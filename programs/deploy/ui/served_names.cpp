/*
 * Decides whether the host a client asked for is one of this server's own names. NamesThisServer
 * splits off the port, then treats the rest as an IP address or as a name. Addresses are compared
 * as bytes with the certificate's addresses, the listening address or the machine's interfaces.
 * Names are compared in lower case with "localhost", the machine's name and the certificate's
 * names. CertificateNames reads such names from a TLS context. Whatever cannot be parsed or
 * matched is refused.
 */
#include "programs/deploy/ui/served_names.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "base/text/text_format.h"

namespace traskel::programs::deploy::ui {

namespace {

struct IpBytes {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  bool operator==(const IpBytes&) const = default;
};

// Parsing to bytes makes different spellings equal: "::1" and "0:0:0:0:0:0:0:1" give the same
// value. A host name gives nullopt, which callers use to tell names from addresses.
std::optional<IpBytes> ParseIp(const std::string& text) {
  IpBytes a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

bool IsLoopbackIp(const IpBytes& a) {
  if (a.family == AF_INET) return a.bytes[0] == 127;
  static constexpr std::array<unsigned char, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.bytes == kLoopback6;
}

bool IsAnyIp(const IpBytes& a) {
  return std::all_of(a.bytes.begin(), a.bytes.end(), [](unsigned char b) { return b == 0; });
}

// The addresses of this machine's interfaces, as they are now.
std::vector<IpBytes> InterfaceIps() {
  std::vector<IpBytes> out;
  ifaddrs* list = nullptr;
  // A failure gives an empty list, so the caller finds no match and refuses the host.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface may be listed without an address.
    if (!i->ifa_addr) continue;
    IpBytes a;
    if (i->ifa_addr->sa_family == AF_INET) {
      a.family = AF_INET;
      // The socket structures hold addresses in network byte order, as inet_pton writes them, so
      // both kinds of IpBytes compare directly.
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      a.family = AF_INET6;
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

std::string LowerName(std::string_view s) {
  std::string out = base::text::Lower(s);
  // A fully qualified name may end in a dot: "Example.COM." becomes "example.com".
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// "name", "name:port", "[v6]" or "[v6]:port" into the name (without the
// brackets) and the port; false for anything else.
bool SplitHostHeader(std::string_view value, std::string* name, std::optional<int>* port) {
  // For "[::1]:8080" the name is "::1" and the rest ":8080". An IPv6 address without brackets
  // fails: "::1" has an empty name before its first colon, and "fe80::1" leaves "::1", which is no
  // port.
  std::string_view rest;
  if (!value.empty() && value.front() == '[') {
    size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    *name = std::string(value.substr(1, close - 1));
    rest = value.substr(close + 1);
  } else {
    size_t colon = value.find(':');
    *name = std::string(value.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
  }
  if (name->empty()) return false;
  if (rest.empty()) return true;
  // A colon and one to five digits, which keeps the number at 99999 or less, well within an int.
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
  int number = 0;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  *port = number;
  return true;
}

// Whether the certificate name `pattern` covers `name` ("*." for one label).
bool CertificateCovers(const std::string& pattern, const std::string& name) {
  if (pattern == name) return true;
  if (pattern.size() < 3 || pattern.compare(0, 2, "*.") != 0) return false;
  // For "*.example.com", "a.example.com" leaves ".example.com" and matches. "a.b.example.com"
  // leaves ".b.example.com" and does not, nor does "example.com", which leaves ".com".
  size_t dot = name.find('.');
  return dot != std::string::npos && dot > 0 && name.substr(dot) == pattern.substr(1);
}

std::string MachineName() {
  char text[256] = {0};
  // The last byte stays zero, so the text is terminated even if the system cuts a long name
  // without ending it.
  if (gethostname(text, sizeof text - 1) != 0) return "";
  return LowerName(text);
}

}  // namespace

bool NamesThisServer(const ServedNames& names, std::string_view host) {
  std::string name;
  std::optional<int> port;
  // Any port: the name is what a rebinding page cannot fake, and a
  // forwarded port (an SSH tunnel's) is the browser's, not the server's.
  if (!SplitHostHeader(host, &name, &port)) return false;
  name = LowerName(name);
  std::optional<IpBytes> listened = ParseIp(names.ListenHost);
  const bool all = listened && IsAnyIp(*listened);
  if (std::optional<IpBytes> asked = ParseIp(name)) {
    for (const std::string& c : names.CertificateNames) {
      // A certificate entry that is a name parses to nullopt and so never equals the address asked
      // for.
      if (ParseIp(c) == asked) return true;
    }
    if (!listened) return false;
    if (!all) return *asked == *listened;
    // "0.0.0.0" listens on every IPv4 address, "::" on every address.
    if (listened->family == AF_INET && asked->family != AF_INET) return false;
    // Read on each call, so an address gained or lost while the server runs counts at once.
    std::vector<IpBytes> local = InterfaceIps();
    return std::find(local.begin(), local.end(), *asked) != local.end();
  }
  // Decided by the listening address alone: it must be a loopback address or one that covers all.
  if (name == "localhost") return listened && (all || IsLoopbackIp(*listened));
  const std::string mine = MachineName();
  // Both the full name and its first label count: on "build1.lan", "build1" matches too.
  if (!mine.empty() && (name == mine || name == mine.substr(0, mine.find('.')))) return true;
  for (const std::string& c : names.CertificateNames) {
    if (!ParseIp(c) && CertificateCovers(LowerName(c), name)) return true;
  }
  return false;
}

std::vector<std::string> CertificateNames(SSL_CTX* ctx) {
  std::vector<std::string> out;
  // The certificate is borrowed from the context and must not be freed here, unlike `sans`, which
  // is a decoded copy.
  X509* cert = ctx ? SSL_CTX_get0_certificate(ctx) : nullptr;
  if (!cert) return out;
  bool dns = false;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(sans, i);
    if (n->type == GEN_DNS) {
      const ASN1_STRING* s = n->d.dNSName;
      // The length comes from the ASN.1 string, since its data need not end at a zero byte.
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
      dns = true;
    } else if (n->type == GEN_IPADD) {
      const ASN1_STRING* s = n->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = {0};
      int length = ASN1_STRING_length(s);
      // Any other length is not a plain address and is skipped.
      if ((length == 4 || length == 16) &&
          inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), text, sizeof text)) {
        out.emplace_back(text);
      }
    }
  }
  if (sans) GENERAL_NAMES_free(sans);
  // The common name is only a fallback for a certificate without DNS entries; one that lists just
  // IP addresses still adds it.
  if (!dns) {
    char common[256] = {0};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, common, sizeof common) > 0) {
      out.emplace_back(common);
    }
  }
  return out;
}

}  // namespace traskel::programs::deploy::ui
