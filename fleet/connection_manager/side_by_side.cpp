// What keeps hosts that are set up side by side apart: each host's one
// set-up and escalation at a time, one login or sudo dialogue at a time on
// the terminal, and the facts of a host's users, each probed once.
#include <fmt/format.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/core/textcompat.h"
#include "base/proc/framed_runs.h"
#include "base/proc/host_queries.h"
#include "base/proc/look_path.h"
#include "base/proc/run_output.h"
#include "fleet/connection_manager/manager.h"

namespace traskel::fleet::connection_manager::detail {
namespace {

// What the script run with the probe may print: a host's `env` and
// `list-nodes` answers, each within its bound.
constexpr size_t kAlsoOutputLimit = size_t{33} << 20;

// The questions of a probe (Manager::Probe), as one shell command: one
// `id` (its form fixed by the C locale) gives what `id -u`, `id -un` and
// `id -G` would, and the shell's own look-up finds the programs.
constexpr std::string_view kProbeScript =
    "echo ping; LC_ALL=C id; for p in sudo dravikctl; do command -v \"$p\"; done; true";

// The digits at `at` in `text`, moving `at` past them; empty when none.
std::string_view Digits(std::string_view text, size_t& at) {
  const size_t from = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  return text.substr(from, at - from);
}

}  // namespace

// Reads `id`'s line, "uid=N(name) gid=N(name) groups=N(name),N(name)...":
// the user ID and name and the group IDs (every group, the primary one
// first, as `id -G` gives them). A name may hold blanks (a directory's
// groups); a user or group without a name has its number alone. Nothing is
// set from a line of another form, nor for a user without a name: the
// queries of their own answer then.
void ReadIdLine(std::string_view line, Facts& facts) {
  if (!line.starts_with("uid=")) return;
  size_t at = 4;
  auto uid = base::core::ParseInt(Digits(line, at));
  if (!uid.ok() || at >= line.size() || line[at] != '(') return;
  const size_t name_end = line.find(')', at);
  if (name_end == std::string_view::npos || name_end == at + 1) return;
  const std::string name(line.substr(at + 1, name_end - at - 1));
  const size_t groups_at = line.find(" groups=", name_end);
  if (groups_at == std::string_view::npos) return;
  std::vector<std::string> gids;
  at = groups_at + 8;
  for (;;) {
    std::string_view gid = Digits(line, at);
    if (gid.empty()) return;
    gids.emplace_back(gid);
    if (at < line.size() && line[at] == '(') {
      at = line.find(')', at);
      if (at == std::string_view::npos) return;
      ++at;
    }
    if (at >= line.size() || line[at] != ',') break;
    ++at;
  }
  if (at < line.size() && line[at] != ' ') return;
  facts.uid = *uid;
  facts.name = name;
  facts.gids = std::move(gids);
}

void SerialInteractive::WithInteractive(const std::function<void(bool interactive)>& fn) {
  std::lock_guard lock(dialogue_);
  inner_->WithInteractive(fn);
}

std::mutex& Manager::HostLock(const HostPtr& host) {
  std::lock_guard lock(mu_);
  auto& slot = host_locks_[host->ID()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

base::core::Result<Facts> Manager::Probe(const base::core::ContextPtr& ctx, const base::proc::Commander& comm,
                                         bool round_trip, const std::string& also, std::optional<std::string>* also_out,
                                         int* code) {
  std::string_view probe = kProbeScript;
  if (!round_trip) probe.remove_prefix(std::string_view("echo ping; ").size());
  // With a caller's script the probe's answers and the script's output
  // (standard error mixed in, as a terminal mixes it) are framed apart.
  const base::proc::Frames frames;
  std::string script(probe);
  if (!also.empty()) {
    script = fmt::format("{{ {}\n}}; s=$?; {}( {}\n) 2>&1; s=$?; {}true", probe, frames.End("probe"), also,
                         frames.End("also"));
  }
  // The probe's answers are a few lines; the script's are answers of
  // dravikctl, within their bounds (past them the run is ended, and the
  // script's output is not used: its commands are run again on their own,
  // and fail there for what they printed).
  const size_t limit = also.empty() ? base::proc::kErrorOutputLimit : kAlsoOutputLimit;
  auto [run_ctx, cancel] = base::core::WithCancel(ctx);
  base::proc::CmdPtr cmd = comm(run_ctx, "sh", {"-c", script});
  auto read = std::make_shared<base::core::LimitedWriter>(limit, cancel);
  cmd->SetStdout(read);
  base::proc::RunResult ran = cmd->Run();
  cancel();
  if (code) *code = ran.code;
  const bool cut = read->Full() && !ctx->Done();
  if (cut && also.empty()) return base::core::Errorf("the probe printed more than {}", base::core::BoundText(limit));
  if (!cut && ran.err) return ran.err;
  if (!cut && ran.code != 0) return base::core::Errorf("command 'sh -c {}' exited with code {}", script, ran.code);
  const std::string out = read->str();
  std::string answers = out;
  if (!also.empty()) {
    // Cut short, the output stands for the probe's answers as it came.
    std::optional<base::proc::FramedAnswer> probed = frames.Find(out, "probe");
    if (probed) answers = std::move(probed->out);
    if (auto framed = frames.Find(out, "also"); framed && also_out && !cut) *also_out = std::move(framed->out);
    // The script flooded after the probe's answers came whole: the command
    // that carried them (a sudo among them) ran as well as they did, and the
    // flood, which the script's commands meet again on their own, is no part
    // of its outcome.
    if (cut && probed && code) *code = probed->status;
  }
  std::vector<std::string> lines;
  if (!round_trip) lines.push_back("ping");
  std::istringstream text{std::string(answers)};
  for (std::string line; std::getline(text, line);) {
    lines.push_back(base::proc::TrimSpace(line));
  }
  if (lines.empty() || lines[0] != "ping") {
    return base::core::Errorf("failed to round-trip `echo ping`; got `{}`", lines.empty() ? std::string() : lines[0]);
  }
  Facts facts;
  facts.probed = true;
  if (lines.size() < 2) return facts;
  ReadIdLine(lines[1], facts);
  for (size_t i = 2; i < lines.size(); ++i) {
    const std::string& path = lines[i];
    size_t slash = path.rfind('/');
    if (path.starts_with('/') && slash + 1 < path.size()) facts.paths[path.substr(slash + 1)] = path;
  }
  return facts;
}

std::pair<HostID, std::string> Manager::FactsKey(const HostPtr& host) {
  auto it = sudo_user_.find(host->ID());
  return {host->ID(), it == sudo_user_.end() ? std::string() : it->second};
}

void Manager::ProbeEscalated(const base::core::ContextPtr& ctx, const HostPtr& host, const base::proc::Commander& comm,
                             const std::string& also, std::optional<std::string>* also_out) {
  std::pair<HostID, std::string> key;
  {
    std::lock_guard lock(mu_);
    key = FactsKey(host);
    if (host->IsLocal() || key.second.empty() || facts_[key].probed) return;
  }
  base::core::Result<Facts> probed = Probe(ctx, comm, /*round_trip=*/false, also, also_out);
  std::lock_guard lock(mu_);
  KeepProbed(key, probed);
}

void Manager::KeepProbed(const std::pair<HostID, std::string>& key, const base::core::Result<Facts>& probed) {
  Facts& known = facts_[key];
  if (known.probed) return;
  known.probed = true;
  if (!probed.ok()) return;
  if (!known.uid) known.uid = probed->uid;
  if (!known.name) known.name = probed->name;
  if (!known.gids) known.gids = probed->gids;
  known.paths.insert(probed->paths.begin(), probed->paths.end());
}

base::core::Result<std::string> Manager::LookPath(const base::core::ContextPtr& ctx, const HostPtr& host,
                                                  const base::proc::Commander& comm, const std::string& name) {
  ProbeEscalated(ctx, host, comm);
  std::pair<HostID, std::string> key;
  {
    std::lock_guard lock(mu_);
    key = FactsKey(host);
    const Facts& known = facts_[key];
    if (auto it = known.paths.find(name); it != known.paths.end()) return it->second;
  }
  auto found = base::proc::LookPath(ctx, comm, name);
  if (!found.ok() || found->empty()) return found;
  std::lock_guard lock(mu_);
  facts_[key].paths[name] = *found;
  return found;
}

}  // namespace traskel::fleet::connection_manager::detail
