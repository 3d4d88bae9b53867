// The names under which the UI server answers. A browser sends in the Host
// header the name it was asked to open: a page of another site whose name
// it was made to resolve to this machine (DNS rebinding) names that site,
// and is not answered.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>
#include <vector>

namespace traskel::programs::deploy::ui {

struct ServedNames {
  std::string ListenHost;  // the address listened on: "0.0.0.0" (every IPv4 address), "::" or one address
  // The DNS names (a "*." one covers one label) and addresses that the
  // served certificate names.
  std::vector<std::string> CertificateNames;
};

// Whether a Host header's value names this server: "localhost" (while a
// loopback address is listened on), this machine's host name (or its first
// label), a name of the certificate or an address listened on (every
// address of this machine's interfaces, of the family, when listening on
// all), with any port or none.
bool NamesThisServer(const ServedNames& names, std::string_view host);

// The DNS names and addresses of `ctx`'s certificate: its subject's other
// names, or without DNS names among them its common name as well.
std::vector<std::string> CertificateNames(SSL_CTX* ctx);

}  // namespace traskel::programs::deploy::ui
