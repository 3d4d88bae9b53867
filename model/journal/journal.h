// The undo journal of a run that changes a cluster. Every value the run
// changes and must put back (an engine variable, a cache size, the upgrade
// lock, a detached leaf, a stopped node) is written down before the change,
// in a file of the tool's data directory per cluster and run, and leaves the
// file when the run has put it back; the file goes with its last entry. A
// run that did not finish (killed, its undo abandoned) leaves its file, and
// the next run over the cluster finds it, says what it holds and puts the
// recorded values back, so that it never takes the leftovers for the
// operator's own values.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/encoding/hcl/record.h"
#include "base/fs/fs.h"

namespace traskel::base::io {
class API;
}

namespace traskel::model::journal {

// One change that a run must put back.
struct Entry {
  std::string Kind;      // what changed ("variable", "upgrade-lock", "detached-leaf", ...)
  std::string Subject;   // which one: a variable's name, a node's "host:port", a path
  std::string Original;  // the value to put back; empty when there is none
  std::string Where;     // where the undo runs (a host, a node ID), when it needs saying
  std::string Left;      // what the change leaves while it is not put back, for people
  std::string Undo;      // the command that puts it back by hand
  // What is true once it is put back, for people ("x is back to 10");
  // empty: the line that says it was put back names `Left`.
  std::string Restored;

  void HclFields(base::encoding::hcl::Fields& f);
};

class Journal {
 public:
  // The journal of one run of `command` over the cluster `cluster` (the
  // host state file that names its hosts) in `dir`; nothing is written
  // before the first Record. With `dir` empty the entries are kept in memory
  // only.
  static std::shared_ptr<Journal> Open(base::fs::Fs& fs, std::string dir, std::string command, std::string cluster);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Writes `entry` down; call it before making the change. An entry of the
  // same kind and subject already written keeps its value to put back (the
  // one from before this run changed anything). The first entry is refused
  // while another process's run holds a journal of the same cluster
  // (RefuseWhileAnotherRunHolds). The first entry makes the file whole;
  // each later one is appended to it and flushed to stable storage before
  // Record returns, so that writing n entries costs n, not n squared. A run
  // killed in the middle of an append leaves part of that entry at the end
  // of the file, which the readers leave out: its change was not made.
  base::core::Error Record(const Entry& entry);
  // Record of each of `entries` not yet written, in one write.
  base::core::Error RecordEach(const std::vector<Entry>& entries);
  // The change of (kind, subject) is put back: its entry goes, and the file
  // with the last one.
  base::core::Error Done(const std::string& kind, const std::string& subject);
  // Every change is kept (the run finished, or the operator keeps what it
  // left): all entries go at once, with the file, so that a run killed now
  // leaves either all of them or none.
  base::core::Error Clear();
  std::vector<Entry> Entries() const;
  bool Empty() const;
  // RefuseWhileAnotherRunHolds for this journal's cluster (nothing without
  // a directory): a run asks before its first change.
  base::core::Error RefuseWhileAnotherRunHolds() const;
  const std::string& Path() const { return path_; }
  const std::string& Command() const { return command_; }

 private:
  Journal(base::fs::Fs& fs, std::string dir, std::string command, std::string cluster);
  base::core::Error SaveLocked();
  base::core::Error RecordLocked(const std::vector<Entry>& entries);
  base::core::Error AppendLocked(const std::vector<Entry>& added);

  base::fs::Fs& fs_;
  std::string dir_, command_, cluster_, path_;
  std::string started_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::set<std::pair<std::string, std::string>> kept_;  // (kind, subject) of entries_
  // The file holds entries_ as written whole or appended to; false before
  // the first write and after a failed one, which is then written whole.
  bool written_ = false;
};
using JournalPtr = std::shared_ptr<Journal>;

// A journal left by a run that did not finish: its process is gone, or it
// is this process's and no run holds it any more.
struct Unfinished {
  std::string Path;
  std::string Command;
  std::string Started;  // the run's start, RFC 3339
  int64_t Pid = 0;
  std::vector<Entry> Entries;
};

// The unfinished journals of `cluster` in `dir`, oldest first. A file that
// cannot be read is an error naming it (it is never taken for nothing left).
base::core::Result<std::vector<Unfinished>> FindUnfinished(base::fs::Fs& fs, const std::string& dir,
                                                           const std::string& cluster);

// Fails, naming it, while a run of another process that still runs holds a
// journal of `cluster` in `dir`: its changes are under way, and a second run
// would take its temporary values for the operator's. A journal whose owner
// is gone is FindUnfinished's.
// Its error `Is(ErrAnotherRunHolds)`.
base::core::Error RefuseWhileAnotherRunHolds(base::fs::Fs& fs, const std::string& dir, const std::string& cluster);
inline const base::core::Error ErrAnotherRunHolds = base::core::NewSentinel("another run is changing this cluster");

// The lines that say what `entries` leave and the commands that undo them,
// each as "  · <left>: <undo>".
std::string DescribeLeft(const std::vector<Entry>& entries);

// Puts one entry back; an error keeps it in its journal.
using Restorer = std::function<base::core::Error(const base::core::ContextPtr& ctx, const Entry& entry)>;

// Before a run over `cluster`: says what each unfinished journal holds,
// offers to finish its undo (yes by default, so --yes finishes it) and puts
// each entry back with the restorer of its kind, in the reverse order of
// their recording; what is put back leaves the journal and an emptied journal
// goes. The run must not go on when this fails: a refusal, an entry whose
// kind has no restorer here or whose undo failed come back as an error that
// names what is left and how to undo it by hand.
// Only the journals of `commands` count (all, when empty).
base::core::Error FinishUnfinished(const base::core::ContextPtr& ctx, base::io::API& io, base::fs::Fs& fs,
                                   const std::string& dir, const std::string& cluster,
                                   const std::map<std::string, Restorer>& restorers,
                                   const std::set<std::string>& commands = {});

// Puts back what `journal`'s own run left (its undo could not, or its steps
// stopped half-way) with the restorers, in the reverse order of recording,
// each under its own deadline; each step is printed. What is put back leaves
// the journal; the rest stays in it.
void RestoreLeft(const base::core::ContextPtr& ctx, base::io::API& io, Journal& journal,
                 const std::map<std::string, Restorer>& restorers);

}  // namespace traskel::model::journal
