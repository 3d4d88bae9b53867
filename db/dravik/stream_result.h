// Streaming an SQL result to the caller's task, row by row.
//
//   auto stream = StreamResult(std::move(rows), columns);
//   while (true) {
//     auto [row_ctx, cancel] = WithTimeout(ctx, row_timeout);
//     RowEvent ev = stream.Next(row_ctx);
//     cancel();
//     if (ev.kind == RowEvent::kRow) { ... ev.row ...; continue; }
//     if (ev.kind == RowEvent::kEnd && !ev.err) break;  // complete
//     ...  // ev.err: the result failed, or the wait ended first
//   }
//
// The producer runs on a thread of its own and hands each row over, waiting
// until it is taken. Leaving early is safe: dropping the stream (or Stop)
// ends a pending hand-off, interrupts a read from the server, releases the
// cursor and joins the producer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"

namespace traskel::db::dravik {

// One row: column name -> value text; SQL NULL is "NULL".
using Row = std::map<std::string, std::string>;

// The most rows, and the most bytes held (each value's text and an offset),
// that a reader of a direct connection keeps of one statement's result: far
// above the lists the programs read (the users and groups of a directory of
// 2,000,000 entries) and as much as the answer of a `dravikctl query` holds.
inline constexpr size_t kMaxResultRows = 4'000'000;
inline constexpr size_t kMaxResultBytes = size_t{256} << 20;
// What a result held to `bound` rows, or to `bound` bytes, fails with once it
// passes it: "the statement's result holds more than 4000000 rows, more than
// a result read here may hold; it was read no further", "the statement's
// result passed 256 MiB, ...".
base::core::Error PastResultRows(size_t bound);
base::core::Error PastResultBytes(size_t bound);
// What a statement whose answer and rows did not all come within `bound`
// fails with.
base::core::Error PastResultTime(std::chrono::nanoseconds bound);

// An open SQL result, read forward (a cursor). The direct pool's rows
// (db::dravik::Queryable::Query) are the implementation over MariaDB Connector/C.
class SqlRows {
 public:
  virtual ~SqlRows() = default;
  virtual std::vector<std::string> Columns() const = 0;
  // Moves to the next row of the current result set; false at its end or on
  // a failure (Err).
  virtual bool Next() = 0;
  // The current row, one value per column; none for SQL NULL.
  virtual base::core::Error Scan(std::vector<std::optional<std::string>>& values) = 0;
  // Moves to the next result set that has columns; false when there is none
  // (or on a failure, Err).
  virtual bool NextResultSet() = 0;
  // The failure that ended Next or NextResultSet, if any.
  virtual base::core::Error Err() const = 0;
  // Releases the result; later calls do nothing.
  virtual base::core::Error Close() = 0;
  // From another thread: makes a Next or Scan that waits for the server fail
  // soon. The cursor is unusable afterwards.
  virtual void Interrupt() = 0;
};

// What the consumer receives.
struct RowEvent {
  enum Kind {
    kRow,      // `row` holds the next row
    kEnd,      // the result ended: complete when `err` is empty, else failed
    kStopped,  // the wait ended first (`err` is the context's error), or the
               // stream was stopped
  };
  Kind kind = kEnd;
  Row row;
  base::core::Error err;
};

class RowStream {
 public:
  RowStream(RowStream&&) noexcept = default;
  RowStream& operator=(RowStream&&) noexcept;
  ~RowStream();

  // The next row, or the end of the result; kStopped when `ctx` ends first
  // (the stream stays usable).
  RowEvent Next(const base::core::ContextPtr& ctx);
  // Gives up the rest: the producer stops, the cursor is released (its
  // connection not for reuse when rows were left) and the thread joined.
  void Stop();

 private:
  friend RowStream StreamResult(std::unique_ptr<SqlRows> cursor, std::vector<std::string> columns);
  struct State;
  RowStream(std::shared_ptr<State> state, std::thread producer);

  std::shared_ptr<State> state_;
  std::thread producer_;
};

// Starts the producer over `cursor`, whose i-th value goes under columns[i].
// After the last row: "multiple result sets not supported" when a further
// result set follows, else the cursor's own error, else its close error; at
// most one error is delivered.
RowStream StreamResult(std::unique_ptr<SqlRows> cursor, std::vector<std::string> columns);

}  // namespace traskel::db::dravik
