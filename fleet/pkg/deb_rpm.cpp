/*
 * Lists, installs and removes server packages and finds which package owns a file, by running
 * dpkg, dpkg-query or rpm through the host's command runner and reading the text they print. A
 * listing passes from VersionsQuery through run to ParseVersions. InstalledPackages asks for the
 * dravikctl look-up, its link target and the listing in one batch, then falls back to separate
 * commands for what the batch left unanswered. DpkgHost keeps the unfinished removals of the last
 * listing it could parse, so RemovalUnfinished has meaning only after such a parse.
 */
#include "fleet/pkg/deb_rpm.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <cctype>
#include <memory>
#include <optional>

#include "base/core/stream.h"
#include "base/io/api.h"
#include "base/proc/batch.h"
#include "base/proc/host_queries.h"
#include "base/proc/look_path.h"
#include "base/proc/run_output.h"
#include "base/text/shellquote.h"
#include "fleet/pkg/dpkg/status.h"

namespace traskel::fleet::pkg {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The fields of a line, split at runs of white space.
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    // Trailing white space leaves start at the end of the line, and this check drops the empty
    // field it would give: "a 1 ii " has three fields.
    if (i > start) fields.emplace_back(line.substr(start, i - start));
  }
  return fields;
}

// Text that ends in a newline gives a last empty line ("a\n" is "a" and ""), and empty text gives
// one empty line, so callers have to skip empty lines themselves.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// The name patterns compiled once for a whole listing. RE2 objects cannot be copied, so they are
// held through shared pointers, which keeps Patterns itself copyable.
class Patterns {
 public:
  static base::core::Result<Patterns> Build(const std::vector<std::string>& base_names) {
    auto texts = getNameRegexes(base_names);
    if (!texts.ok()) return texts.error();
    Patterns p;
    // getNameRegexes has already compiled each of these texts and returned an error for a bad one,
    // so they are not checked again.
    for (const auto& text : *texts) p.res_.push_back(std::make_shared<RE2>(text, RE2::Quiet));
    return p;
  }
  // With no base names there are no patterns, and no name matches.
  bool Match(const std::string& name) const {
    for (const auto& re : res_) {
      if (RE2::FullMatch(name, *re)) return true;
    }
    return false;
  }

 private:
  std::vector<std::shared_ptr<RE2>> res_;
};

}  // namespace

std::vector<std::string> nonEmptyLines(std::string_view text) {
  std::vector<std::string> kept;
  for (auto& line : SplitLines(text)) {
    if (!base::proc::TrimSpace(line).empty()) kept.push_back(std::move(line));
  }
  return kept;
}

// For the base "quarneldb-server" the pattern takes "quarneldb-server7.3.10" and
// "quarneldb-server7.3.10-abc", but not "quarneldb-server-7.3.10", because the digits must follow
// the base directly. The first base that does not compile fails the whole call.
base::core::Result<std::vector<std::string>> getNameRegexes(const std::vector<std::string>& base_names) {
  std::vector<std::string> patterns;
  for (const auto& base : base_names) {
    // The base name goes in as it is: callers pass pattern text.
    std::string text = "^(" + base + ")(\\d+\\.\\d+\\.\\d+(-.*?)?)$";
    RE2 re(text, RE2::Quiet);
    if (!re.ok()) return base::core::Errorf("invalid package name pattern {}: {}", text, re.error());
    patterns.push_back(std::move(text));
  }
  return patterns;
}

base::core::Result<PackageProgramHost::Ran> PackageProgramHost::run(const base::core::ContextPtr& ctx,
                                                                    const std::string& program,
                                                                    const std::vector<std::string>& args) {
  auto cmd = Exec(ctx, program, args);
  // The two streams are collected apart, so that warnings on STDERR never mix with the listing
  // that is parsed from STDOUT.
  auto out = std::make_shared<base::core::LimitedWriter>(base::proc::kOutputLimit);
  auto err = std::make_shared<base::core::LimitedWriter>(base::proc::kErrorOutputLimit);
  cmd->SetStdout(out);
  cmd->SetStderr(err);
  // Output read byte for byte and a trustworthy exit status, also over SSH.
  cmd->SetBinaryOutput();
  base::proc::RunResult result = cmd->Run();
  // Taken before the result is looked at, so that the failure log has both outputs too.
  Ran ran{out->str(), err->str()};
  if (!result.ok()) {
    LogFailure(program + " " + (args.empty() ? "" : args.front()), ran);
    // The shell that runs it on the host exits 127 for a program it cannot
    // find: say that, not the command line.
    if (result.code == 127) {
      Logger->Logf("{}", result.err.Message());
      return Unchanged(Hostname.empty() ? base::core::Errorf("{} is not installed", program)
                                        : base::core::Errorf("{} is not installed on {}", program, Hostname));
    }
    return result.err;
  }
  return ran;
}

void PackageProgramHost::LogFailure(const std::string& head, const Ran& ran) {
  Logger->Debugf("\"{}\" failed; STDOUT: {}\nSTDERR: {}", head, ran.out, ran.err);
}

// Logs STDERR alone, which keeps whole package listings out of the log.
void PackageProgramHost::LogSuccess(const std::string& head, const Ran& ran) {
  Logger->Sillyf("STDERR of \"{}\": {}", head, ran.err);
}

// A configured path is returned as it is, without running anything on the host.
base::core::Result<std::string> PackageProgramHost::activeDravikctlPath(const base::core::ContextPtr& ctx) {
  if (!DravikctlPath.empty()) return DravikctlPath;
  return base::proc::LookPathInOneCommand(ctx, Exec, "dravikctl");
}

// Asks for the owner of the file the link leads to, not of the link. A failure at any of the three
// steps is returned, whereas InstalledPackages takes it to mean that no package is active.
base::core::Result<std::string> PackageProgramHost::activeServerPackage(const base::core::ContextPtr& ctx) {
  auto path = activeDravikctlPath(ctx);
  if (!path.ok()) return path.error();
  auto target = base::proc::Readlink(ctx, Exec, *path);
  if (!target.ok()) return target.error();
  return Owner(ctx, *target);
}

base::core::Result<std::map<std::string, std::string>> PackageProgramHost::InstalledVersions(
    const base::core::ContextPtr& ctx, const std::vector<std::string>& base_names) {
  const std::vector<std::string> query = VersionsQuery();
  // The first element is the program and the rest its arguments. The log line below also reads
  // query[1], so a VersionsQuery must give at least two elements.
  auto ran = run(ctx, query.front(), std::vector<std::string>(query.begin() + 1, query.end()));
  if (!ran.ok()) return ran.error();
  auto versions = ParseVersions(ran->out, base_names);
  if (versions.ok()) LogSuccess(query.front() + " " + query[1], *ran);
  return versions;
}

// Only a listing that cannot be had or read fails this call. Trouble in finding dravikctl, its
// target or its owner just leaves each package marked as not active.
base::core::Result<std::vector<PackageInfo>> PackageProgramHost::InstalledPackages(const base::core::ContextPtr& ctx) {
  const std::vector<std::string> base_names = {"quarneldb-server", "dravik-server"};
  // The active dravikctl's target and the package program's listing in one
  // command: the look-up of dravikctl (when the host names none), the
  // target of that link, the listing. What the batch did not answer is
  // asked on its own, the listing's failure for its own error.
  const std::vector<std::string> query = VersionsQuery();
  std::vector<base::proc::BatchStep> steps;
  // Both branches add exactly two steps, so the answers below keep their places: a[1] is the path,
  // a[2] the link's target and a[3] the listing. The shell variable p carries the path from step
  // to step.
  if (DravikctlPath.empty()) {
    steps.push_back({"which which >/dev/null", false});
    // The assignment takes the exit status of which, so a dravikctl that is not found fails the
    // step instead of printing an empty line.
    steps.push_back({"p=$(which dravikctl) && printf '%s\\n' \"$p\"", false});
  } else {
    // The path arrives as the batch's argument, not as script text, so it needs no quoting.
    steps.push_back({"p=$1", false});
    steps.push_back({"printf '%s\\n' \"$p\"", false});
  }
  // The target is used below without trimming, hence no newline after it.
  steps.push_back({"readlink --canonicalize --no-newline \"$p\"", false});
  // Without quoting, the shell would expand "${Package}" and split the format at its spaces.
  steps.push_back({fmt::format("{}", fmt::join(base::text::ShellquoteMany(query), " ")), false});
  auto answers = base::proc::RunBatch(ctx, Exec, steps, {DravikctlPath});
  // Stays an error when which works but finds no dravikctl, and so no package is active.
  base::core::Result<std::string> target = base::core::MakeError("no answer");
  std::optional<base::core::Result<std::map<std::string, std::string>>> versions;
  if (answers.ok()) {
    const auto& a = *answers;
    if (!a[0].ok()) {
      // Without which: the slower look-up, on its own.
      auto path = base::proc::LookPath(ctx, Exec, "dravikctl");
      target = path.ok() ? base::proc::Readlink(ctx, Exec, *path) : base::core::Result<std::string>(path.error());
    } else if (a[1].ok() && !base::proc::TrimSpace(a[1].out).empty()) {
      // If only the readlink step failed, it is run again on the path that step 1 printed, less
      // its newline.
      target = a[2].ok() ? base::core::Result<std::string>(a[2].out)
                         : base::proc::Readlink(ctx, Exec, base::proc::TrimSpace(a[1].out));
    }
    if (a[3].ok()) {
      // A listing that does not parse leaves versions unset, and InstalledVersions below then runs
      // it again and returns the error.
      if (auto parsed = ParseVersions(a[3].out, base_names); parsed.ok()) {
        LogSuccess(query.front() + " " + query[1], {a[3].out, ""});
        versions = std::move(parsed);
      }
    }
  } else {
    auto path = activeDravikctlPath(ctx);
    if (path.ok()) target = base::proc::Readlink(ctx, Exec, *path);
  }
  // A host without a findable dravikctl simply has no active package.
  base::core::Result<std::string> active =
      target.ok() ? Owner(ctx, *target) : base::core::Result<std::string>(target.error());
  if (!versions) versions = InstalledVersions(ctx, base_names);
  if (!versions->ok()) return versions->error();
  std::vector<PackageInfo> packages;
  // The map gives the packages in the text order of their names, not by version: "7.3.10" comes
  // before "7.3.2". RemovalUnfinished answers from the same parse that filled the map.
  for (const auto& [name, version] : **versions) {
    packages.push_back({name, version, active.ok() && *active == name, RemovalUnfinished(name)});
  }
  return packages;
}

// The doubled backslash passes a literal \n to dpkg-query, which turns it into a newline itself.
// DpkgListedVersions relies on this order of fields.
std::vector<std::string> DpkgListingCommand() {
  return {"dpkg-query", "--show", "--showformat", "${Package} ${Version} ${db:Status-Abbrev}\\n"};
}

std::vector<std::string> RPMListingCommand() {
  return {"rpm", "--query", "--all", "--queryformat", "%{NAME} %{VERSION}\\n"};
}

// Each line must be readable, even one whose name matches no base, or the whole listing fails. In
// that case unfinished_out is left untouched.
base::core::Result<std::map<std::string, std::string>> DpkgListedVersions(std::string_view out,
                                                                          const std::vector<std::string>& base_names,
                                                                          std::set<std::string>* unfinished_out) {
  auto patterns = Patterns::Build(base_names);
  if (!patterns.ok()) return patterns.error();
  std::map<std::string, std::string> versions;
  std::set<std::string> unfinished;
  for (const auto& line : nonEmptyLines(out)) {
    auto fields = Fields(line);
    if (fields.size() < 3) return base::core::Errorf("could not parse dpkg-query output: {}", line);
    auto status = dpkg::ParseStatusAbbrev(fields[2]);
    if (!status.ok()) {
      return base::core::Wrapf(status.error(), "could not parse dpkg-query output: {}", line);
    }
    // A package whose removal was asked for and did not end (dpkg stopped
    // half-way) is still there in part: listed, so that the next removal
    // finishes it. One only selected for removal ("ri": a removal refused
    // by the package's own script, or one marked and not yet run) has lost
    // nothing: it is installed, and its removal is checked as any other.
    const char wanted = static_cast<char>(std::tolower(static_cast<unsigned char>(fields[2][0])));
    // States n (not installed) and c (only configuration files left) mean the removal is over. So
    // "rH" counts as cut short, "rc" is left out, "ri" is plainly installed, and "iU" is left out
    // because no removal was asked for.
    const bool removal_cut_short =
        (wanted == 'r' || wanted == 'p') && *status != dpkg::kInstalled && *status != 'n' && *status != 'c';
    if ((*status == dpkg::kInstalled || removal_cut_short) && patterns->Match(fields[0])) {
      versions[fields[0]] = fields[1];
      if (removal_cut_short) {
        unfinished.insert(fields[0]);
      } else {
        // A later line of the same name replaces the earlier one, so an unfinished mark from
        // before must go as well.
        unfinished.erase(fields[0]);
      }
    }
  }
  if (unfinished_out) *unfinished_out = std::move(unfinished);
  return versions;
}

base::core::Result<std::map<std::string, std::string>> RPMListedVersions(std::string_view out,
                                                                         const std::vector<std::string>& base_names) {
  auto patterns = Patterns::Build(base_names);
  if (!patterns.ok()) return patterns.error();
  std::map<std::string, std::string> versions;
  for (const auto& line : SplitLines(out)) {
    // Only a line of no length is skipped. One of blanks alone has no fields and fails the
    // listing.
    if (line.empty()) continue;
    auto fields = Fields(line);
    if (fields.size() < 2) return base::core::Errorf("could not parse rpm --query output: {}", line);
    if (patterns->Match(fields[0])) versions[fields[0]] = fields[1];
  }
  return versions;
}

std::vector<std::string> DpkgHost::VersionsQuery() const { return DpkgListingCommand(); }

base::core::Result<std::map<std::string, std::string>> DpkgHost::ParseVersions(
    const std::string& out, const std::vector<std::string>& base_names) {
  // Collected apart and moved into the member only on success, so a failed parse keeps the set of
  // the listing before.
  std::set<std::string> unfinished;
  auto versions = DpkgListedVersions(out, base_names, &unfinished);
  if (!versions.ok()) return versions.error();
  unfinished_ = std::move(unfinished);
  return versions;
}

base::core::Error DpkgHost::Install(const base::core::ContextPtr& ctx, const std::string& path, bool is_preinstalled,
                                    bool set_active) {
  if (is_preinstalled) return {};
  auto ran = run(ctx, "dpkg", {"--install", path});
  if (!ran.ok()) return ran.error();
  LogSuccess("dpkg --install", *ran);
  return {};
}

// dpkg-query prints "name: /path", and the text before the first colon is the name. That also cuts
// the architecture off "name:amd64: /path". No line, or more than one, is an error.
base::core::Result<std::string> DpkgHost::Owner(const base::core::ContextPtr& ctx, const std::string& path) {
  auto ran = run(ctx, "dpkg-query", {"--search", path});
  if (!ran.ok()) return ran.error();
  auto lines = nonEmptyLines(ran->out);
  if (lines.size() != 1) {
    LogFailure("dpkg-query --search", *ran);
    return base::core::Errorf("could not parse dpkg-query output:\n{}", ran->out);
  }
  LogSuccess("dpkg-query --search", *ran);
  return lines[0].substr(0, lines[0].find(':'));
}

// dpkg --remove leaves configuration files behind. Such a package then shows as "rc", which the
// listing leaves out.
base::core::Error DpkgHost::Uninstall(const base::core::ContextPtr& ctx, const std::string& name) {
  auto ran = run(ctx, "dpkg", {"--remove", name});
  if (!ran.ok()) return ran.error();
  LogSuccess("dpkg --remove", *ran);
  return {};
}

std::vector<std::string> RPMHost::VersionsQuery() const { return RPMListingCommand(); }

base::core::Result<std::map<std::string, std::string>> RPMHost::ParseVersions(
    const std::string& out, const std::vector<std::string>& base_names) {
  auto versions = RPMListedVersions(out, base_names);
  if (!versions.ok()) {
    // The parser gets only STDOUT, so the STDERR part of this log entry is empty.
    LogFailure("rpm --query", {out, ""});
    return versions.error();
  }
  return versions;
}

base::core::Error RPMHost::Install(const base::core::ContextPtr& ctx, const std::string& path, bool is_preinstalled,
                                   bool set_active) {
  if (is_preinstalled) return {};
  // With --replacepkgs, rpm installs a package again that is already there instead of failing.
  auto ran = run(ctx, "rpm", {"--install", "--replacepkgs", path});
  if (!ran.ok()) return ran.error();
  LogSuccess("rpm --install", *ran);
  return {};
}

// The query format ends in no newline, so the output is the bare name and is returned untrimmed.
base::core::Result<std::string> RPMHost::Owner(const base::core::ContextPtr& ctx, const std::string& path) {
  auto ran = run(ctx, "rpm", {"--query", "--queryformat", "%{NAME}", "--file", path});
  if (!ran.ok()) return ran.error();
  LogSuccess("rpm --query", *ran);
  return ran->out;
}

base::core::Error RPMHost::Uninstall(const base::core::ContextPtr& ctx, const std::string& name) {
  auto ran = run(ctx, "rpm", {"--erase", name});
  if (!ran.ok()) return ran.error();
  LogSuccess("rpm --erase", *ran);
  return {};
}

}  // namespace traskel::fleet::pkg
