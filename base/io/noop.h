// An I/O manager that writes, logs and asks nothing, for work that must stay
// silent.
#pragma once

#include "base/io/api.h"

namespace io {

// Questions get empty answers, Confirm answers no, every other operation
// succeeds without effect, and WithInteractive does not run its function.
class NoOp final : public API {
 public:
  util::Error CommitChanges(std::string_view message) override { return {}; }
  util::Result<bool> Confirm(std::string_view message, bool default_answer) override {
    return false;
  }
  util::Error Fail(std::string_view message) override { return {}; }
  util::Error MustCommitChanges(std::string_view message) override { return {}; }
  util::Error MustConfirm(std::string_view message) override { return {}; }
  util::Error Output(const output::Formatter& record) override { return {}; }
  util::Error Println(std::string_view message) override { return {}; }
  util::Result<std::string> Prompt(std::string_view message,
                                   std::string_view default_value) override {
    return std::string();
  }
  util::Result<std::string> PromptLoop(std::string_view message) override {
    return std::string();
  }
  util::Result<std::string> PromptPassword(std::string_view message) override {
    return std::string();
  }
  util::Error Spin(std::string_view message) override { return {}; }
  void StopSpin() override {}
  util::Error Succeed(std::string_view message) override { return {}; }
  util::Error Warn(std::string_view message) override { return {}; }
  void WithInteractive(const std::function<void(bool interactive)>& fn) override {}

  bool LogEnabled(int level) const override { return false; }
  void LogLine(int level, const std::source_location& where, std::string_view message) override {}

  using API::Fail;
  using API::Println;
  using API::Spin;
  using API::Succeed;
  using API::Warn;
};

}  // namespace io
