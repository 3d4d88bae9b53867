#include "db/dravikctl/client/wait_notice.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/io/api.h"

namespace traskel::db::dravikctl::client {
namespace {

std::atomic<int64_t> g_notice_after_ms{30'000};

using Clock = std::chrono::steady_clock;

// The notices not yet due, by the moment each is due, and the one thread
// that prints them when they are.
class Notices {
 public:
  static Notices& Get() {
    // Never destroyed: its thread may outlive the program's other statics.
    static Notices* notices = new Notices();
    return *notices;
  }

  uint64_t Add(base::io::API* io, std::string text, Clock::time_point due) {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    const uint64_t id = next_id_++;
    pending_.emplace(id, Pending{io, std::move(text), due});
    cv_.notify_all();
    return id;
  }

  // The notice goes; one being printed is waited for, so that its I/O
  // manager is not used once its run has ended.
  void Remove(uint64_t id) {
    std::unique_lock lock(mu_);
    pending_.erase(id);
    printed_.wait(lock, [&] { return printing_ != id; });
  }

 private:
  struct Pending {
    base::io::API* io;
    std::string text;
    Clock::time_point due;
  };

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      auto next = pending_.end();
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (next == pending_.end() || it->second.due < next->second.due) next = it;
      }
      if (next == pending_.end()) {
        cv_.wait(lock);
        continue;
      }
      if (Clock::now() < next->second.due) {
        cv_.wait_until(lock, next->second.due);
        continue;
      }
      const uint64_t id = next->first;
      Pending due = std::move(next->second);
      pending_.erase(next);
      printing_ = id;
      lock.unlock();
      due.io->Println(due.text).Ignore();
      lock.lock();
      printing_ = 0;
      printed_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, printed_;
  std::map<uint64_t, Pending> pending_;
  uint64_t next_id_ = 1;
  uint64_t printing_ = 0;
  bool started_ = false;
};

}  // namespace

std::chrono::milliseconds WaitNoticeAfter() { return std::chrono::milliseconds(g_notice_after_ms.load()); }

void SetWaitNoticeAfter(std::chrono::milliseconds after) { g_notice_after_ms.store(after.count()); }

WaitNotice::WaitNotice(base::io::API* io, std::string text)
    : id_(Notices::Get().Add(io, std::move(text), Clock::now() + WaitNoticeAfter())) {}

WaitNotice::~WaitNotice() { Notices::Get().Remove(id_); }

}  // namespace traskel::db::dravikctl::client
