// A scripted command runner for tests: each command is answered by a handler
// with its output and exit status, and every command made is recorded.
// Header-only; not used by the programs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/core/stream.h"
#include "base/proc/cmd.h"
#include "base/text/shellquote.h"

namespace traskel::base::proc {

// What a handler answers with. Wait hands out and err to the writers set on the command; code
// decides both whether Start succeeds and what Wait returns.
struct FakeReply {
  std::string out;
  std::string err;
  // A negative code makes Start fail, so Run returns before anything is written. 0 is success, and
  // a positive code comes back from Wait with a wrapped ExitError.
  ExitCode code = 0;
  // Writes of `out` in pieces of this size (0: one write).
  size_t chunk = 0;
};

// One command as it stood when Start was called; setters used later do not change the record.
struct FakeCall {
  std::string program;
  std::vector<std::string> args;
  std::string stdin_data;
  bool binary_output = false;
  bool secret_arguments = false;  // the command line is handed over on standard input
};

class FakeCommander {
 public:
  using Handler = std::function<FakeReply(const FakeCall& call)>;

  explicit FakeCommander(Handler handler) : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
  }

  // The lambda holds the State by shared pointer and does not refer to this object, so the
  // Commander and its commands stay usable after the FakeCommander is gone. The context is
  // ignored: ending it stops nothing here.
  Commander Get() const {
    auto state = state_;
    return
        [state](const core::ContextPtr&, const std::string& program, const std::vector<std::string>& args) -> CmdPtr {
          return std::make_unique<Command>(state, program, args);
        };
  }

  std::vector<FakeCall> Calls() const {
    std::lock_guard lock(state_->mu);
    return state_->calls;
  }
  // The calls as command lines ("test -f /x"), for compact assertions.
  std::vector<std::string> CommandLines() const {
    // Words are joined with blanks and not quoted, so the argument "a b" reads the same as the two
    // arguments "a" and "b". Compare Calls where that difference matters.
    std::vector<std::string> lines;
    for (const auto& c : Calls()) {
      std::string line = c.program;
      for (const auto& a : c.args) line += " " + a;
      lines.push_back(line);
    }
    return lines;
  }

 private:
  struct State {
    std::mutex mu;
    Handler handler;
    std::vector<FakeCall> calls;
  };

  class Command final : public Cmd {
   public:
    Command(std::shared_ptr<State> state, std::string program, std::vector<std::string> args)
        : state_(std::move(state)), program_(std::move(program)), args_(std::move(args)) {}

    std::shared_ptr<core::Writer> GetStderr() const override { return stderr_; }
    std::shared_ptr<core::Reader> GetStdin() const override { return stdin_; }
    std::shared_ptr<core::Writer> GetStdout() const override { return stdout_; }
    CmdInfo Info() const override { return {program_, args_}; }
    RunResult Run() override {
      auto pid = Start();
      if (!pid.ok()) return {-1, pid.error()};
      return Wait();
    }
    // These setters drop their values: neither the handler nor the recorded call sees them.
    void SetCredential(uint32_t, uint32_t) override {}
    void SetDaemonize() override {}
    void SetDeathSignal(int) override {}
    void SetEnv(const std::string&, const std::string&) override {}
    void SetExtraFiles(std::vector<int>) override {}
    void SetInfo(const std::string& program, const std::vector<std::string>& args) override {
      program_ = program;
      args_ = args;
    }
    void SetStderr(std::shared_ptr<core::Writer> w) override { stderr_ = std::move(w); }
    void SetStdin(std::shared_ptr<core::Reader> r) override { stdin_ = std::move(r); }
    void SetStdout(std::shared_ptr<core::Writer> w) override { stdout_ = std::move(w); }
    void SetBinaryOutput() override { binary_ = true; }
    void SetSecretArguments() override { secret_ = true; }
    core::Result<Pid> Start() override {
      FakeCall call{program_, args_, "", binary_, secret_};
      // Standard input is read to its end before the handler is asked, so the handler can answer
      // by its content. A failed read leaves stdin_data empty.
      if (stdin_) {
        auto data = core::ReadAll(*stdin_);
        if (data.ok()) call.stdin_data = *data;
      }
      Handler handler;
      {
        // The call is recorded before the handler runs, so commands whose start fails are listed
        // too. The handler is copied out and called without the lock, which lets it call Calls
        // itself without a deadlock.
        std::lock_guard lock(state_->mu);
        state_->calls.push_back(call);
        handler = state_->handler;
      }
      reply_ = handler(call);
      if (reply_.code < 0) {
        return core::Errorf("failed to start command: `{}`", text::PrettyPrintCmd(program_, args_));
      }
      return Pid(4242);
    }
    RunResult Wait() override {
      if (stdout_) {
        // With chunk 2, an out of 5 bytes is written as 2, 2 and 1 bytes. The step is at least 1,
        // and an empty out leads to no write at all.
        size_t step = reply_.chunk ? reply_.chunk : std::max<size_t>(reply_.out.size(), 1);
        for (size_t i = 0; i < reply_.out.size(); i += step) {
          stdout_->Write(std::string_view(reply_.out).substr(i, step)).Ignore();
        }
      }
      // Standard error goes out in one write after all of standard output. Write errors are
      // ignored here and do not alter the exit status.
      if (stderr_) stderr_->Write(reply_.err).Ignore();
      if (reply_.code == 0) return {0, {}};
      return {reply_.code, core::Wrapf(core::Make<ExitError>(reply_.code, 0, false), "error running command: `{}`",
                                       text::PrettyPrintCmd(program_, args_))};
    }

   private:
    std::shared_ptr<State> state_;
    std::string program_;
    std::vector<std::string> args_;
    std::shared_ptr<core::Writer> stdout_, stderr_;
    std::shared_ptr<core::Reader> stdin_;
    bool binary_ = false;
    bool secret_ = false;
    FakeReply reply_;
  };

  std::shared_ptr<State> state_;
};

}  // namespace traskel::base::proc
