// A test's SSH session with one of the test hosts (tests/support/ssh_hosts.h):
// a command runner that logs into memory, an SSH master for the host with its
// control socket in a directory of the test's own, and the host's remote
// command runner. The master is stopped when the session goes.
//
// Header-only: programs that use it link the ssh and commander libraries.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/proc/exec.h"
#include "base/proc/logging.h"
#include "base/proc/look_path.h"
#include "host/ssh/control_master.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"

namespace traskel::tests::support {

// Collects the command runner's log lines.
class LogLines {
 public:
  base::proc::LogFunc Func() {
    return [this](std::string_view message, const std::source_location&) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(message);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string Joined() const {
    std::string all;
    for (const auto& l : Lines()) all += l + "\n";
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// An interactive provider that says whether prompting is allowed.
class TestInteractive final : public host::ssh::InteractiveProvider {
 public:
  explicit TestInteractive(bool interactive) : interactive_(interactive) {}
  void WithInteractive(const std::function<void(bool)>& fn) override { fn(interactive_); }

 private:
  bool interactive_;
};

struct SessionOptions {
  std::string user = kLoginUser;
  bool ipv6 = false;
  int max_sessions = 10;
  bool interactive = false;
};

class SshSession {
 public:
  explicit SshSession(const std::string& host, SessionOptions opts = {})
      : host_(SshHosts::Get()->Host(host)),
        interactive_(opts.interactive),
        base_(base::proc::NewCommander({base::proc::Logger(log_.Func()), base::proc::Execer})) {
    host::ssh::SSHHostConfig config;
    config.User = opts.user;
    config.Host = opts.ipv6 ? host_.ipv6 : host_.ipv4;
    config.PrivateKeyPath = SshHosts::Get()->PrivateKey();
    master_ = std::make_unique<host::ssh::ControlMaster>(&interactive_, base_, SshBinary(), dir_ / "1.socket", config,
                                                         opts.max_sessions);
  }
  ~SshSession() {
    auto [ctx, cancel] = base::core::WithTimeout(base::core::Context::Background(), std::chrono::seconds(30));
    master_->Stop(ctx).Ignore();
    cancel();
  }

  base::core::Error Start(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto [ctx, cancel] = base::core::WithTimeout(base::core::Context::Background(), timeout);
    base::core::Error err = master_->Start(ctx);
    cancel();
    return err;
  }

  static std::string SshBinary() {
    auto path = base::proc::LookPath("ssh");
    return path.ok() ? *path : "ssh";
  }

  // The host's remote command runner (after a successful Start).
  base::proc::Commander Remote() const { return master_->Execer()(base_); }
  const base::proc::Commander& Base() const { return base_; }
  host::ssh::ControlMaster& Master() { return *master_; }
  const TestHost& Host() const { return host_; }
  // The address the session connects to.
  const std::string& Address() const { return master_->Config().Host; }
  const TempDir& Dir() const { return dir_; }
  const LogLines& Log() const { return log_; }

 private:
  TestHost host_;
  TempDir dir_;
  LogLines log_;
  TestInteractive interactive_;
  base::proc::Commander base_;
  std::unique_ptr<host::ssh::ControlMaster> master_;
};

}  // namespace traskel::tests::support
