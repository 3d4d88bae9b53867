#include "base/io/manager.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "base/core/interrupt.h"
#include "base/io/line_reader.h"
#include "base/io/output/own_colours.h"
#include "base/io/spinner.h"
#include "base/io/verbose_json.h"
#include "base/io/visible_text.h"

namespace traskel::base::io {

namespace {

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "2026/12/15 19:22:42": the local date and time of a log line.
std::string LocalDateTime() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

Manager::Manager(std::shared_ptr<core::Reader> in, std::shared_ptr<core::Writer> out, std::shared_ptr<core::Writer> log)
    : in_(LineReader(std::move(in))), spinner_(std::make_unique<Spinner>(SpinnerCharset, kSpinnerInterval, out)) {
  SetOutput(std::move(out), std::move(log));
}

Manager::~Manager() { spinner_->Stop(); }

std::unique_ptr<Manager> NewManager(std::shared_ptr<core::Reader> in, std::shared_ptr<core::Writer> out,
                                    std::shared_ptr<core::Writer> log) {
  return std::make_unique<Manager>(std::move(in), std::move(out), std::move(log));
}

void Manager::SetOutput(std::shared_ptr<core::Writer> out, std::shared_ptr<core::Writer> log) {
  std::lock_guard lock(lock_);
  if (int fd = out->Fd(); fd >= 0) tty_.store(::isatty(fd) == 1);
  // Output that goes elsewhere (a file, a pipe) while standard error is a
  // terminal: the user watches that terminal, whatever standard input is
  // (typed or piped answers, none at all). The spinner and the questions
  // (Ask) go there and the file gets no progress lines. With no terminal
  // anywhere, the progress lines and questions stay in the output.
  spin_on_log_.store(out->Fd() >= 0 && !tty_.load() && log->Fd() >= 0 && ::isatty(log->Fd()) == 1);
  spinner_->SetWriter(spin_on_log_.load() ? log : out);
  out_ = std::move(out);
  loggers_ = {LevelLogger{"", log}, LevelLogger{"Debug ", log}, LevelLogger{"Silly ", log}};
}

void Manager::SetSpinnerColor(bool enabled) {
  spinner_color_.store(enabled);
  spinner_->SetColor(enabled);
}

core::Error Manager::Write(std::string_view data) {
  std::lock_guard lock(lock_);
  if (!disable_spinner_.load() && spinner_->Running()) spinner_->Stop();
  std::string masked;
  if (out_filter_.Mask(data, &masked)) data = masked;
  std::string visible;
  if (EscapeControls(data, &visible)) data = visible;
  if (HoldForQuestion(out_, data)) return {};
  return core::Wrap(out_->Write(data), "failed to write output");
}

core::Error Manager::StatusLine(std::string_view mark, std::string_view message, const std::source_location& where) {
  std::string line = fmt::format("{}{}\n", mark, message);
  if (format_.load() == output::TextFormat) return Write(line);
  LogLine(LogSilly, where, line);
  return {};
}

core::Error Manager::Println(std::string_view message) { return PrintlnAt(message, std::source_location::current()); }
core::Error Manager::Succeed(std::string_view message) { return SucceedAt(message, std::source_location::current()); }
core::Error Manager::Fail(std::string_view message) { return FailAt(message, std::source_location::current()); }
core::Error Manager::Warn(std::string_view message) { return WarnAt(message, std::source_location::current()); }

core::Error Manager::PrintlnAt(std::string_view message, const std::source_location& where) {
  return StatusLine("", message, where);
}
core::Error Manager::SucceedAt(std::string_view message, const std::source_location& where) {
  return StatusLine("✓ ", message, where);
}
core::Error Manager::FailAt(std::string_view message, const std::source_location& where) {
  // After an interrupt, what failed most likely failed because of it.
  if (core::InterruptNoted()) {
    LogLine(LogDebug, where, "after the interrupt: " + std::string(message));
    return {};
  }
  return StatusLine("✘ ", message, where);
}
core::Error Manager::AbortAt(std::string_view message, const std::source_location& where) {
  return StatusLine("✘ ", message, where);
}
core::Error Manager::WarnAt(std::string_view message, const std::source_location& where) {
  return StatusLine("WARNING: ", message, where);
}

core::Error Manager::PrintlnWithJSON(std::string_view message, std::source_location where) {
  if (format_.load() == output::VerboseJSONFormat) {
    std::lock_guard lock(lock_);
    json_messages_.push_back(std::string(message) + "\n");
  }
  return PrintlnAt(message, where);
}

core::Error Manager::WarnWithJSON(std::string_view message, std::source_location where) {
  return PrintlnWithJSON(fmt::format("WARNING: {}", message), where);
}

core::Error Manager::Output(const output::Formatter& record) {
  // What an interrupted command gathered may be partial: it is never shown,
  // unless the command had claimed its work done before the interrupt came.
  if (core::InterruptNoted() && !core::CompletionClaimed()) return core::ErrInterrupted;
  output::Format format = format_.load();
  if (format != output::VerboseJSONFormat) {
    auto bytes = record.Format(format);
    if (!bytes.ok()) {
      return bytes.error().Is(output::ErrUnsupportedFormat) ? core::Error() : bytes.error();
    }
    const auto* own = dynamic_cast<const output::OwnColours*>(&record);
    if (format != output::TextFormat || own == nullptr) return Write(*bytes);
    // The program's own colours stay; controls from anywhere else are
    // escaped as Write escapes them.
    std::lock_guard lock(lock_);
    if (!disable_spinner_.load() && spinner_->Running()) spinner_->Stop();
    std::string data = *bytes;
    std::string masked;
    if (out_filter_.Mask(data, &masked)) data = masked;
    data = EscapeControlsKeeping(data, own->OwnColouredWords());
    if (HoldForQuestion(out_, data)) return {};
    return core::Wrap(out_->Write(data), "failed to write output");
  }
  auto bytes = record.Format(output::JSONFormat);
  if (!bytes.ok()) {
    return bytes.error().Is(output::ErrUnsupportedFormat) ? core::Error() : bytes.error();
  }
  // The record travels as base64 inside the envelope, where masking the
  // envelope could no longer find a secret: mask the record first.
  VerboseJSON envelope{out_filter_.Hide(*bytes), {}};
  {
    std::lock_guard lock(lock_);
    envelope.msg = json_messages_;
  }
  auto text = MarshalVerboseJSON(envelope);
  if (!text.ok()) return text.error();
  return Write(*text);
}

void Manager::LogLine(int level, const std::source_location& where, std::string_view message) {
  if (level < LogPlain || level > LogSilly || !LogEnabled(level)) return;
  std::lock_guard lock(lock_);
  std::string masked;
  if (log_filter_.Mask(message, &masked)) message = masked;
  // What a log line quotes (a host's output) never drives the terminal.
  std::string visible;
  if (EscapeControls(message, &visible)) message = visible;
  const LevelLogger& logger = loggers_[size_t(level - 1)];
  std::string line = fmt::format("{}{} {}:{} {}", logger.prefix, LocalDateTime(),
                                 BaseName(where.file_name()), where.line(), message);
  if (line.back() != '\n') line += '\n';
  if (HoldForQuestion(logger.writer, line)) return;
  bool paused = !disable_spinner_.load() && spinner_->Running();
  if (paused) spinner_->Stop();
  // A log line that cannot be written has nowhere else to go.
  logger.writer->Write(line).Ignore();
  if (paused) spinner_->Start();
}

void Manager::HideIn(bool out, bool log, std::initializer_list<std::string_view> secrets) {
  if (out) out_filter_.Add(secrets);
  if (log) log_filter_.Add(secrets);
}

std::string Manager::MaskWithAllSecrets(std::string_view text) const {
  SensitiveDataFilter all;
  all.Add(out_filter_.Members());
  all.Add(log_filter_.Members());
  return all.Hide(text);
}

core::Error Manager::Spin(std::string_view message) { return SpinAt(message, std::source_location::current()); }

core::Error Manager::SpinAt(std::string_view message, const std::source_location& where) {
  if (format_.load() != output::TextFormat) {
    LogLine(LogSilly, where, fmt::format("Spin `{}`\n", message));
    return {};
  }
  if (disable_spinner_.load()) return {};
  if (!tty_.load() && !spin_on_log_.load()) {
    // The line stands for the spinner: spun again with the same message (to
    // start it again after a status line stopped it), the file already says
    // so.
    {
      std::lock_guard lock(spin_line_mu_);
      if (message == last_spin_line_) return {};
      last_spin_line_ = std::string(message);
    }
    return Write(fmt::format("{}\n", message));
  }
  // One line of visible text: the spinner redraws its line in place.
  std::string text = out_filter_.Hide(message);
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
  std::string visible;
  if (EscapeControls(text, &visible)) text = std::move(visible);
  spinner_->SetText(" " + text);
  spinner_->Start();
  return {};
}

void Manager::StopSpin() {
  if (!disable_spinner_.load()) spinner_->Stop();
}

bool Manager::IsSpinning() const { return spinner_->Running(); }

}  // namespace traskel::base::io
