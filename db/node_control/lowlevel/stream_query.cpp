/*
 * Runs one statement and gathers its whole result in memory, within bounds on rows, bytes, the
 * wait for a row and the total time. Commands::Query opens a connection and hands over to
 * QueryFromConn, which appends each row to a QueryRows and checks its size after each. Meanwhile a
 * RowWatchdog on a second thread interrupts the reading when a row is late; it has to be stopped
 * before the rows are closed. QueryRows stores values end to end in one buffer with a list of end
 * offsets, which RowView reads by row.
 */
#include "db/node_control/lowlevel/stream_query.h"

#include <sys/mman.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/core/stream.h"
#include "db/dravik/errors.h"

namespace traskel::db::node_control::lowlevel {
namespace {

using base::core::Clock;

// Interrupts the rows being read once the wait for one row passes its
// deadline. The reader pushes the deadline with one atomic store per row;
// the watchdog wakes only when a deadline may have passed.
class RowWatchdog {
 public:
  // A timeout of zero or less starts no thread, and Push and Stop then do nothing.
  RowWatchdog(dravik::SqlRows& rows, std::chrono::nanoseconds timeout) : rows_(rows), timeout_(timeout) {
    if (timeout_ <= std::chrono::nanoseconds::zero()) return;
    // The first deadline must be set before the thread starts, or Run would read zero and fire at
    // once.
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

  // May be called repeatedly, as the destructor does after an explicit stop. Once it returns the
  // thread has ended, so no Interrupt can follow.
  void Stop() {
    if (!thread_.joinable()) return;
    {
      // Setting the flag under the mutex keeps the watchdog from missing the notification between
      // its check and its sleep.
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
      // The deadline may have moved during the sleep: if it was 5s and rows have pushed it to 8s,
      // the wake at 5s only starts another wait.
      auto current = Clock::time_point(Clock::duration(deadline_.load(std::memory_order_relaxed)));
      if (Clock::now() >= current) {
        // Set before the interrupt, so a reader woken by it already finds the reason.
        fired_ = true;
        rows_.Interrupt();
        return;
      }
    }
  }

  dravik::SqlRows& rows_;
  const std::chrono::nanoseconds timeout_;
  std::atomic<Clock::rep> deadline_{0};
  std::atomic<bool> fired_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

namespace internal {

// The block may move when it grows, which invalidates pointers into it. On failure the result is
// null and the old block remains mapped.
void* MapGrow(void* old, size_t old_bytes, size_t bytes) {
  void* out = old == nullptr ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                             : mremap(old, old_bytes, bytes, MREMAP_MAYMOVE);
  if (out == MAP_FAILED) return nullptr;
  // Large pages where the system offers them: a big result then costs a few
  // page faults rather than one per 4 KiB.
  madvise(out, bytes, MADV_HUGEPAGE);
  return out;
}

void MapFree(void* data, size_t bytes) {
  if (data != nullptr) munmap(data, bytes);
}

}  // namespace internal

QueryRows::QueryRows(std::vector<std::string> columns) : columns_(std::move(columns)) {
  // With duplicate names the last column wins: a, b, a maps a to 2.
  for (size_t i = 0; i < columns_.size(); ++i) index_.insert_or_assign(columns_[i], i);
}

// Both arguments must be in range. With three columns, row 1 and column 2 give position 5, so the
// value runs from ends_[4] to ends_[5].
std::string_view QueryRows::Value(size_t index, size_t column) const {
  size_t at = index * columns_.size() + column;
  size_t begin = at == 0 ? 0 : ends_[at - 1];
  return std::string_view(data_.data() + begin, ends_[at] - begin);
}

// Needs one value per column, since Value computes positions from the column count. A SQL NULL is
// stored as the text NULL and can't be told from that string afterwards.
void QueryRows::Append(const std::vector<std::optional<std::string>>& values) {
  for (const auto& v : values) {
    if (v) {
      data_.Append(v->data(), v->size());
    } else {
      data_.Append("NULL", 4);
    }
    ends_.Push(data_.size());
  }
  ++count_;
}

// Copies by length, so values holding zero bytes stay whole.
void QueryRows::Append(const char* const* values, const unsigned long* lengths) {
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (values[i] != nullptr) {
      data_.Append(values[i], lengths[i]);
    } else {
      data_.Append("NULL", 4);
    }
    ends_.Push(data_.size());
  }
  ++count_;
}

std::vector<std::map<std::string, std::string>> QueryRows::ToMaps() const {
  std::vector<std::map<std::string, std::string>> out;
  out.reserve(count_);
  for (size_t i = 0; i < count_; ++i) out.push_back((*this)[i].ToMap());
  return out;
}

// Returns nullopt only for an unknown column. The view points into the rows' buffer and is valid
// only while that stays in place.
std::optional<std::string_view> RowView::Find(std::string_view column) const {
  auto it = rows_->index_.find(column);
  if (it == rows_->index_.end()) return std::nullopt;
  return rows_->Value(index_, it->second);
}

std::map<std::string, std::string> RowView::ToMap() const {
  std::map<std::string, std::string> out;
  for (const auto& [name, column] : rows_->index_) out.emplace(name, rows_->Value(index_, column));
  return out;
}

base::core::Result<QueryOutput> Commands::Query(const base::core::ContextPtr& ctx, dravik::Connectable& node,
                                                std::string_view query, std::chrono::nanoseconds rowTimeout) const {
  auto conn = node.Connect(ctx);
  if (!conn.ok()) return conn.error();
  return QueryFromConn(ctx, **conn, query, rowTimeout);
}

base::core::Result<QueryOutput> Commands::QueryFromConn(const base::core::ContextPtr& ctx, dravik::Queryable& conn,
                                                        std::string_view query, const ResultBounds& bounds) const {
  // The statement's own context: the whole time of its answer and rows.
  auto [statement_ctx, cancel] = bounds.Total > std::chrono::nanoseconds::zero()
                                     ? base::core::WithTimeout(ctx, bounds.Total)
                                     : base::core::WithCancel(ctx);
  // Cancels on every return path, after the rows declared later have been destroyed.
  struct Release {
    base::core::CancelFunc cancel;
    ~Release() { cancel(); }
  } release{cancel};
  auto past_total = [&] { return dravik::PastResultTime(bounds.Total); };
  auto opened = conn.Query(statement_ctx, query, {});
  if (!opened.ok()) {
    // If the statement's context is done but the caller's is not, the total time ran out.
    if (statement_ctx->Done() && !(ctx && ctx->Done())) return past_total();
    return opened.error();
  }
  dravik::SqlRows& rows = **opened;

  QueryOutput out;
  out.Columns = rows.Columns();
  out.Rows = QueryRows(out.Columns);
  std::vector<std::optional<std::string>> values(out.Columns.size());

  RowWatchdog watchdog(rows, bounds.RowTimeout);
  // Why reading stopped short: the context, the statement's time, the row
  // limit, or the result.
  auto failure = [&](const base::core::Error& cause) -> base::core::Error {
    watchdog.Stop();
    rows.Close().Ignore();
    if (ctx && ctx->Done()) return base::core::Wrap(ctx->Err(), "did not process all query results");
    if (statement_ctx->Done()) return past_total();
    if (watchdog.fired()) return base::core::MakeError("took too long to fetch query result row");
    // The client library drops the connection at a row past the bound of one
    // answer, as at a connection that is lost.
    if (const auto* lost = cause.As<dravik::MySQLError>();
        lost != nullptr && (lost->Number == 2013 || lost->Number == 2020)) {
      return base::core::WrapWithMessage(
          cause, fmt::format("could not process query results: {} (the server ended the connection, or sent one row "
                             "larger than {}, the most a row read here may hold)",
                             cause.Message(), base::core::BoundText(dravik::kMaxResultBytes)));
    }
    return base::core::Wrap(cause, "could not process query results");
  };
  // A result past what it may hold: read no further, dropped.
  auto past_size = [&]() -> base::core::Error {
    watchdog.Stop();
    rows.Close().Ignore();
    return out.Rows.size() > bounds.Rows ? dravik::PastResultRows(bounds.Rows) : dravik::PastResultBytes(bounds.Bytes);
  };
  // The limits are inclusive and tested after appending: with 1000 rows allowed, the 1001st ends
  // the reading.
  auto too_big = [&] { return out.Rows.size() > bounds.Rows || out.Rows.Bytes() > bounds.Bytes; };

  // Rows of the client library are copied straight from its buffers.
  if (auto* raw = dynamic_cast<dravik::RawRows*>(&rows)) {
    const char* const* row_values = nullptr;
    const unsigned long* lengths = nullptr;
    while (raw->NextRaw(&row_values, &lengths)) {
      out.Rows.Append(row_values, lengths);
      if (too_big()) return past_size();
      watchdog.Push();
    }
  } else {
    while (rows.Next()) {
      if (base::core::Error err = rows.Scan(values)) return failure(err);
      out.Rows.Append(values);
      if (too_big()) return past_size();
      watchdog.Push();
    }
  }
  // The loops end alike on the last row and on an error; only Err tells them apart.
  if (base::core::Error err = rows.Err()) return failure(err);
  if (rows.NextResultSet()) return failure(base::core::MakeError("multiple result sets not supported"));
  // Asked again because NextResultSet also returns false when moving on fails.
  if (base::core::Error err = rows.Err()) return failure(err);
  watchdog.Stop();
  if (base::core::Error err = rows.Close()) return base::core::Wrap(err, "could not process query results");
  return out;
}

}  // namespace traskel::db::node_control::lowlevel
