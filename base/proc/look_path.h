// Finding an executable by name. Every look-up follows one rule: a name with
// "/" is checked as it stands; any other name is tried in each directory of a
// search path in turn (an empty entry is the current directory), and the
// first candidate that is an executable is the answer. The overloads differ
// only in where the search path comes from, how a candidate is checked and
// how a failure reads: this process's PATH and the operating system, a
// filesystem, or a host through the command runner.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/fs/fs.h"
#include "base/proc/cmd.h"

namespace traskel::base::proc {

// The entries of a PATH value, split at ":" (an empty entry stays ""); none
// for an empty value.
std::vector<std::string> SplitPathList(std::string_view path);

// A candidate that the search accepted, and the directory it was found in
// ("." for an empty entry).
struct FoundExecutable {
  std::string path;
  std::string dir;
};

// The search itself: `join(dir, file)` in each of `dirs` in order until
// `executable` accepts one. The name must not hold "/" (the callers check
// such a name as it stands).
std::optional<FoundExecutable> SearchPath(
    const std::string& file, const std::vector<std::string>& dirs,
    const std::function<std::string(const std::string& dir, const std::string& file)>& join,
    const std::function<bool(const std::string& path)>& executable);

// On this process's PATH, checked by the operating system (a regular file
// with an execute bit). Errors read as exec's: "exec: "x": executable file not
// found in $PATH"; a candidate in a relative directory is refused ("exec: "x":
// cannot run executable found relative to current directory").
core::Result<std::string> LookPath(const std::string& file);

// What a filesystem look-up gives for a name that no directory holds.
enum class IfMissing {
  kFail,   // base::fs::ExecError with base::fs::ErrExecNotFound
  kEmpty,  // "" and no error
};

// Through `fs` (not a directory, with an execute bit) along this process's
// PATH; candidates are joined with fs::Join. Errors are base::fs::ExecError
// ("exec: "x": <cause>").
core::Result<std::string> LookPath(traskel::base::fs::Fs& fs, const std::string& file,
                                   IfMissing missing = IfMissing::kFail);
// As above, along `dirs` instead of PATH.
core::Result<std::string> LookPath(traskel::base::fs::Fs& fs, const std::vector<std::string>& dirs,
                                   const std::string& file);

// On the host that `comm` runs its commands on (locally, over SSH or through
// sudo alike): `which` where the host has it, else along the host's PATH,
// each candidate checked with `test -f -a -x`.
core::Result<std::string> LookPath(const core::ContextPtr& ctx, const Commander& comm, const std::string& file);
// The same answer, where the host has `which`, from one command instead of
// two (`which which`, then `which FILE`); otherwise, or when that command
// fails as a whole, as LookPath asks.
core::Result<std::string> LookPathInOneCommand(const core::ContextPtr& ctx, const Commander& comm,
                                               const std::string& file);

}  // namespace traskel::base::proc
