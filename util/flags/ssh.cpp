/*
 * Reads an ssh address such as "bob@host:22" into user, host and port. PflagSSHAddress::Set hands
 * the text to ParseSSHArgs, which has ParseURL split it as the authority of an ssh URL. ParseURL
 * checks the raw characters before it decodes escapes; ParseSSHArgs then checks the decoded names
 * again, and the port's range.
 */
#include "util/flags/ssh.h"

#include <algorithm>

#include "util/core/detail.h"
#include "util/core/textcompat.h"
#include "util/text/urlquery.h"

namespace util {
namespace {

using detail::WithStack;

// Takes the text with its leading colon: "", ":" and ":22" pass, "22" and ":2a" do not. The
// number's range is left to ParseSSHArgs.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    // '@' is in the set because ParseURL splits at the last one: "a@b@host" has the userinfo
    // "a@b".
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
  // '%' passes since escapes are decoded only after this check. The cast keeps bytes from 0x80 up
  // from comparing as negative where char is signed.
  return IsAlnum(c) || std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 0x80 || c == '%';
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // Colons inside brackets belong to the address, so a port is looked for only after the last
    // ']': "[::1]:22" leaves ":22".
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return MakeError("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return Errorf("invalid port {} after host", Quote(colon_port));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) return Errorf("invalid port {} after host", Quote(colon_port));
  }
  for (char c : host) {
    if (!HostChar(c)) return Errorf("invalid character {} in host name", Quote(std::string(1, c)));
  }
  // The result keeps its brackets and port; ParseSSHArgs takes them off.
  return PercentUnescape(host, false);
}

struct Authority {
  std::string username;
  std::string host_port;
};

// The URL parser's reading of "ssh://" + address.
Result<Authority> ParseURL(std::string_view address) {
  std::string raw = "ssh://" + std::string(address);
  auto fail = [&](const Error& cause) { return Errorf("parse {}: {}", Quote(raw), cause.Message()); };
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail(MakeError("net/url: invalid control character in URL"));
    }
  }
  std::string_view rest = std::string_view(raw).substr(6);
  // Fragment, query and path are cut off and ignored, not rejected: "host:22/x?y#z" leaves
  // "host:22".
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  std::string_view authority = rest.substr(0, rest.find('/'));
  Authority out;
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return fail(host.error());
  out.host_port = *host;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!ValidUserinfo(userinfo)) return fail(MakeError("net/url: invalid userinfo"));
    std::string_view user = userinfo.substr(0, userinfo.find(':'));
    auto name = PercentUnescape(user, false);
    if (!name.ok()) return fail(name.error());
    if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      // The password is decoded only so that a bad escape fails the address; its value is then
      // dropped.
      auto secret = PercentUnescape(userinfo.substr(colon + 1), false);
      if (!secret.ok()) return fail(secret.error());
    }
    out.username = *name;
  }
  return out;
}

}  // namespace

Result<SSHArgs> ParseSSHArgs(std::string_view address) {
  auto url = ParseURL(address);
  if (!url.ok()) return WithStack(url.error());
  // Host name and port as the URL reports them.
  std::string_view host = url->host_port;
  std::string_view port;
  // Splits at the last colon, and only if digits or nothing follow it. For "[::1]" the tail is
  // ":1]", so the host stays whole and loses just its brackets below.
  if (size_t colon = host.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Catches addresses such as ":22", and must come before the host.front() test below, which needs
  // a non-empty host.
  if (host.empty()) return MakeError("invalid ssh address: missing host");
  // The decoded names reach files, terminals and the ssh command line: what
  // the raw text may not hold, its escapes may not hold either, and a name
  // that starts with '-' would read as an option.
  auto has_control = [](std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
  };
  if (has_control(host) || has_control(url->username)) {
    return MakeError("invalid ssh address: invalid control character in URL");
  }
  if (host.front() == '-' || (!url->username.empty() && url->username.front() == '-')) {
    return MakeError("invalid ssh address: a user or host may not start with '-'");
  }
  SSHArgs out;
  out.username = url->username;
  out.host = std::string(host);
  if (port.empty()) return out;
  // Only digits get this far, so "0" and "70000" parse and are refused by the range check instead.
  auto number = Atoi(port);
  if (!number.ok()) return WithStack(number.error());
  if (*number < 1 || *number > 65535) return MakeError("invalid ssh address: ssh port invalid");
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

Error PflagSSHAddress::Set(std::string_view text) {
  auto args = ParseSSHArgs(text);
  if (!args.ok()) {
    // The parts from an earlier successful Set stay in place; only the mark is cleared.
    set_ = false;
    return args.error();
  }
  username_ = args->username;
  ssh_host_ = args->host;
  port_ = args->port;
  set_ = true;
  return {};
}

}  // namespace util
