#include "fleet/pkg/tar/context_fs.h"

#include "base/proc/run_output.h"

namespace traskel::system::pkg::tar {
namespace {

class LocalContextFs final : public ContextFs {
 public:
  explicit LocalContextFs(util::fs::Fs& fs) : fs_(fs) {}

  util::Result<bool> Exists(const util::ContextPtr&, const std::string& path) override {
    auto info = fs_.Stat(path);
    if (info.ok()) return true;
    if (util::fs::IsNotExist(info.error())) return false;
    return info.error();
  }
  util::Error MkdirAll(const util::ContextPtr&, const std::string& path,
                       util::fs::Mode mode) override {
    return fs_.MkdirAll(path, mode);
  }
  util::Result<std::string> ReadFile(const util::ContextPtr&, const std::string& path) override {
    return util::fs::ReadFile(fs_, path);
  }
  util::Error WriteFile(const util::ContextPtr&, const std::string& path, std::string_view data,
                        util::fs::Mode mode) override {
    return util::fs::WriteFile(fs_, path, data, mode);
  }
  util::Error Remove(const util::ContextPtr&, const std::string& path) override {
    return fs_.Remove(path);
  }
  util::Error Rename(const util::ContextPtr&, const std::string& from,
                     const std::string& to) override {
    return fs_.Rename(from, to);
  }

 private:
  util::fs::Fs& fs_;
};

}  // namespace

std::shared_ptr<ContextFs> NewLocalContextFs(util::fs::Fs& fs) {
  return std::make_shared<LocalContextFs>(fs);
}

util::Error MoveFile(const util::ContextPtr& ctx, const commander::Commander& comm,
                     const std::string& from, const std::string& to) {
  auto out = commander::OutputOf(ctx, comm, "mv", {"-f", "--", from, to});
  return out.ok() ? util::Error() : out.error();
}

}  // namespace traskel::system::pkg::tar
