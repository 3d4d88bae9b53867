#include "model/journal/journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

#include "base/core/textcompat.h"
#include "base/fs/file_lock.h"
#include "base/fs/versioned_file.h"
#include "base/io/api.h"

namespace traskel::model::journal {
namespace {

constexpr const char* kSuffix = ".journal.hcl";
// What one entry's undo may take.
constexpr auto kStepDeadline = std::chrono::seconds(60);

struct JournalFileV1 : base::fs::Version {
  std::string command;
  std::string cluster;
  int64_t pid = 0;
  std::string process_start;  // the owner's start time in clock ticks since boot
  std::string started;
  std::vector<Entry> entries;

  int GetVersion() const override { return 1; }
  base::core::Error MigrateFrom(const base::fs::Version&) override { return {}; }
  void HclFields(base::encoding::hcl::Fields& f) override {
    f("command", command);
    f("cluster", cluster);
    f("pid", pid);
    f("process_start", process_start);
    f("started", started);
    f("entry", entries);
  }
};

const base::fs::VersionedFile& JournalFile() {
  static const base::fs::VersionedFile file =
      base::fs::DefineVersionedFile({[] { return std::make_unique<JournalFileV1>(); }});
  return file;
}

// The start time of process `pid` (field 22 of its stat line); empty when
// the process is gone.
std::string ProcessStart(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return "";
  // The command name (field 2) is in parentheses and may hold spaces.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  // Fields 3 to 22 follow the name.
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 22) return field;
  }
  return "";
}

// The journals this process's runs hold: one of this process's files that
// is not among them was left by a run that ended (a later run in the same
// process, as the tests run commands).
std::mutex g_live_mu;
std::set<std::string>& Live() {
  static std::set<std::string>* live = new std::set<std::string>();
  return *live;
}

bool OwnerRuns(const JournalFileV1& file, const std::string& path) {
  if (file.pid == static_cast<int64_t>(::getpid())) {
    std::lock_guard lock(g_live_mu);
    return Live().count(path) > 0;
  }
  std::string start = ProcessStart(file.pid);
  return !start.empty() && start == file.process_start;
}

// The entries as the end of a journal file holds them: appended to a file
// whose last entry ends it, the file reads as one that held them all.
struct EntriesOnly {
  std::vector<Entry> entries;
  void HclFields(base::encoding::hcl::Fields& f) { f("entry", entries); }
};

base::core::Result<std::string> EntriesText(const std::vector<Entry>& entries) {
  return base::encoding::hcl::Marshal(EntriesOnly{entries});
}

// A journal file. A run killed while it appended an entry left the start of
// that entry after the last whole one: the file is read up to the end of
// the last whole entry (the cut one's change was never made). Read again
// for that, the file is held to the bound of a record file as well.
base::core::Result<std::unique_ptr<JournalFileV1>> LoadJournal(base::fs::Fs& fs, const std::string& path) {
  auto loaded = JournalFile().LoadFromDiskAs<JournalFileV1>(fs, path);
  if (loaded.ok()) return loaded;
  auto text = base::fs::ReadFileAtMost(fs, path, base::fs::kMaxRecordFileBytes);
  if (!text.ok()) return loaded.error();
  constexpr std::string_view kEntryEnd = "\n}\n";
  constexpr std::string_view kEntryStart = "entry {\n";
  const size_t end = text->rfind(kEntryEnd);
  if (end == std::string::npos) return loaded.error();
  // Only the start of one entry may follow: anything else is a file broken
  // otherwise, and stays an error.
  const std::string_view cut = std::string_view(*text).substr(end + kEntryEnd.size());
  if (cut.empty() || !(cut.starts_with(kEntryStart) || kEntryStart.starts_with(cut))) return loaded.error();
  auto whole = JournalFile().UnmarshalAs<JournalFileV1>(std::string_view(*text).substr(0, end + kEntryEnd.size()));
  if (!whole.ok()) return loaded.error();
  return whole;
}

// Where the runs of one journal directory take their turn to write their
// first entry: beside the directory, which holds journals alone.
std::string LockPath(const std::string& dir) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path + ".lock";
}

std::string Slug(const std::string& command) {
  std::string out;
  for (char c : command) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '-';
  return out;
}

}  // namespace

void Entry::HclFields(base::encoding::hcl::Fields& f) {
  f("kind", Kind);
  f("subject", Subject);
  f("original", Original);
  f("where", Where, base::encoding::hcl::kOmitEmpty);
  f("left", Left);
  f("undo", Undo);
  f("restored", Restored, base::encoding::hcl::kOmitEmpty);
}

Journal::Journal(base::fs::Fs& fs, std::string dir, std::string command, std::string cluster)
    : fs_(fs), dir_(std::move(dir)), command_(std::move(command)), cluster_(std::move(cluster)) {
  started_ = base::core::FormatRFC3339(std::chrono::system_clock::now());
  if (dir_.empty()) return;
  static std::atomic<int> sequence{0};
  path_ = fmt::format("{}/{}-{}-{}{}", dir_, Slug(command_), ::getpid(), ++sequence, kSuffix);
  std::lock_guard lock(g_live_mu);
  Live().insert(path_);
}

std::shared_ptr<Journal> Journal::Open(base::fs::Fs& fs, std::string dir, std::string command, std::string cluster) {
  return std::shared_ptr<Journal>(new Journal(fs, std::move(dir), std::move(command), std::move(cluster)));
}

Journal::~Journal() {
  if (path_.empty()) return;
  std::lock_guard lock(g_live_mu);
  Live().erase(path_);
}

base::core::Error Journal::Record(const Entry& entry) { return RecordEach({entry}); }

base::core::Error Journal::RecordEach(const std::vector<Entry>& entries) {
  std::lock_guard lock(mu_);
  return RecordLocked(entries);
}

base::core::Error Journal::RecordLocked(const std::vector<Entry>& entries) {
  std::vector<Entry> added;
  std::set<std::pair<std::string, std::string>> seen;
  for (const Entry& e : entries) {
    auto key = std::make_pair(e.Kind, e.Subject);
    if (kept_.count(key) || !seen.insert(key).second) continue;
    added.push_back(e);
  }
  if (added.empty()) return {};
  // The first entry makes the file that tells other runs that this one is
  // changing the cluster. Another process's run may be making its own at
  // the same moment: the check and the write take turns across processes,
  // so of two runs that both looked before either wrote, one refuses.
  std::optional<base::fs::FileLock> turn;
  if (entries_.empty() && !path_.empty()) {
    if (base::core::Error err = fs_.MkdirAll(dir_, 0700))
      return base::core::Wrapf(err, "could not write the undo journal {}", path_);
    auto [wait, cancel] = base::core::WithTimeout(base::core::Context::Background(), kStepDeadline);
    auto locked = base::fs::AcquireFileWriteLock({.Path = LockPath(dir_), .Fs = &fs_, .Ctx = wait});
    cancel();
    if (!locked.ok()) return base::core::Wrapf(locked.error(), "could not write the undo journal {}", path_);
    turn.emplace(std::move(*locked));
    if (base::core::Error err = journal::RefuseWhileAnotherRunHolds(fs_, dir_, cluster_)) return err;
  }
  const size_t before = entries_.size();
  entries_.insert(entries_.end(), added.begin(), added.end());
  base::core::Error err = written_ ? AppendLocked(added) : SaveLocked();
  if (err) {
    entries_.resize(before);
    // What the failed write left is replaced by the next one, written whole.
    written_ = false;
    return base::core::Wrapf(err, "could not write the undo journal {}", path_);
  }
  for (const Entry& e : added) kept_.insert({e.Kind, e.Subject});
  return {};
}

base::core::Error Journal::Done(const std::string& kind, const std::string& subject) {
  std::lock_guard lock(mu_);
  if (!kept_.count({kind, subject})) return {};
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.Kind == kind && e.Subject == subject; });
  if (it == entries_.end()) return {};
  entries_.erase(it);
  kept_.erase({kind, subject});
  if (base::core::Error err = SaveLocked()) return base::core::Wrapf(err, "could not write the undo journal {}", path_);
  return {};
}

base::core::Error Journal::Clear() {
  std::lock_guard lock(mu_);
  if (entries_.empty()) return {};
  entries_.clear();
  kept_.clear();
  if (base::core::Error err = SaveLocked())
    return base::core::Wrapf(err, "could not remove the undo journal {}", path_);
  return {};
}

std::vector<Entry> Journal::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

base::core::Error Journal::RefuseWhileAnotherRunHolds() const {
  if (path_.empty()) return {};
  return journal::RefuseWhileAnotherRunHolds(fs_, dir_, cluster_);
}

bool Journal::Empty() const {
  std::lock_guard lock(mu_);
  return entries_.empty();
}

base::core::Error Journal::SaveLocked() {
  if (path_.empty()) return {};
  written_ = false;
  if (entries_.empty()) {
    base::core::Error err = fs_.Remove(path_);
    if (err && base::fs::Exists(fs_, path_)) return err;
    return {};
  }
  if (base::core::Error err = fs_.MkdirAll(dir_, 0700)) return err;
  JournalFileV1 file;
  file.command = command_;
  file.cluster = cluster_;
  file.pid = static_cast<int64_t>(::getpid());
  file.process_start = ProcessStart(file.pid);
  file.started = started_;
  file.entries = entries_;
  auto text = JournalFile().Marshal(file);
  if (!text.ok()) return text.error();
  if (base::core::Error err = base::fs::AtomicWrite(fs_, path_, *text, 0600)) return err;
  written_ = true;
  return {};
}

base::core::Error Journal::AppendLocked(const std::vector<Entry>& added) {
  // Opened for each entry, never created: an append reaches the file that
  // the path names now, so a journal removed or made read-only meanwhile
  // fails the write instead of taking entries that no later run reads.
  auto opened = fs_.OpenFile(path_, O_WRONLY | O_APPEND, 0600);
  if (!opened.ok()) return opened.error();
  base::fs::FilePtr file = std::move(*opened);
  auto text = EntriesText(added);
  if (!text.ok()) return text.error();
  if (base::core::Error err = file->Write(*text)) return err;
  if (base::core::Error err = file->Sync()) return err;
  return file->Close();
}

namespace {

// The journals of `cluster` in `dir` whose owner runs (`live`) or is gone,
// oldest first.
base::core::Result<std::vector<Unfinished>> FindJournals(base::fs::Fs& fs, const std::string& dir,
                                                         const std::string& cluster, bool live) {
  std::vector<Unfinished> found;
  if (dir.empty() || !base::fs::Exists(fs, dir)) return found;
  // A run killed while it wrote its journal left the write's temporary file;
  // its journal is finished and removed, not written again.
  base::fs::RemoveTemporariesOfGoneWriters(fs, dir);
  auto listed = fs.ReadDir(dir);
  if (!listed.ok()) return base::core::Wrapf(listed.error(), "could not read the undo journals in {}", dir);
  for (const auto& info : *listed) {
    const std::string name = info.name;
    if (name.size() <= std::string(kSuffix).size() || !name.ends_with(kSuffix)) continue;
    const std::string path = dir + "/" + name;
    auto loaded = LoadJournal(fs, path);
    if (!loaded.ok()) {
      // Gone meanwhile: its run finished.
      if (!base::fs::Exists(fs, path)) continue;
      return base::core::Wrapf(loaded.error(), "could not read the undo journal {}", path);
    }
    const JournalFileV1& file = **loaded;
    if (file.cluster != cluster || OwnerRuns(file, path) != live) continue;
    found.push_back({path, file.command, file.started, file.pid, file.entries});
  }
  std::sort(found.begin(), found.end(), [](const Unfinished& a, const Unfinished& b) {
    return std::tie(a.Started, a.Path) < std::tie(b.Started, b.Path);
  });
  return found;
}

}  // namespace

base::core::Result<std::vector<Unfinished>> FindUnfinished(base::fs::Fs& fs, const std::string& dir,
                                                           const std::string& cluster) {
  return FindJournals(fs, dir, cluster, false);
}

base::core::Error RefuseWhileAnotherRunHolds(base::fs::Fs& fs, const std::string& dir, const std::string& cluster) {
  auto live = FindJournals(fs, dir, cluster, true);
  if (!live.ok()) return live.error();
  for (const Unfinished& other : *live) {
    // This process's own runs take their turns themselves.
    if (other.Pid == static_cast<int64_t>(::getpid())) continue;
    return base::core::WrapWithMessage(
        ErrAnotherRunHolds,
        fmt::format("another run of '{}' (process {}, started {}) is changing this cluster: wait until it ends, then "
                    "run this command again (its undo journal is {})",
                    other.Command, other.Pid, other.Started, other.Path));
  }
  return {};
}

std::string DescribeLeft(const std::vector<Entry>& entries) {
  std::string out;
  for (const Entry& e : entries) {
    if (!out.empty()) out += "\n";
    out += "  · " + e.Left;
    if (!e.Undo.empty()) out += ": " + e.Undo;
  }
  return out;
}

namespace {

// Rewrites an unfinished journal with the entries still left, or removes it.
base::core::Error Rewrite(base::fs::Fs& fs, const Unfinished& journal, const std::vector<Entry>& left) {
  if (left.empty()) {
    base::core::Error err = fs.Remove(journal.Path);
    if (err && base::fs::Exists(fs, journal.Path)) return err;
    return {};
  }
  auto loaded = LoadJournal(fs, journal.Path);
  if (!loaded.ok()) return loaded.error();
  (*loaded)->entries = left;
  auto text = JournalFile().Marshal(**loaded);
  if (!text.ok()) return text.error();
  return base::fs::AtomicWrite(fs, journal.Path, *text, 0600);
}

// Puts `entries` back, last recorded first, each under its own deadline;
// `done` is called for each one put back. An entry whose undo fails is tried
// once more after the others: one that another host held up until its
// deadline (a host that stopped answering is asked once for the process,
// then reported at once) gets its turn then, so that what needs only the
// hosts that answer is put back whatever the order. Each entry left comes
// back with its last error; entries without a restorer are left alone.
std::vector<std::pair<Entry, base::core::Error>> UndoInTurn(
    const base::core::ContextPtr& ctx, base::io::API& io, const std::vector<Entry>& entries,
    const std::map<std::string, Restorer>& restorers, const std::function<base::core::Error(const Entry&)>& done) {
  std::vector<Entry> turn(entries.rbegin(), entries.rend());
  std::vector<std::pair<Entry, base::core::Error>> failed;
  for (int round = 0; round < 2 && !turn.empty(); ++round) {
    failed.clear();
    for (const Entry& entry : turn) {
      // Abandoned (interrupted again): what is left is left untried.
      if (ctx->Done()) {
        failed.emplace_back(entry, ctx->Err());
        continue;
      }
      auto restorer = restorers.find(entry.Kind);
      if (restorer == restorers.end()) continue;
      io.Spin(fmt::format("Undoing: {}", entry.Left)).Ignore();
      auto [step_ctx, cancel] = base::core::WithTimeout(ctx, kStepDeadline);
      base::core::Error err = restorer->second(step_ctx, entry);
      cancel();
      if (!err) err = done(entry);
      if (err) {
        io.StopSpin();
        failed.emplace_back(entry, err);
        continue;
      }
      io.Succeed(fmt::format("Undone: {}", entry.Restored.empty() ? entry.Left : entry.Restored)).Ignore();
    }
    turn.clear();
    for (const auto& [entry, err] : failed) turn.push_back(entry);
  }
  if (ctx->Done()) return failed;
  for (const auto& [entry, err] : failed) {
    io.Fail(fmt::format("Could not undo \"{}\": {}", entry.Left, err.Message())).Ignore();
  }
  return failed;
}

}  // namespace

base::core::Error FinishUnfinished(const base::core::ContextPtr& ctx, base::io::API& io, base::fs::Fs& fs,
                                   const std::string& dir, const std::string& cluster,
                                   const std::map<std::string, Restorer>& restorers,
                                   const std::set<std::string>& commands) {
  auto found = FindUnfinished(fs, dir, cluster);
  if (!found.ok()) return found.error();
  for (const Unfinished& journal : *found) {
    if (!commands.empty() && !commands.count(journal.Command)) continue;
    const std::string title = fmt::format("An earlier run of '{}' (process {}, started {}) did not finish",
                                          journal.Command, journal.Pid, journal.Started);
    if (journal.Entries.empty()) {
      if (base::core::Error err = Rewrite(fs, journal, {})) return err;
      continue;
    }
    io.Warn(fmt::format("{}. It left:\n{}", title, DescribeLeft(journal.Entries))).Ignore();
    auto answer = io.Confirm("Would you like to finish its undo now?", true);
    if (!answer.ok()) return answer.error();
    auto left_error = [&](const std::vector<Entry>& left, const std::string& why) {
      return base::core::Errorf(
          "{}; {}. What it left, and the commands that undo it:\n{}\nOnce they are undone, remove {}", title, why,
          DescribeLeft(left), journal.Path);
    };
    if (!*answer) return left_error(journal.Entries, "its undo was not finished");
    std::vector<Entry> left = journal.Entries;
    std::vector<std::string> failures;
    for (auto it = journal.Entries.rbegin(); it != journal.Entries.rend(); ++it) {
      if (!restorers.count(it->Kind)) failures.push_back(fmt::format("this command cannot undo \"{}\"", it->Left));
    }
    base::core::Error rewrite;
    auto failed = UndoInTurn(ctx, io, journal.Entries, restorers, [&](const Entry& entry) -> base::core::Error {
      left.erase(std::find_if(left.begin(), left.end(),
                              [&](const Entry& e) { return e.Kind == entry.Kind && e.Subject == entry.Subject; }));
      if (!rewrite) rewrite = Rewrite(fs, journal, left);
      return {};
    });
    if (rewrite) return rewrite;
    for (const auto& [entry, err] : failed) failures.push_back(err.Message());
    if (!left.empty()) {
      return left_error(left, fmt::format("its undo did not finish ({})", fmt::join(failures, "; ")));
    }
  }
  return {};
}

void RestoreLeft(const base::core::ContextPtr& ctx, base::io::API& io, Journal& journal,
                 const std::map<std::string, Restorer>& restorers) {
  if (ctx->Done()) return;
  UndoInTurn(ctx, io, journal.Entries(), restorers, [&](const Entry& entry) -> base::core::Error {
    journal.Done(entry.Kind, entry.Subject).Ignore();
    return {};
  });
}

}  // namespace traskel::model::journal
