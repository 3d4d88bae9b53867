/*
 * Keeps open connections for reuse and gives each statement one of its own until its rows are
 * closed. Pool takes or opens a connection, sends the statement and wraps the answer in a Cursor,
 * which reads rows straight from the server, inside a GuardedRows, which cuts the reading when the
 * context ends. Closing the rows hands the connection back through a callback to the shared
 * PoolState, where it is kept or closed. The callback holds that state, so rows may outlive the
 * pool.
 */
#include "db/dravik/pool.h"

#include <sys/socket.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "db/dravik/client_errors.h"
#include "db/dravik/interpolate.h"
#include "db/dravik/mariadb.h"

namespace traskel::db::dravik::internal {

namespace {

using base::core::Clock;
using base::core::ContextPtr;
using base::core::Error;

// Age counts from the opening of the connection, not from its last use, and is checked both on
// release and on reuse.
constexpr auto kMaxLifetime = std::chrono::hours(6);
// This limits idle connections alone; when none is idle a new one is opened, however many are in
// use.
constexpr size_t kMaxIdle = 10;

struct PoolState {
  Conn::Settings settings;
  std::mutex mu;
  std::deque<std::unique_ptr<Conn>> idle;
  bool closed = false;

  // Keeps a connection for reuse, or closes it.
  void Release(std::unique_ptr<Conn> conn, bool reusable) {
    if (!conn) return;
    if (reusable && !conn->broken() && Clock::now() - conn->created() < kMaxLifetime) {
      std::lock_guard lock(mu);
      if (!closed && idle.size() < kMaxIdle) {
        idle.push_back(std::move(conn));
        return;
      }
    }
    // Reached when the connection is unfit, the pool is closed or 10 are already idle. The lock is
    // released by now, so a slow close does not hold up other callers.
    conn.reset();
  }
};

// The rows of one statement, read from the server as they are fetched.
// `release` gets the connection back when the rows close: reusable only when
// every row and result set was read without failure.
class Cursor final : public RawRows {
 public:
  // A statement without columns, such as an UPDATE, leaves res_ null: no rows and no error. A
  // failure is kept in err_, so the creator must check Err.
  Cursor(MYSQL* m, std::function<void(bool reusable)> release) : m_(m), release_(std::move(release)) {
    if (MariaDb().mysql_field_count(m_) > 0) {
      res_ = MariaDb().mysql_use_result(m_);
      if (res_ == nullptr) err_ = ClientError(m_);
    }
    LoadColumns();
  }
  ~Cursor() override { Close().Ignore(); }

  std::vector<std::string> Columns() const override { return columns_; }

  bool Next() override {
    if (res_ == nullptr || set_done_ || err_) return false;
    row_ = MariaDb().mysql_fetch_row(res_);
    if (row_ == nullptr) {
      set_done_ = true;
      // A null row means either the end or a failure; only the error number tells them apart.
      if (MariaDb().mysql_errno(m_) != 0) err_ = ClientError(m_);
      return false;
    }
    lengths_ = MariaDb().mysql_fetch_lengths(res_);
    return true;
  }

  bool NextRaw(const char* const** values, const unsigned long** lengths) override {
    if (!Next()) return false;
    *values = row_;
    *lengths = lengths_;
    return true;
  }

  Error Scan(std::vector<std::optional<std::string>>& values) override {
    if (row_ == nullptr) return base::core::MakeError("sql: Scan called without calling Next");
    if (values.size() != columns_.size()) {
      return base::core::Errorf("sql: expected {} destination arguments in Scan, not {}", columns_.size(),
                                values.size());
    }
    // Lengths are used instead of a terminating zero, so values with zero bytes stay whole. A
    // string already present is refilled, which can spare an allocation from row to row.
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (row_[i] == nullptr) {
        values[i].reset();
      } else if (values[i]) {
        values[i]->assign(row_[i], lengths_[i]);
      } else {
        values[i].emplace(row_[i], lengths_[i]);
      }
    }
    return {};
  }

  bool NextResultSet() override {
    if (err_) return false;
    // With mysql_use_result the unread rows are still on the connection, and they must be read
    // before the next result can be asked for.
    while (Next()) {
    }
    if (err_) return false;
    FreeResult();
    // For "SELECT 1; SET @a = 1; SELECT 2" the status of SET is passed over and the second SELECT
    // becomes current. A code above 0 is a failure, and below 0 means no more results.
    while (MariaDb().mysql_more_results(m_)) {
      int rc = MariaDb().mysql_next_result(m_);
      if (rc > 0) {
        err_ = ClientError(m_);
        return false;
      }
      if (rc < 0) break;
      if (MariaDb().mysql_field_count(m_) == 0) continue;  // a statement's status, no rows
      res_ = MariaDb().mysql_use_result(m_);
      if (res_ == nullptr) {
        err_ = ClientError(m_);
        return false;
      }
      set_done_ = false;
      LoadColumns();
      return true;
    }
    return false;
  }

  Error Err() const override { return err_; }

  Error Close() override {
    std::function<void(bool)> release;
    bool reusable = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
      // Unread rows or results would get in the way of the next statement, so any rest makes the
      // connection unfit for reuse. Shutdown comes before FreeResult, since freeing an unbuffered
      // result first reads its remaining rows.
      reusable = !interrupted_ && !err_ && (res_ == nullptr || set_done_) && !MariaDb().mysql_more_results(m_);
      if (!reusable) Shutdown();  // never wait to read an answer that is not wanted
      FreeResult();
      release = std::move(release_);
    }
    // The callback runs after mu_ is released: it takes the pool's own lock and may destroy the
    // connection.
    if (release) release(reusable);
    return {};
  }

  // May be called from another thread while Next is blocked in a read; shutting the socket makes
  // that read end. The closed_ check keeps a late call from cutting a connection that is already
  // back in the pool.
  void Interrupt() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    interrupted_ = true;
    Shutdown();
  }

 private:
  void LoadColumns() {
    columns_.clear();
    if (res_ == nullptr) return;
    unsigned n = MariaDb().mysql_num_fields(res_);
    MYSQL_FIELD* fields = MariaDb().mysql_fetch_fields(res_);
    for (unsigned i = 0; i < n; ++i) columns_.emplace_back(fields[i].name, fields[i].name_length);
  }
  // Ends traffic both ways but does not close the descriptor, which still belongs to the client
  // library.
  void Shutdown() {
    int fd = MariaDb().mysql_get_socket(m_);
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
  void FreeResult() {
    if (res_ != nullptr) MariaDb().mysql_free_result(res_);
    res_ = nullptr;
    row_ = nullptr;
  }

  MYSQL* m_;
  std::function<void(bool)> release_;
  MYSQL_RES* res_ = nullptr;
  std::vector<std::string> columns_;
  MYSQL_ROW row_ = nullptr;
  unsigned long* lengths_ = nullptr;
  bool set_done_ = false;
  Error err_;
  std::mutex mu_;
  bool closed_ = false;
  bool interrupted_ = false;
};

// Rows that keep their connection until closed, and whose reads end soon
// after the statement's context ends.
class GuardedRows final : public RawRows {
 public:
  GuardedRows(std::unique_ptr<Cursor> inner, const ContextPtr& ctx) : state_(std::make_shared<State>()) {
    raw_ = inner.get();
    state_->inner = std::move(inner);
    if (ctx) {
      // The callback holds the state weakly, so it does not keep the rows alive and does nothing
      // once they are gone.
      sub_ = ctx->OnDone([weak = std::weak_ptr<State>(state_)] {
        if (auto s = weak.lock()) {
          std::lock_guard lock(s->mu);
          if (s->inner) s->inner->Interrupt();
        }
      });
    }
  }
  ~GuardedRows() override { Close().Ignore(); }

  std::vector<std::string> Columns() const override { return state_->inner ? state_->inner->Columns() : std::vector<std::string>{}; }
  bool Next() override { return state_->inner && state_->inner->Next(); }
  bool NextRaw(const char* const** values, const unsigned long** lengths) override {
    return state_->inner && raw_->NextRaw(values, lengths);
  }
  Error Scan(std::vector<std::optional<std::string>>& values) override {
    if (!state_->inner) return base::core::MakeError("sql: Rows are closed");
    return state_->inner->Scan(values);
  }
  bool NextResultSet() override { return state_->inner && state_->inner->NextResultSet(); }
  Error Err() const override { return state_->inner ? state_->inner->Err() : Error(); }
  Error Close() override {
    // The rows are moved out under the lock but closed outside it; from then on an interrupt finds
    // none, and a second Close does nothing.
    sub_.Release();
    std::unique_ptr<dravik::SqlRows> inner;
    {
      std::lock_guard lock(state_->mu);
      inner = std::move(state_->inner);
    }
    return inner ? inner->Close() : Error();
  }
  void Interrupt() override {
    std::lock_guard lock(state_->mu);
    if (state_->inner) state_->inner->Interrupt();
  }

 private:
  struct State {
    std::mutex mu;
    std::unique_ptr<dravik::SqlRows> inner;
  };
  std::shared_ptr<State> state_;
  Cursor* raw_ = nullptr;  // the inner rows while they are held
  base::core::Subscription sub_;
};

class Pool final : public Queryable {
 public:
  explicit Pool(Conn::Settings settings) : state_(std::make_shared<PoolState>()) {
    state_->settings = std::move(settings);
  }
  ~Pool() override { Close(); }

  // Run takes the counts before any rows are read, so in a batch they belong to the first
  // statement. They are returned only if the whole answer is read without failure.
  base::core::Result<ExecResult> Exec(const ContextPtr& ctx, std::string_view query, const SqlArgs& args) override {
    ExecResult counts;
    auto rows = Run(ctx, query, args, &counts);
    if (!rows.ok()) return rows.error();
    if (Error err = Drain(**rows, ctx)) return err;
    return counts;
  }

  base::core::Result<std::unique_ptr<dravik::SqlRows>> Query(const ContextPtr& ctx, std::string_view query,
                                                             const SqlArgs& args) override {
    return Run(ctx, query, args, nullptr);
  }

  base::core::Result<NullableRow> QueryRow(const ContextPtr& ctx, std::string_view query,
                                           const SqlArgs& args) override {
    auto rows = Query(ctx, query, args);
    if (!rows.ok()) return rows.error();
    dravik::SqlRows& r = **rows;
    std::optional<NullableRow> first;
    if (r.Next()) {
      NullableRow values(r.Columns().size());
      if (Error err = r.Scan(values)) {
        r.Close().Ignore();
        return err;
      }
      first = std::move(values);
    }
    // The rest is read so that the connection can be reused, and so that an error after the first
    // row fails the call instead of being lost.
    if (Error err = Drain(r, ctx)) return err;
    if (!first) return ErrNoRows;
    return *first;
  }

  Error Ping(const ContextPtr& ctx) override {
    // A dead idle connection at attempt 0 leads to attempt 1, whose outcome is returned whatever
    // it is, so the loop runs at most twice.
    for (int attempt = 0;; ++attempt) {
      auto acquired = Acquire(ctx);
      if (!acquired.ok()) return acquired.error();
      auto& [conn, reused] = *acquired;
      Error err = conn->Ping(ctx);
      bool broken = conn->broken();
      state_->Release(std::move(conn), !err);
      // A reused connection that turns out dead is replaced once.
      if (err && broken && reused && attempt == 0 && !(ctx && ctx->Done())) continue;
      return err;
    }
  }

  void Close() override {
    // Idle connections are moved out and destroyed after the lock is released. Those in use are
    // closed when they are released, because closed is then set.
    std::deque<std::unique_ptr<Conn>> idle;
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
      idle.swap(state_->idle);
    }
  }

  // Opens the pool's first connection and pings it.
  Error Start(const ContextPtr& ctx) {
    auto conn = Conn::Open(ctx, state_->settings);
    if (!conn.ok()) return conn.error();
    Error err = (*conn)->Ping(ctx);
    // If the ping succeeds, the connection goes to the idle list, where the first statement can
    // find it.
    state_->Release(std::move(*conn), !err);
    return err;
  }

 private:
  // An idle connection that still stands, or a new one; and whether it was
  // reused.
  base::core::Result<std::pair<std::unique_ptr<Conn>, bool>> Acquire(const ContextPtr& ctx) {
    // The connection returned last is taken first. Its age and state are checked outside the lock;
    // an unfit one is dropped and the next tried, until the list is empty.
    for (;;) {
      std::unique_ptr<Conn> conn;
      {
        std::lock_guard lock(state_->mu);
        if (state_->closed) return base::core::MakeError("sql: database is closed");
        if (state_->idle.empty()) break;
        conn = std::move(state_->idle.back());
        state_->idle.pop_back();
      }
      if (Clock::now() - conn->created() < kMaxLifetime && conn->Alive()) {
        return std::make_pair(std::move(conn), true);
      }
      conn->MarkBroken();
    }
    auto conn = Conn::Open(ctx, state_->settings);
    if (!conn.ok()) return conn.error();
    return std::make_pair(std::move(*conn), false);
  }

  // Sends a statement on a connection of its own and opens its rows.
  base::core::Result<std::unique_ptr<dravik::SqlRows>> Run(const ContextPtr& ctx, std::string_view query,
                                                           const SqlArgs& args, ExecResult* counts) {
    auto acquired = Acquire(ctx);
    if (!acquired.ok()) return acquired.error();
    std::unique_ptr<Conn> conn = std::move(acquired->first);
    auto sql = Interpolate(conn->handle(), query, args);
    if (!sql.ok()) {
      // Nothing was sent yet, so the connection is still fit for reuse.
      state_->Release(std::move(conn), true);
      return sql.error();
    }
    if (Error err = conn->Send(ctx, *sql)) {
      bool reusable = !conn->broken();
      state_->Release(std::move(conn), reusable);
      return err;
    }
    MYSQL* handle = conn->handle();
    if (counts != nullptr) {
      counts->RowsAffected = MariaDb().mysql_affected_rows(handle);
      counts->LastInsertId = MariaDb().mysql_insert_id(handle);
    }
    // std::function needs a callable that can be copied and a unique_ptr cannot be, so the
    // connection sits in a shared holder.
    auto shared = std::make_shared<std::unique_ptr<Conn>>(std::move(conn));
    auto cursor = std::make_unique<Cursor>(handle, [state = state_, shared](bool reusable) {
      if (!reusable && *shared) (*shared)->MarkBroken();
      state->Release(std::move(*shared), reusable);
    });
    // With an error set, Close passes false to the callback, and the connection is marked broken
    // and closed.
    if (Error err = cursor->Err()) {
      cursor->Close().Ignore();
      return err;
    }
    return std::unique_ptr<dravik::SqlRows>(std::make_unique<GuardedRows>(std::move(cursor), ctx));
  }

  // Reads every remaining row and result set, and closes the rows.
  Error Drain(dravik::SqlRows& rows, const ContextPtr& ctx) {
    do {
      while (rows.Next()) {
      }
    } while (rows.NextResultSet());
    // Err must be read before Close, which gives up the inner rows and their error with them.
    Error err = rows.Err();
    Error close_err = rows.Close();
    // Once the context has ended, the read error may come just from the socket being shut, so the
    // context's own error is given instead.
    if (err) return (ctx && ctx->Done()) ? WithStack(ctx->Err()) : err;
    return close_err;
  }

  std::shared_ptr<PoolState> state_;
};

}  // namespace

base::core::Result<std::shared_ptr<Queryable>> OpenPool(const ContextPtr& ctx, Conn::Settings settings) {
  auto pool = std::make_shared<Pool>(std::move(settings));
  // The caller gets a pool only after its first connection has answered a ping, so a server that
  // cannot be reached shows here and not at the first statement.
  if (Error err = pool->Start(ctx)) {
    pool->Close();
    return err;
  }
  return std::shared_ptr<Queryable>(pool);
}

}  // namespace traskel::db::dravik::internal
