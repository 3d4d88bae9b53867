// An I/O manager that writes, logs and asks nothing, for work that must stay
// silent.
#pragma once

#include "base/io/api.h"

namespace traskel::base::io {

// Questions get empty answers, Confirm answers no, every other operation
// succeeds without effect, and WithInteractive does not run its function.
class NoOp final : public API {
 public:
  core::Error CommitChanges(std::string_view message) override { return {}; }
  core::Result<bool> Confirm(std::string_view message, bool default_answer) override { return false; }
  core::Error Fail(std::string_view message) override { return {}; }
  core::Error MustCommitChanges(std::string_view message) override { return {}; }
  core::Error MustConfirm(std::string_view message) override { return {}; }
  core::Error Output(const output::Formatter& record) override { return {}; }
  core::Error Println(std::string_view message) override { return {}; }
  core::Result<std::string> Prompt(std::string_view message, std::string_view default_value) override {
    return std::string();
  }
  core::Result<std::string> PromptLoop(std::string_view message) override { return std::string(); }
  core::Result<std::string> PromptPassword(std::string_view message) override { return std::string(); }
  core::Error Spin(std::string_view message) override { return {}; }
  void StopSpin() override {}
  core::Error Succeed(std::string_view message) override { return {}; }
  core::Error Warn(std::string_view message) override { return {}; }
  void WithInteractive(const std::function<void(bool interactive)>& fn) override {}

  bool LogEnabled(int level) const override { return false; }
  void LogLine(int level, const std::source_location& where, std::string_view message) override {}

  using API::Fail;
  using API::Println;
  using API::Spin;
  using API::Succeed;
  using API::Warn;
};

}  // namespace traskel::base::io
