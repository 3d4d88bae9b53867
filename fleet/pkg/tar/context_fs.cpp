/*
 * Adapts a plain filesystem object to the context-taking file operations that the package database
 * uses, and offers a replacement step made by running a command. The adapter holds only a
 * reference to the filesystem and passes its calls on, translating a not-found error into a plain
 * false and dropping directories from a listing. The command helper needs no filesystem object, so
 * it also suits files reached through a command runner.
 */
#include "fleet/pkg/tar/context_fs.h"

#include "base/proc/run_output.h"

namespace traskel::fleet::pkg::tar {
namespace {

class LocalContextFs final : public ContextFs {
 public:
  explicit LocalContextFs(base::fs::Fs& fs) : fs_(fs) {}

  base::core::Result<bool> Exists(const base::core::ContextPtr&, const std::string& path) override {
    auto info = fs_.Stat(path);
    if (info.ok()) return true;
    // Only a not-found error means false. Other failures are returned, because the database takes
    // a false for an empty list and would then write a new file over one it merely could not stat.
    if (base::fs::IsNotExist(info.error())) return false;
    return info.error();
  }
  base::core::Error MkdirAll(const base::core::ContextPtr&, const std::string& path, base::fs::Mode mode) override {
    return fs_.MkdirAll(path, mode);
  }
  base::core::Result<std::string> ReadFile(const base::core::ContextPtr&, const std::string& path) override {
    return base::fs::ReadFile(fs_, path);
  }
  base::core::Error WriteFile(const base::core::ContextPtr&, const std::string& path, std::string_view data,
                              base::fs::Mode mode) override {
    return base::fs::WriteFile(fs_, path, data, mode);
  }
  base::core::Error Remove(const base::core::ContextPtr&, const std::string& path) override { return fs_.Remove(path); }
  base::core::Result<std::vector<std::string>> ListFiles(const base::core::ContextPtr&,
                                                         const std::string& dir) override {
    auto entries = fs_.ReadDir(dir);
    if (!entries.ok()) return entries.error();
    std::vector<std::string> names;
    for (const base::fs::FileInfo& e : *entries) {
      if (!e.IsDir()) names.push_back(e.name);
    }
    return names;
  }
  base::core::Error Rename(const base::core::ContextPtr&, const std::string& from, const std::string& to) override {
    return fs_.Rename(from, to);
  }

 private:
  base::fs::Fs& fs_;
};

}  // namespace

std::shared_ptr<ContextFs> NewLocalContextFs(base::fs::Fs& fs) { return std::make_shared<LocalContextFs>(fs); }

base::core::Error MoveFile(const base::core::ContextPtr& ctx, const base::proc::Commander& comm,
                           const std::string& from, const std::string& to) {
  // `-f` replaces an existing target without a prompt, and `--` ends the options, so a path with a
  // leading dash is still taken as an operand.
  auto out = base::proc::OutputOf(ctx, comm, "mv", {"-f", "--", from, to});
  return out.ok() ? base::core::Error() : out.error();
}

}  // namespace traskel::fleet::pkg::tar
