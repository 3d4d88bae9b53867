// SSH addresses [user@]host[:port], for the address flag and the cluster
// set-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/result.h"
#include "base/flags/value.h"

namespace traskel::base::flags {

struct SSHArgs {
  std::string username;  // empty when the address has no user part
  std::string host;      // without port and IPv6 brackets
  int64_t port = 0;      // 0 when the address has no port
};

// Reads the address as the authority of an ssh:// URL. A secret after the
// user name and a path after the host are ignored. Fails with the URL
// parser's error (parse "ssh://db1:x": invalid port ":x" after host),
// "invalid ssh address: missing host", the integer parser's error for a port
// that does not fit, or "invalid ssh address: ssh port invalid" outside 1 to
// 65535.
core::Result<SSHArgs> ParseSSHArgs(std::string_view address);

class PflagSSHAddress final : public FlagValue {
 public:
  // user@host:port, leaving out an empty user and a port of 0.
  std::string String() const override;
  // A failing Set marks the flag not set again.
  core::Error Set(std::string_view text) override;
  std::string Type() const override { return "SSH_ADDRESS"; }
  bool IsSet() const { return set_; }
  const std::string& Username() const { return username_; }
  const std::string& SSHHost() const { return ssh_host_; }
  int64_t Port() const { return port_; }

 private:
  bool set_ = false;
  std::string username_;
  std::string ssh_host_;
  int64_t port_ = 0;
};

}  // namespace traskel::base::flags
