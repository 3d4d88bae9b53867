/*
 * Reads a MariaDB result row by row and hands it to a consumer through a background thread.
 * OpenMariaDBRows wraps the connection's unbuffered result in a cursor; StreamResult moves that
 * cursor into a producer thread, which sends items over a channel that RowStream::Next receives
 * from. Stopping runs the other way: it interrupts the cursor, closes the channel and joins the
 * thread. When the cursor closes, the release callback learns whether the connection can be used
 * again.
 */
#include "util/stream_result.h"

#include <mysql.h>
#include <sys/socket.h>

#include <mutex>

#include "util/core/channel.h"
#include "util/detail.h"

namespace util {
namespace {

using detail::WithStack;

Error ConnectionError(MYSQL* conn) {
  return Errorf("Error {} ({}): {}", mysql_errno(conn), mysql_sqlstate(conn), mysql_error(conn));
}

// The mutex covers the closed and interrupted flags and the socket shutdown, so Interrupt may come
// from another thread than the one reading. The fetching methods take no lock and belong to a
// single thread.
class MariaDBRows final : public SqlRows {
 public:
  MariaDBRows(MYSQL* conn, MYSQL_RES* res, std::function<void(bool)> release)
      : conn_(conn), res_(res), release_(std::move(release)) {
    // A statement without rows has no result: the column list stays empty and Next returns false
    // without touching the null pointer.
    if (res_ == nullptr) {
      set_done_ = true;
    } else {
      unsigned n = mysql_num_fields(res_);
      MYSQL_FIELD* fields = mysql_fetch_fields(res_);
      for (unsigned i = 0; i < n; ++i) columns_.emplace_back(fields[i].name, fields[i].name_length);
    }
  }
  ~MariaDBRows() override { Close().Ignore(); }

  std::vector<std::string> Columns() const override { return columns_; }

  bool Next() override {
    if (set_done_ || err_) return false;
    row_ = mysql_fetch_row(res_);
    if (row_ == nullptr) {
      set_done_ = true;
      // The client library returns a null row both at the end and on a failed read; only the error
      // number tells them apart.
      if (mysql_errno(conn_) != 0) err_ = ConnectionError(conn_);
      return false;
    }
    // The lengths belong to the current row and are needed because a value may contain zero bytes.
    lengths_ = mysql_fetch_lengths(res_);
    return true;
  }

  Error Scan(std::vector<std::optional<std::string>>& values) override {
    if (row_ == nullptr) return MakeError("sql: Scan called without calling Next");
    unsigned n = mysql_num_fields(res_);
    if (values.size() != n) {
      return Errorf("sql: expected {} destination arguments in Scan, not {}", n, values.size());
    }
    for (unsigned i = 0; i < n; ++i) {
      // A null pointer is SQL NULL and becomes an empty optional, distinct from a string of length
      // zero.
      if (row_[i] == nullptr) {
        values[i].reset();
      } else {
        values[i].emplace(row_[i], lengths_[i]);
      }
    }
    return {};
  }

  bool NextResultSet() override {
    if (err_) return false;
    // The rest of the current set is read and dropped first.
    while (Next()) {
    }
    if (err_) return false;
    // The client library wants the old result read out and freed before it moves to the next one.
    // If no set with columns follows, `set_done_` is still true, so Next keeps returning false.
    FreeResult();
    while (mysql_more_results(conn_)) {
      // Zero means another result is ready, a negative value that there is none, a positive one an
      // error.
      int rc = mysql_next_result(conn_);
      if (rc > 0) {
        err_ = ConnectionError(conn_);
        return false;
      }
      if (rc < 0) break;
      if (mysql_field_count(conn_) == 0) continue;  // a statement without rows
      res_ = mysql_use_result(conn_);
      if (res_ == nullptr) {
        err_ = ConnectionError(conn_);
        return false;
      }
      set_done_ = false;
      row_ = nullptr;
      return true;
    }
    return false;
  }

  Error Err() const override { return err_; }

  Error Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    // After the last row of a single result this is true. Stopping after 3 of 10 rows leaves
    // `set_done_` false, so the socket is shut down and the callback gets false.
    bool reusable = !interrupted_ && !err_ && set_done_ && !mysql_more_results(conn_);
    // Dropping an unread result would read it to the end first: cut the
    // connection instead, so that nothing waits for the server.
    if (!reusable) Shutdown();
    FreeResult();
    if (release_) release_(reusable);
    return {};
  }

  void Interrupt() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    interrupted_ = true;
    Shutdown();
  }

 private:
  void Shutdown() {
    my_socket fd = mysql_get_socket(conn_);
    // This wakes a read blocked on the socket but leaves the descriptor open, so its number cannot
    // be taken over by another file meanwhile.
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
  void FreeResult() {
    if (res_ != nullptr) mysql_free_result(res_);
    res_ = nullptr;
    row_ = nullptr;
  }

  MYSQL* conn_;
  MYSQL_RES* res_;
  std::function<void(bool)> release_;
  std::vector<std::string> columns_;
  MYSQL_ROW row_ = nullptr;
  unsigned long* lengths_ = nullptr;
  bool set_done_ = false;
  Error err_;
  std::mutex mu_;
  bool closed_ = false;
  bool interrupted_ = false;
};

// One hand-off: a row, or the error that ended the result.
struct Item {
  bool is_row = true;
  Row row;
  Error err;
};

}  // namespace

// The release callback is called here only on failure; otherwise the cursor owns it and calls it
// from Close.
Result<std::unique_ptr<SqlRows>> OpenMariaDBRows(st_mysql* conn, std::function<void(bool)> release) {
  MYSQL_RES* res = mysql_use_result(conn);
  if (res == nullptr && mysql_errno(conn) != 0) {
    Error err = ConnectionError(conn);
    if (release) release(false);
    return err;
  }
  return std::unique_ptr<SqlRows>(std::make_unique<MariaDBRows>(conn, res, std::move(release)));
}

struct RowStream::State {
  Channel<Item> items{0};
  std::mutex mu;
  SqlRows* cursor = nullptr;  // while the producer holds it
  bool stopped = false;
};

RowStream::RowStream(std::shared_ptr<State> state, std::thread producer)
    : state_(std::move(state)), producer_(std::move(producer)) {}

RowStream& RowStream::operator=(RowStream&& other) noexcept {
  if (this != &other) {
    // The old producer must be joined first, since assigning over a joinable std::thread
    // terminates the program.
    Stop();
    state_ = std::move(other.state_);
    producer_ = std::move(other.producer_);
  }
  return *this;
}

RowStream::~RowStream() { Stop(); }

// An item carrying an error leaves the event's kind at its default, so the end of a result is
// judged by `err` as well.
RowEvent RowStream::Next(const ContextPtr& ctx) {
  RowEvent ev;
  if (!state_ || state_->stopped) {
    ev.kind = RowEvent::kStopped;
    ev.err = ErrCanceled;
    return ev;
  }
  std::optional<Item> item = state_->items.Receive(ctx);
  if (!item) {
    if (ctx && ctx->Done()) {
      ev.kind = RowEvent::kStopped;
      ev.err = ctx->Err();
    }
    return ev;  // closed: the result is complete
  }
  if (item->is_row) {
    ev.kind = RowEvent::kRow;
    ev.row = std::move(item->row);
  } else {
    ev.err = std::move(item->err);
  }
  return ev;
}

// Interrupting frees a producer blocked in a fetch and closing the channel frees one blocked in a
// send; both must come before the join, which could otherwise wait forever. A moved-from stream
// has no state and returns at once.
void RowStream::Stop() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    if (state_->cursor != nullptr) state_->cursor->Interrupt();
  }
  state_->items.Close();
  if (producer_.joinable()) producer_.join();
}

RowStream StreamResult(std::unique_ptr<SqlRows> cursor, std::vector<std::string> columns) {
  auto state = std::make_shared<RowStream::State>();
  state->cursor = cursor.get();
  std::thread producer([state, cursor = std::move(cursor), columns = std::move(columns)]() mutable {
    Error first;
    std::vector<std::optional<std::string>> values(columns.size());
    bool consumer_gone = false;
    while (!consumer_gone && cursor->Next()) {
      if (Error err = cursor->Scan(values)) {
        first = WithStack(err);
        break;
      }
      Item item;
      for (size_t i = 0; i < columns.size(); ++i) {
        // SQL NULL is delivered as the text "NULL", so the consumer cannot tell it from that
        // string. Of two columns with the same name, the later value stays.
        item.row[columns[i]] = values[i] ? *values[i] : "NULL";
      }
      consumer_gone = !state->items.Send(std::move(item));
    }
    // A further result set is looked for only after a clean read to the end; after a stop or a
    // failed scan the cursor goes straight to closing.
    if (!first && !consumer_gone) {
      if (cursor->NextResultSet()) {
        first = MakeError("multiple result sets not supported");
      } else if (Error err = cursor->Err()) {
        first = WithStack(err);
      }
    }
    {
      // The pointer is cleared under the mutex before the cursor is closed and destroyed, so Stop
      // cannot interrupt an object that is gone.
      std::lock_guard lock(state->mu);
      state->cursor = nullptr;
    }
    if (Error err = cursor->Close(); err && !first) first = WithStack(err);
    cursor.reset();
    if (first && !consumer_gone) {
      Item end;
      end.is_row = false;
      end.err = first;
      state->items.Send(std::move(end));
    }
    state->items.Close();
  });
  return RowStream(std::move(state), std::move(producer));
}

}  // namespace util
