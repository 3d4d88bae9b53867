#include "base/flags/ssh.h"

#include <algorithm>

#include "base/core/detail.h"
#include "base/core/textcompat.h"
#include "base/text/url_parse.h"

namespace traskel::base::flags {
namespace {

using core::detail::WithStack;

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

struct Authority {
  std::string username;
  std::string host_port;
};

// The URL parser's reading of "ssh://" + address.
core::Result<Authority> ParseSSHURL(std::string_view address) {
  auto url = text::ParseURL("ssh://" + std::string(address));
  if (!url.ok()) return url.error();
  return Authority{url->Username, url->HostPort};
}

}  // namespace

core::Result<SSHArgs> ParseSSHArgs(std::string_view address) {
  // The URL reading would end the address at a '#' and take what comes
  // before it for the host.
  if (address.find('#') != std::string_view::npos) {
    return core::MakeError("invalid ssh address: a user or host may not hold '#'");
  }
  auto url = ParseSSHURL(address);
  if (!url.ok()) return core::detail::WithStack(url.error());
  // Host name and port as the URL reports them.
  std::string_view host = url->host_port;
  std::string_view port;
  if (size_t colon = host.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return core::MakeError("invalid ssh address: missing host");
  // The decoded names reach files, terminals and the ssh command line: what
  // the raw text may not hold, its escapes may not hold either, and a name
  // that starts with '-' would read as an option.
  auto has_control = [](std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
  };
  if (has_control(host) || has_control(url->username)) {
    return core::MakeError("invalid ssh address: invalid control character in URL");
  }
  if (host.front() == '-' || (!url->username.empty() && url->username.front() == '-')) {
    return core::MakeError("invalid ssh address: a user or host may not start with '-'");
  }
  // ssh reads its options' values with their quotes.
  auto has_quote = [](std::string_view s) { return s.find_first_of("'\"\\") != std::string_view::npos; };
  if (has_quote(host) || has_quote(url->username)) {
    return core::MakeError("invalid ssh address: a user or host may not hold quotes or backslashes");
  }
  SSHArgs out;
  out.username = url->username;
  out.host = std::string(host);
  if (port.empty()) return out;
  auto number = core::Atoi(port);
  if (!number.ok()) return core::detail::WithStack(number.error());
  if (*number < 1 || *number > 65535) return core::MakeError("invalid ssh address: ssh port invalid");
  out.port = *number;
  return out;
}

std::string PflagSSHAddress::String() const {
  std::string out;
  if (!username_.empty()) out = username_ + "@";
  out += ssh_host_;
  if (port_ != 0) out += ":" + std::to_string(port_);
  return out;
}

core::Error PflagSSHAddress::Set(std::string_view text) {
  auto args = ParseSSHArgs(text);
  if (!args.ok()) {
    set_ = false;
    return args.error();
  }
  username_ = args->username;
  ssh_host_ = args->host;
  port_ = args->port;
  set_ = true;
  return {};
}

}  // namespace traskel::base::flags
