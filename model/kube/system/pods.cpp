#include "model/kube/system/pods.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include "base/fs/libarchive.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "base/core/errors.h"
#include "base/core/textcompat.h"
#include "base/proc/host_queries.h"
#include "base/proc/run_output.h"
#include "host/connection/temp_nodes.h"

namespace traskel::model::kube::system {

namespace connection = host::connection;

namespace {

base::proc::Output Run(const base::proc::Commander& exec, const base::core::ContextPtr& ctx, const std::string& program,
                       const std::vector<std::string>& args,
                       std::shared_ptr<base::core::Reader> stdin_reader = nullptr) {
  base::proc::CmdPtr cmd = exec(ctx, program, args);
  if (stdin_reader) cmd->SetStdin(std::move(stdin_reader));
  return base::proc::RunAndGetOutput(*cmd);
}

base::core::Error Unimplemented(const char* name) { return base::core::Make<base::core::UnimplementedError>(name); }

// A pipe between two threads of this process, a ring of one mebibyte: the
// writer waits while it is full, and fails once the reader has gone; the
// reader sees the end once the writer closed. Each side wakes the other only
// when that one waits, and a reader that waits for a full chunk only once the
// chunk is there: a stream read by 64 KiB ran slower when every write woke
// both.
class Pipe {
 public:
  Pipe() : ring_(kCapacity) {}

  base::core::Error Write(std::string_view data) {
    std::unique_lock lock(mu_);
    while (!data.empty()) {
      if (!read_closed_ && size_ == kCapacity) {
        writer_waits_ = true;
        room_.wait(lock, [&] { return read_closed_ || size_ < kCapacity; });
        writer_waits_ = false;
      }
      if (read_closed_) {
        refused_ = true;
        return base::core::MakeError("io: read/write on closed pipe");
      }
      const size_t n = std::min(data.size(), kCapacity - size_);
      const size_t tail = (head_ + size_) % kCapacity;
      const size_t first = std::min(n, kCapacity - tail);
      std::memcpy(ring_.data() + tail, data.data(), first);
      std::memcpy(ring_.data(), data.data() + first, n - first);
      size_ += n;
      data.remove_prefix(n);
      if (reader_wants_ && size_ >= reader_wants_) data_.notify_one();
    }
    return {};
  }
  // Fills `out` unless the writer has closed first, so that a reader gets
  // full chunks (the tar's small blocks would each become a frame).
  base::core::Result<size_t> Read(char* out, size_t size) {
    std::unique_lock lock(mu_);
    const size_t want = std::min(size, kCapacity);
    if (size_ < want && !write_closed_) {
      reader_wants_ = want;
      data_.wait(lock, [&] { return size_ >= want || write_closed_; });
      reader_wants_ = 0;
    }
    const size_t n = std::min(size, size_);
    const size_t first = std::min(n, kCapacity - head_);
    std::memcpy(out, ring_.data() + head_, first);
    std::memcpy(out + first, ring_.data(), n - first);
    head_ = (head_ + n) % kCapacity;
    size_ -= n;
    if (writer_waits_) room_.notify_one();
    return n;
  }
  void CloseWrite() {
    std::lock_guard lock(mu_);
    write_closed_ = true;
    data_.notify_all();
  }
  void CloseRead() {
    std::lock_guard lock(mu_);
    read_closed_ = true;
    room_.notify_all();
  }
  // A write failed because the reader had gone.
  bool ReaderGone() {
    std::lock_guard lock(mu_);
    return refused_;
  }

 private:
  static constexpr size_t kCapacity = 1 << 20;
  std::mutex mu_;
  std::condition_variable data_;  // for the reader
  std::condition_variable room_;  // for the writer
  std::vector<char> ring_;
  size_t head_ = 0;
  size_t size_ = 0;
  size_t reader_wants_ = 0;  // while the reader waits: the bytes it waits for
  bool writer_waits_ = false;
  bool write_closed_ = false;
  bool read_closed_ = false;
  bool refused_ = false;
};

class PipeReader final : public base::core::Reader {
 public:
  explicit PipeReader(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  base::core::Result<size_t> Read(char* buffer, size_t size) override { return p_->Read(buffer, size); }

 private:
  std::shared_ptr<Pipe> p_;
};

// A whole file as it arrives, in one string grown by doubling, up to its
// bound (past it the read fails). Its memory is asked for in huge pages where
// the system gives them on request: a file of many megabytes then costs a few
// page faults instead of one per 4 KiB page, which was most of the time a
// large read took here.
class FileBytes final : public execer::SelfBoundedWriter {
 public:
  explicit FileBytes(size_t bound) : bound_(bound) {}
  base::core::Error Write(std::string_view data) override {
    if (data.size() > bound_ - data_.size()) {
      return base::core::Errorf("the file is larger than {} bytes, the most of a pod's file that is read", bound_);
    }
    if (data_.capacity() - data_.size() < data.size()) {
      std::string grown;
      grown.reserve(std::min(bound_, std::max({data_.capacity() * 2, data_.size() + data.size(), size_t{1} << 16})));
      AdviseHuge(grown);
      grown.append(data_);
      data_.swap(grown);
    }
    data_.append(data);
    return {};
  }
  std::string Take() { return std::move(data_); }

 private:
  static void AdviseHuge(std::string& s) {
    constexpr uintptr_t kHuge = 2 << 20;
    const auto begin = reinterpret_cast<uintptr_t>(s.data());
    const uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t to = (begin + s.capacity()) & ~(kHuge - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }

  size_t bound_;
  std::string data_;
};

la_ssize_t ArchiveWrite(struct archive*, void* data, const void* buffer, size_t length) {
  auto* pipe = static_cast<Pipe*>(data);
  if (pipe->Write(std::string_view(static_cast<const char*>(buffer), length))) return -1;
  return static_cast<la_ssize_t>(length);
}

// Writes a tar of one regular file, named `name`, from `source` into the pipe.
base::core::Error MakeTar(const std::string& source, const std::string& name, Pipe& pipe) {
  if (const auto& lib = base::fs::LoadArchive(); !lib.ok()) return lib.error();
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::core::Errorf("open {}: {}", source, base::core::ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::core::Errorf("{} is not a regular file", source);
  }
  struct archive* a = base::fs::Archive().write_new();
  base::fs::Archive().write_set_format_pax_restricted(a);
  base::fs::Archive().write_set_bytes_in_last_block(a, 1);
  base::core::Error err;
  if (base::fs::Archive().write_open(a, &pipe, nullptr, ArchiveWrite, nullptr) != ARCHIVE_OK) {
    err = base::core::Errorf("tar: {}",
                             base::fs::Archive().error_string(a) ? base::fs::Archive().error_string(a) : "cannot open");
  } else {
    struct archive_entry* e = base::fs::Archive().entry_new();
    base::fs::Archive().entry_copy_stat(e, &st);
    base::fs::Archive().entry_set_pathname(e, name.c_str());
    if (base::fs::Archive().write_header(a, e) != ARCHIVE_OK) {
      err = base::core::Errorf("tar: {}", base::fs::Archive().error_string(a));
    } else {
      std::vector<char> buffer(1 << 20);
      while (true) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          err = base::core::Errorf("read {}: {}", source, base::core::ErrnoText(errno));
          break;
        }
        if (n == 0) break;
        if (base::fs::Archive().write_data(a, buffer.data(), n) != n) {
          err = base::core::Errorf(
              "tar: {}", base::fs::Archive().error_string(a) ? base::fs::Archive().error_string(a) : "write failed");
          break;
        }
      }
    }
    base::fs::Archive().entry_free(e);
    if (base::fs::Archive().write_close(a) != ARCHIVE_OK && !err)
      err = base::core::Errorf("tar: {}", base::fs::Archive().error_string(a));
  }
  base::fs::Archive().write_free(a);
  ::close(fd);
  return err;
}

std::string Base(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

base::core::Result<bool> PodFs::Exists(const base::core::ContextPtr& ctx, const std::string& path) {
  auto out = Run(exec_, ctx, "test", {"-e", path});
  if (!out.err) return true;
  const auto* code = out.err.As<execer::ExitCodeError>();
  if (code && code->Code() == 1) return false;
  return out.err;
}

base::core::Result<connection::DirListing> PodFs::ListDir(const base::core::ContextPtr&, const std::string&) {
  return Unimplemented("ListDir");
}

base::core::Error PodFs::MkdirAll(const base::core::ContextPtr& ctx, const std::string& path, connection::Mode perm) {
  return Run(exec_, ctx, "mkdir", {"-p", path, "-m", fmt::format("{:04o}", perm & 07777)}).err;
}

base::core::Result<std::string> PodFs::ReadFile(const base::core::ContextPtr& ctx, const std::string& path) {
  // As RunAndGetOutput runs it, with the file's bytes gathered in one
  // string: a failure carries what the command wrote on standard error (the
  // file's bytes explain nothing, and may be many).
  base::proc::CmdPtr cmd = exec_(ctx, "cat", {path});
  auto bytes = std::make_shared<FileBytes>(file_bytes_);
  auto err = std::make_shared<base::core::StringWriter>();
  cmd->SetStdout(bytes);
  cmd->SetStderr(err);
  base::proc::RunResult r = cmd->Run();
  if (r.ok()) return bytes->Take();
  return base::proc::WithOutput(r.err, "", err->str());
}

base::core::Result<connection::ReadCloserPtr> PodFs::ReadFileStream(const base::core::ContextPtr&, const std::string&) {
  return Unimplemented("ReadFileStream");
}
base::core::Error PodFs::Remove(const base::core::ContextPtr&, const std::string&) { return Unimplemented("Remove"); }
base::core::Error PodFs::RemoveAll(const base::core::ContextPtr&, const std::string&) {
  return Unimplemented("RemoveAll");
}
base::core::Result<std::string> PodFs::TempFile(const base::core::ContextPtr&, const std::string&, const std::string&,
                                                connection::Mode) {
  return Unimplemented("TempFile");
}
base::core::Error PodFs::Touch(const base::core::ContextPtr&, const std::string&, connection::Mode) {
  return Unimplemented("Touch");
}

base::core::Error PodFs::SendFile(const base::core::ContextPtr& ctx, const std::string& source,
                                  const std::string& destination) {
  auto pipe = std::make_shared<Pipe>();
  base::core::Error produce_err;
  std::thread producer([&] {
    produce_err = MakeTar(source, Base(destination), *pipe);
    pipe->CloseWrite();
  });
  auto out =
      Run(exec_, ctx, "tar", {"-xPf", "-", "-C", base::fs::Dir(destination)}, std::make_shared<PipeReader>(pipe));
  // The command may have stopped reading early: the producer must end too.
  pipe->CloseRead();
  producer.join();
  // A source that could not be read explains the command's failure too
  // (tar then sees no archive), so it is the one reported; a producer that
  // failed only because the command had ended explains nothing.
  if (produce_err && !(out.err && pipe->ReaderGone())) return produce_err;
  return out.err;
}

base::core::Error PodFs::WriteFile(const base::core::ContextPtr& ctx, const std::string& path, std::string_view data,
                                   connection::Mode perm) {
  auto file = connection::CreateLocalTempFile(*local_, "", Base(path));
  if (!file.ok()) return file.error();
  std::string temp = (*file)->Name();
  base::core::Error err = (*file)->Write(data);
  if (!err) err = (*file)->Close();
  else (*file)->Close().Ignore();
  if (!err && ::chmod(temp.c_str(), perm & 07777) != 0)
    err = base::core::Errorf("chmod {}: {}", temp, base::core::ErrnoText(errno));
  if (!err) err = SendFile(ctx, temp, path);
  ::unlink(temp.c_str());
  return err;
}

base::core::Result<connection::ConnectionPtr> ConnectionManager::Connection(const fleet::system::HostPtr& host) {
  return connection::ConnectionPtr(std::make_shared<PodConnection>(client_->Commander(host), local_));
}

base::core::Error ConnectionManager::Connect(const base::core::ContextPtr& ctx, const fleet::system::HostPtr& host) {
  auto conn = Connection(host);
  if (!conn.ok()) return conn.error();
  if (host->IsVirtual()) return {};
  auto out = Run((*conn)->Commander(), ctx, "echo", {"ping"});
  if (out.err) return out.err;
  std::string got = base::proc::TrimSpace(out.out);
  if (got != "ping") return base::core::Errorf("failed to round-trip `echo ping`; got `{}`", got);
  return {};
}

base::core::Result<std::shared_ptr<StateManager>> NewStateManager(const graph::Graph& g) {
  std::vector<fleet::system::HostPtr> hosts;
  // Every pod is a host once: a set under two owners (a cluster and its
  // site) would otherwise be collected twice at the same time, both runs
  // uploading to the same paths in the pod. A pod whose name a pod of
  // another namespace already has goes by "<name>.<namespace>", so that
  // their reports stay apart.
  std::set<std::pair<std::string, std::string>> seen;
  std::set<std::string> taken;
  auto add = [&](const graph::NodeMap<graph::StatefulSet>& sets) {
    for (const auto& [uid, sts] : sets) {
      for (const auto& [pod_uid, pod] : sts->Pods) {
        std::string name = graph::Name(*pod), ns = graph::Namespace(*pod);
        if (!seen.insert({ns, name}).second) continue;
        std::string shown = name;
        if (taken.count(shown)) shown = fmt::format("{}.{}", name, ns);
        for (int n = 2; taken.count(shown); ++n) shown = fmt::format("{}.{}.{}", name, ns, n);
        taken.insert(shown);
        hosts.push_back(std::make_shared<PodHost>(name, ns, shown));
      }
    }
  };
  for (const auto& [uid, c] : *g.DravikClusters) add(c->StatefulSets);
  for (const auto& [uid, c] : *g.JorvinClusters) add(c->StatefulSets);
  for (const auto& [uid, c] : *g.JorvinClusters) {
    for (const auto& [site_uid, site] : c->JorvinSites) add(site->StatefulSets);
  }
  if (hosts.empty()) return base::core::MakeError("no clusters found (consider specifying the --namespace flag)");
  hosts.push_back(std::make_shared<VirtualPod>(kVirtualHostName));
  return std::make_shared<StateManager>(std::move(hosts));
}

}  // namespace traskel::model::kube::system
