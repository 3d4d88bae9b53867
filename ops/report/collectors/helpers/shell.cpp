/*
 * Runs a host command for a collector, stores what it printed as report entries, and later reads
 * those entries back as text or as a table. ShellCollector finds the command, RunCommand runs it
 * within a time and size bound, and the configured transforms then rework the standard output one
 * after another. Most transforms go through OnPieces, which works on lines; the masking ones take
 * the body whole. On the way back MakeShellReader finds the entries by the names used when storing
 * them, and ParseTable splits the text into headers and rows. Failures of a command travel inside
 * the entries, in Err, and surface when the entry is read.
 */
#include <nlohmann/json.hpp>

#include "ops/report/collectors/helpers/shell.h"

#include "ops/report/collectors/helpers/secrets.h"
#include "ops/report/collectors/helpers/text.h"

#include <re2/re2.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/core/stream.h"
#include "base/core/textcompat.h"
#include "base/fs/file_helpers.h"
#include "base/proc/host_queries.h"
#include "base/proc/look_path.h"
#include "base/proc/run_output.h"
#include "base/text/shellquote.h"

namespace traskel::ops::report::collectors::helpers {
namespace {

// The locale every command of a collector runs in.
void SetCLocale(base::proc::Cmd& cmd) { cmd.SetEnv("LC_ALL", "C"); }

// Newlines go between pieces, not after the last one: {"a", "b", ""} gives "a\nb\n" and {"a", "b"}
// gives "a\nb". An empty list gives an empty text.
std::string JoinLines(const std::vector<std::string>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += '\n';
    out += pieces[i];
  }
  return out;
}

// Runs `fn` on the body's pieces; an entry without a readable body passes
// unchanged.
FileTransform OnPieces(
    std::function<void(schema::FileInfo& entry, std::vector<std::string>& pieces, bool& replace)> fn) {
  return [fn](schema::FileInfo entry) {
    if (!entry.Body) return entry;
    auto content = ReadBody(entry.Body);
    if (!content.ok()) return entry;
    std::vector<std::string> pieces = SplitLines(*content);
    bool replace = true;
    fn(entry, pieces, replace);
    // ReadBody has read the old body to its end, so the entry needs a fresh one even when `fn`
    // clears `replace` to keep the original text.
    entry.Body = schema::NewBytesBody(replace ? JoinLines(pieces) : *content);
    return entry;
  };
}

// Patterns compiled when first applied: the catalogue's transforms are made
// at every start, and most runs apply none of them.
class Patterns {
 public:
  explicit Patterns(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}

  // Transforms may be applied from several threads: call_once lets one caller compile while the
  // others wait, and the list is not changed afterwards. The patterns keep their given order,
  // which DropPrefixesByRegexps relies on. The reference lives as long as this object, which the
  // transforms hold through a shared_ptr.
  const std::vector<std::unique_ptr<RE2>>& Compiled() const {
    std::call_once(once_, [this] {
      for (const std::string& p : patterns_) compiled_.push_back(std::make_unique<RE2>(p));
    });
    return compiled_;
  }

 private:
  std::vector<std::string> patterns_;
  mutable std::once_flag once_;
  mutable std::vector<std::unique_ptr<RE2>> compiled_;
};

// The directories of PATH in their order, then `extra`. Empty parts are kept: "/a::/b" gives "/a",
// "" and "/b". An unset or empty PATH leaves `extra` alone.
std::vector<std::string> SearchPath(const std::vector<std::string>& extra) {
  std::vector<std::string> dirs;
  const char* path = std::getenv("PATH");
  if (path != nullptr && *path != '\0') {
    std::string text = path;
    size_t start = 0;
    for (;;) {
      size_t end = text.find(':', start);
      dirs.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  dirs.insert(dirs.end(), extra.begin(), extra.end());
  return dirs;
}

}  // namespace

// A null body counts as empty text, not as an error, so entries that carry only an Err can be read
// too.
base::core::Result<std::string> ReadBody(const schema::Body& body) {
  if (!body) return std::string();
  // No entry of a command collector holds more than its two streams may:
  // one of a report from elsewhere that does is refused, not read whole.
  constexpr size_t kBound = base::proc::kOutputLimit + base::proc::kErrorOutputLimit;
  std::string out;
  std::string buffer(1 << 16, '\0');
  for (;;) {
    auto n = body->Read(buffer.data(), buffer.size());
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    // Checked before the append, so `out` never grows past the bound; a body of exactly kBound
    // bytes is still accepted.
    if (out.size() + *n > kBound) {
      return base::core::Errorf("the entry holds more than {}, more than a command collector keeps",
                                base::core::BoundText(kBound));
    }
    out.append(buffer.data(), *n);
  }
}

// The name is one that MakeShellReader looks for, so the suffix must stay the same in both places.
void AddStderrEntry(schema::CollectorOutput& output, const std::string& id,
                    const std::string& content) {
  if (content.empty()) return;
  output.Files.push_back({id + "_stderr", {}, "", schema::NewBytesBody(content)});
}

const std::vector<std::string>& SbinDirs() {
  static const std::vector<std::string> dirs = {"/sbin", "/usr/sbin", "/usr/local/sbin"};
  return dirs;
}

base::core::Result<std::string> LookUp(base::fs::Fs& fs, const std::string& cmd,
                                       const std::vector<std::string>& extra) {
  return base::proc::LookPath(fs, SearchPath(extra), cmd);
}

schema::Collector ShellCollector(ShellCfg given) {
  // Shared and const, because the Collect function below outlives this call and its copies all use
  // the one configuration.
  auto cfg = std::make_shared<const ShellCfg>(std::move(given));
  std::string line = cfg->Cmd;
  // This joined line serves the description only; the command itself gets its arguments as
  // separate words, so a blank inside one does no harm.
  for (const std::string& arg : cfg->Args) line += " " + arg;
  schema::Collector c;
  c.ID = cfg->ID;
  c.Description = fmt::format("Records the output of `{}`", line);
  c.ValidForPreinstall = cfg->ValidForPreinstall;
  c.PerformanceRelated = cfg->PerformanceRelated;
  c.AlertingRelated = cfg->AlertingRelated;
  c.Global = cfg->Global;
  c.Collect = [cfg](const base::core::ContextPtr& ctx, const schema::CollectorEnv& env, const schema::OptValues&) {
    schema::CollectResult result;
    result.Output = std::make_unique<schema::CollectorOutput>();
    std::string stdout_name = cfg->ID + "_stdout";
    std::string stderr_name = cfg->ID + "_stderr";
    auto found = base::proc::LookPath(*env.Fs, SearchPath(cfg->ExtraSearchPath), cfg->Cmd);
    // A command that is not found is no failure of the collector: the output holds a single stderr
    // entry with the error and no body.
    if (!found.ok()) {
      result.Output->Files.push_back({stderr_name, {}, found.error().Message(), nullptr});
      return result;
    }
    CommandRun ran = RunCommand(ctx, env.Exec, *found, cfg->Args, cfg->EnvVars, cfg->Timeout);
    if (!ran.Stdout.empty()) {
      schema::FileInfo entry{stdout_name, {}, "", schema::NewBytesBody(std::move(ran.Stdout))};
      // The order of the list matters, as each transform works on the result of the one before.
      // One that sets Err does not stop the later ones.
      for (const FileTransform& transform : cfg->StdoutTransforms) entry = transform(std::move(entry));
      result.Output->Files.push_back(std::move(entry));
    }
    // The stderr entry is also written when the command failed without printing anything, since
    // its Err is where the failure is kept. A successful command that printed warnings gets an
    // entry with an empty Err.
    if (!ran.Stderr.empty() || !ran.Run.ok()) {
      result.Output->Files.push_back({stderr_name,
                                      {},
                                      ran.Run.ok() ? "" : ran.Run.err.Message(),
                                      ran.Stderr.empty() ? nullptr : schema::NewBytesBody(std::move(ran.Stderr))});
    }
    return result;
  };
  return c;
}

namespace {

// The body read whole and passed through `mask`; one that cannot be read is
// dropped, its error kept.
FileTransform MaskBody(std::string (*mask)(std::string_view)) {
  return [mask](schema::FileInfo entry) {
    if (!entry.Body) return entry;
    auto content = ReadBody(entry.Body);
    // OnPieces lets an entry pass when its body cannot be read; here that would store text that
    // was never masked, so the body goes and only the error stays.
    if (!content.ok()) {
      entry.Body = nullptr;
      entry.Err = content.error().Message();
      return entry;
    }
    entry.Body = schema::NewBytesBody(mask(*content));
    return entry;
  };
}

}  // namespace

FileTransform MaskCommandLines() { return MaskBody(MaskCommandLineSecrets); }

FileTransform MaskConfigFiles() { return MaskBody(MaskConfigFileSecrets); }

schema::Collector SARCollector(std::string id, std::vector<std::string> args, bool alerting_related) {
  ShellCfg cfg;
  cfg.ID = std::move(id);
  cfg.Cmd = "sar";
  cfg.Args = std::move(args);
  cfg.EnvVars = {{"LC_TIME", "C"}};
  // Picks the third piece and the last but one, meant as the column headers and the averages.
  // Dropping the time from one and "Average:" from the other lines the columns up: "12:00:01 CPU
  // %user" becomes "CPU %user" and "Average: all 3.10" becomes "all 3.10", two cells each, as
  // ParseTable demands.
  cfg.StdoutTransforms = {SelectedLines({2, -2}),
                          DropPrefixesByRegexps({R"(\d\d:\d\d:\d\d\s*)", R"(Average:\s*)"})};
  cfg.PerformanceRelated = true;
  cfg.AlertingRelated = alerting_related;
  return ShellCollector(std::move(cfg));
}

FileTransform Tail(int numlines) {
  return OnPieces([numlines](schema::FileInfo&, std::vector<std::string>& pieces, bool&) {
    // Keeps numlines + 1 pieces, the extra one being the empty piece after a final newline: with
    // numlines 2, {"a", "b", "c", "d", ""} gives from = 5 - 2 - 1 = 2 and leaves "c\nd\n". The
    // signed type makes a short text give a negative number, which erases nothing.
    long from = static_cast<long>(pieces.size()) - numlines - 1;
    if (from > 0) pieces.erase(pieces.begin(), pieces.begin() + from);
  });
}

FileTransform SelectedLines(std::vector<int> indices) {
  return OnPieces([indices](schema::FileInfo& entry, std::vector<std::string>& pieces, bool& replace) {
    std::vector<std::string> chosen;
    long count = static_cast<long>(pieces.size());
    for (int index : indices) {
      // Negative indices count from the end: with 5 pieces, -2 means 3. Lines come out in the
      // order of `indices`, and one may be chosen twice, hence the copy below.
      long i = index < 0 ? count + index : index;
      // One bad index gives up the whole selection: the text stays as it was, and the Err makes
      // MakeShellReader refuse the entry.
      if (i < 0 || i >= count) {
        entry.Err = "selected lines index out of range";
        replace = false;
        return;
      }
      chosen.push_back(pieces[static_cast<size_t>(i)]);
    }
    pieces = std::move(chosen);
  });
}

FileTransform LastBlock() {
  return OnPieces([](schema::FileInfo&, std::vector<std::string>& pieces, bool& replace) {
    auto blank = [](const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; };
    // Walks back over trailing blank lines, then on to the blank line before the block: {"a", "",
    // "b", "c", ""} gives end = 4, begin = 2 and the text "b\nc". A text of blank lines only is
    // kept as it is.
    auto end = pieces.end();
    while (end != pieces.begin() && blank(*(end - 1))) --end;
    auto begin = end;
    while (begin != pieces.begin() && !blank(*(begin - 1))) --begin;
    if (begin == end) {
      replace = false;
      return;
    }
    // Copied into a new vector first, because the range points into `pieces` itself.
    pieces = std::vector<std::string>(begin, end);
  });
}

FileTransform DropPrefixesByRegexps(const std::vector<std::string>& patterns) {
  auto res = std::make_shared<const Patterns>(patterns);
  return OnPieces([res](schema::FileInfo&, std::vector<std::string>& pieces, bool&) {
    for (std::string& piece : pieces) {
      for (const auto& re : res->Compiled()) {
        re2::StringPiece match;
        // The search is unanchored, and the first pattern found anywhere in the line settles it:
        // later patterns are not tried, and the match is erased only if it begins the line.
        // `match` points into `piece`, which is why comparing the data pointers shows that.
        if (!re->Match(piece, 0, piece.size(), RE2::UNANCHORED, &match, 1)) continue;
        if (match.data() == piece.data()) piece.erase(0, match.size());
        break;
      }
    }
  });
}

FileTransform DropLinesByRegexps(const std::vector<std::string>& patterns) {
  auto res = std::make_shared<const Patterns>(patterns);
  return OnPieces([res](schema::FileInfo&, std::vector<std::string>& pieces, bool&) {
    std::vector<std::string> kept;
    for (std::string& piece : pieces) {
      bool drop = false;
      for (const auto& re : res->Compiled()) drop = drop || RE2::PartialMatch(piece, *re);
      if (!drop) kept.push_back(std::move(piece));
    }
    pieces = std::move(kept);
  });
}

ShellReader MakeShellReader(std::string collector_id) {
  return [id = std::move(collector_id)](schema::ReportReader& report,
                                        const std::string& host) -> base::core::Result<ShellOutput> {
    auto reader = report.Collector(host, id);
    if (!reader.ok()) return reader.error();
    auto files = (*reader)->Files();
    if (!files.ok()) return files.error();
    ShellOutput out;
    for (const schema::FileInfo& entry : *files) {
      std::string* field = nullptr;
      if (entry.Path == id + "_stdout" || entry.Path == "stdout") field = &out.Stdout;
      if (entry.Path == id + "_stderr" || entry.Path == "stderr") field = &out.Stderr;
      if (field == nullptr) continue;
      // An error on either stream fails the whole read, so the output of a failed command is not
      // returned even if its stdout was stored. Entries with other names were skipped above,
      // errors included. With no matching entry both texts stay empty.
      if (!entry.Err.empty()) return base::core::MakeError(entry.Err);
      auto content = ReadBody(entry.Body);
      if (!content.ok()) return content.error();
      *field = std::move(*content);
    }
    return out;
  };
}

base::core::Result<Table> ParseTable(std::string_view text) {
  std::vector<std::string> pieces = SplitLines(std::string(text));
  if (pieces.front().empty()) return base::core::MakeError("empty headers line");
  Table table;
  table.Headers = Fields(pieces.front());
  for (size_t i = 1; i < pieces.size(); ++i) {
    std::vector<std::string> cells = Fields(pieces[i]);
    // Every row must have as many cells as there are headers; GetValue relies on this when it
    // indexes a row by the header's column. The row number in the error counts from 0, without the
    // header line.
    if (cells.size() != table.Headers.size()) {
      return base::core::Errorf("the number of columns in row {} doesn't match the number of headers", i - 1);
    }
    table.Rows.push_back(std::move(cells));
  }
  return table;
}

// Rows count from 0, and if a header occurs twice its first column is used.
base::core::Result<std::string> Table::GetValue(const std::string& header, int row) const {
  size_t column = 0;
  while (column < Headers.size() && Headers[column] != header) ++column;
  if (column == Headers.size()) return base::core::Errorf("no header {} found in table", header);
  if (row < 0 || static_cast<size_t>(row) >= Rows.size()) {
    return base::core::Errorf("row index {} out of range", row);
  }
  return Rows[static_cast<size_t>(row)][column];
}

base::core::Result<double> Table::GetFloat(const std::string& header, int row) const {
  auto value = GetValue(header, row);
  if (!value.ok()) return value.error();
  return base::core::ParseFloat(*value);
}

base::core::Result<Table> MakeShellOutputTableReader(const schema::Collector& collector, schema::ReportReader& report,
                                                     const std::string& host) {
  auto out = MakeShellReader(collector.ID)(report, host);
  if (!out.ok()) return out.error();
  return ParseTable(out->Stdout);
}

// Standard error is appended, so several calls can gather theirs in one string. The newline is
// added even when the command printed nothing.
ExecResult ExecCmd(const base::core::ContextPtr& ctx, const base::proc::Commander& comm, std::string& stderr_content,
                   const std::string& name, const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  CommandRun ran = RunCommand(ctx, comm, name, args, {}, timeout);
  stderr_content += ran.Stderr;
  stderr_content += '\n';
  return {std::move(ran.Stdout), ran.Run.code, ran.Run.err};
}

CommandRun RunCommand(const base::core::ContextPtr& ctx, const base::proc::Commander& comm, const std::string& cmd,
                      const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                      std::chrono::milliseconds timeout, size_t out_limit, size_t err_limit) {
  // Each stream is kept up to its bound; a command that passes it is
  // stopped there, as one past its time is, its output so far kept.
  auto [run_ctx, cancel] = base::core::WithTimeout(ctx, timeout);
  // Both writers hold the same `cancel`, so whichever stream fills up first ends the command.
  auto out = std::make_shared<base::core::LimitedWriter>(out_limit, cancel, false);
  auto err = std::make_shared<base::core::LimitedWriter>(err_limit, cancel, false);
  base::proc::CmdPtr command = comm(run_ctx, cmd, args);
  command->SetStdout(out);
  command->SetStderr(err);
  for (const auto& [name, value] : env) command->SetEnv(name, value);
  // LC_ALL outranks LC_TIME and the other LC_ variables, so the caller's `env` cannot bring back a
  // localized output through them.
  SetCLocale(*command);
  CommandRun ran;
  ran.Run = command->Run();
  // Must be read before cancel(), which would make run_ctx look done after every run. If the
  // caller's own context has ended, the run was not stopped by a bound set here and its result is
  // returned as it is.
  const bool ended_here = run_ctx->Done() && !ctx->Done();
  cancel();
  ran.Stdout = out->str();
  ran.Stderr = err->str();
  if (!ended_here) return ran;
  const std::string line = base::proc::TrimSpace(base::text::PrettyPrintCmd(cmd, args));
  // Full streams are checked before time is blamed, since both causes end run_ctx alike. In either
  // case the code becomes -1 and the output gathered so far stays in `ran`.
  for (const auto& [stream, name] : {std::pair{out.get(), "standard output"}, std::pair{err.get(), "standard error"}}) {
    if (!stream->Full()) continue;
    ran.Run = {-1, base::core::Errorf("`{}` printed more than {} on its {}, more than a collector keeps; it was "
                                      "stopped there",
                                      line, base::core::BoundText(stream->Limit()), name)};
    return ran;
  }
  ran.Run = {-1, base::core::Errorf("`{}` did not end within {}, the most a collector's command may run; it was "
                                    "stopped there",
                                    line, base::core::FormatDuration(timeout))};
  return ran;
}

base::core::Result<bool> IsCommandAvailable(const base::core::ContextPtr& ctx, const base::proc::Commander& comm,
                                            const std::string& name) {
  auto found = base::proc::LookPath(ctx, comm, name);
  if (found.ok()) return true;
  // Only this error means that the command is absent; another one leaves the question open and is
  // returned, not turned into false.
  if (found.error().As<base::proc::FileNotFoundError>() != nullptr) return false;
  return found.error();
}

}  // namespace traskel::ops::report::collectors::helpers
