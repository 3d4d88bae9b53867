/*
 * Runs one statement and copies its rows into memory as text while a second thread watches how
 * long each row takes. The reader moves a shared deadline forward after each row; once that
 * deadline passes, the watchdog marks itself as fired and interrupts the rows so that a blocked
 * read can end. Failures met while reading go through one lambda, which stops the watchdog, closes
 * the rows and then picks the message.
 */
#include "traskel/dravikctl_lowlevel/stream_query.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace dravikctl::lowlevel {
namespace {

using util::Clock;

// Interrupts the rows being read once the wait for one row passes its
// deadline. The reader pushes the deadline with one atomic store per row;
// the watchdog wakes only when a deadline may have passed.
class RowWatchdog {
 public:
  RowWatchdog(util::SqlRows& rows, std::chrono::nanoseconds timeout) : rows_(rows), timeout_(timeout) {
    if (timeout_ <= std::chrono::nanoseconds::zero()) return;
    // Set before the thread starts, or Run would read the initial 0 and fire at once.
    Push();
    thread_ = std::thread([this] { Run(); });
  }
  ~RowWatchdog() { Stop(); }

  void Push() {
    if (timeout_ > std::chrono::nanoseconds::zero()) {
      deadline_.store((Clock::now() + timeout_).time_since_epoch().count(), std::memory_order_relaxed);
    }
  }
  bool fired() const { return fired_.load(); }

  void Stop() {
    // There is no thread without a limit, nor after an earlier Stop, so the destructor may call
    // this again.
    if (!thread_.joinable()) return;
    {
      // Under the lock, the change cannot fall between Run's check of stop_ and its sleep, where
      // the notification would be lost and join would last until the deadline.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      auto deadline = Clock::time_point(Clock::duration(deadline_.load(std::memory_order_relaxed)));
      if (cv_.wait_until(lock, deadline, [this] { return stop_; })) return;
      // With a limit of 5 s and a row at 3 s, the wait ends at 5 s, finds the deadline now at 8 s
      // and goes round to sleep until then.
      auto current = Clock::time_point(Clock::duration(deadline_.load(std::memory_order_relaxed)));
      if (Clock::now() >= current) {
        // Stored before the interrupt, so that a reader woken by it finds fired() true.
        fired_ = true;
        rows_.Interrupt();
        return;
      }
    }
  }

  util::SqlRows& rows_;
  const std::chrono::nanoseconds timeout_;
  std::atomic<Clock::rep> deadline_{0};
  std::atomic<bool> fired_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

util::Result<QueryOutput> Commands::Query(const util::ContextPtr& ctx, dravik::Connectable& node,
                                          std::string_view query, std::chrono::nanoseconds rowTimeout) const {
  auto conn = node.Connect(ctx);
  if (!conn.ok()) return conn.error();
  return QueryFromConn(ctx, **conn, query, rowTimeout);
}

util::Result<QueryOutput> Commands::QueryFromConn(const util::ContextPtr& ctx, dravik::Queryable& conn,
                                                  std::string_view query,
                                                  std::chrono::nanoseconds rowTimeout) const {
  auto opened = conn.Query(ctx, query, {});
  if (!opened.ok()) return opened.error();
  util::SqlRows& rows = **opened;

  QueryOutput out;
  out.Columns = rows.Columns();
  const size_t n = out.Columns.size();
  std::vector<std::optional<std::string>> values(n);

  // Declared after the opened rows, so on every return the thread is joined before the rows it
  // refers to are destroyed.
  RowWatchdog watchdog(rows, rowTimeout);
  // Why reading stopped short: the context, the row limit, or the result.
  auto failure = [&](const util::Error& cause) -> util::Error {
    // Joined first, so that no interrupt can reach closed rows and fired() no longer changes. The
    // context is asked before the watchdog: if both have ended, its error is the one reported.
    watchdog.Stop();
    rows.Close().Ignore();
    if (ctx && ctx->Done()) return util::Wrap(ctx->Err(), "did not process all query results");
    if (watchdog.fired()) return util::MakeError("took too long to fetch query result row");
    return util::Wrap(cause, "could not process query results");
  };

  while (rows.Next()) {
    if (util::Error err = rows.Scan(values)) return failure(err);
    std::map<std::string, std::string> row;
    for (size_t i = 0; i < n; ++i) {
      if (values[i]) {
        row.insert_or_assign(out.Columns[i], std::move(*values[i]));
        // A moved-from optional still counts as holding a value, so it is emptied before the next
        // Scan.
        values[i].reset();
      } else {
        row.insert_or_assign(out.Columns[i], "NULL");
      }
    }
    out.Rows.push_back(std::move(row));
    watchdog.Push();
  }
  // Next() returns false at the end of the rows and on a failure alike; only Err() tells them
  // apart.
  if (util::Error err = rows.Err()) return failure(err);
  if (rows.NextResultSet()) return failure(util::MakeError("multiple result sets not supported"));
  if (util::Error err = rows.Err()) return failure(err);
  watchdog.Stop();
  if (util::Error err = rows.Close()) return util::Wrap(err, "could not process query results");
  return out;
}

}  // namespace dravikctl::lowlevel
