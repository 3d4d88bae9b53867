/*
 * Moves an SQL result from a producer thread, which alone reads and closes the cursor, to a
 * consumer that takes one item at a time from a channel. The two sides share a state object: the
 * channel carries rows and at most one final error, and a mutex guards the cursor pointer through
 * which the consumer can interrupt a blocked read. Closing the channel marks the end for either
 * side. The functions at the top word the errors for results that pass a limit.
 */
#include "db/dravik/stream_result.h"

#include <mutex>

#include "base/core/channel.h"
#include "base/core/detail.h"
#include "base/core/stream.h"
#include "base/core/textcompat.h"

namespace traskel::db::dravik {

base::core::Error PastResultRows(size_t bound) {
  return base::core::Errorf(
      "the statement's result holds more than {} rows, more than a result read here may hold; it was read no further",
      bound);
}

base::core::Error PastResultBytes(size_t bound) {
  return base::core::Errorf(
      "the statement's result passed {}, more than a result read here may hold; it was read no further",
      base::core::BoundText(bound));
}

base::core::Error PastResultTime(std::chrono::nanoseconds bound) {
  return base::core::Errorf(
      "the statement's result did not come whole within {}, the most a statement may take here; it was read no "
      "further",
      base::core::FormatDuration(bound));
}

namespace {

// One hand-off: a row, or the error that ended the result.
struct Item {
  bool is_row = true;
  Row row;
  base::core::Error err;
};

}  // namespace

struct RowStream::State {
  base::core::Channel<Item> items{0};
  std::mutex mu;
  // Cleared under `mu` before the cursor is closed, so Stop can never interrupt a released one.
  SqlRows* cursor = nullptr;  // while the producer holds it
  bool stopped = false;
};

RowStream::RowStream(std::shared_ptr<State> state, std::thread producer)
    : state_(std::move(state)), producer_(std::move(producer)) {}

RowStream& RowStream::operator=(RowStream&& other) noexcept {
  if (this != &other) {
    // The old producer must be joined first: assigning over a joinable std::thread terminates the
    // program.
    Stop();
    state_ = std::move(other.state_);
    producer_ = std::move(other.producer_);
  }
  return *this;
}

RowStream::~RowStream() { Stop(); }

RowEvent RowStream::Next(const base::core::ContextPtr& ctx) {
  RowEvent ev;
  if (!state_ || state_->stopped) {
    ev.kind = RowEvent::kStopped;
    ev.err = base::core::ErrCanceled;
    return ev;
  }
  std::optional<Item> item = state_->items.Receive(ctx);
  // No item means a closed channel or an ended context. The context is asked first, so a result
  // that completes just as the wait ends is reported as kStopped.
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
    // `kind` keeps its default, kEnd. The channel is closed after this item, so a further Next
    // would report an end without an error; the caller has to act on the first one.
    ev.err = std::move(item->err);
  }
  return ev;
}

void RowStream::Stop() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    // The producer can be blocked in two places: Interrupt frees it from a read, closing the
    // channel frees it from a hand-off. The join needs both. A second Stop finds the thread
    // already joined.
    if (state_->cursor != nullptr) state_->cursor->Interrupt();
  }
  state_->items.Close();
  if (producer_.joinable()) producer_.join();
}

RowStream StreamResult(std::unique_ptr<SqlRows> cursor, std::vector<std::string> columns) {
  auto state = std::make_shared<RowStream::State>();
  state->cursor = cursor.get();
  std::thread producer([state, cursor = std::move(cursor), columns = std::move(columns)]() mutable {
    base::core::Error first;
    std::vector<std::optional<std::string>> values(columns.size());
    bool consumer_gone = false;
    while (!consumer_gone && cursor->Next()) {
      if (base::core::Error err = cursor->Scan(values)) {
        first = base::core::detail::WithStack(err);
        break;
      }
      Item item;
      for (size_t i = 0; i < columns.size(); ++i) {
        // Rows are keyed by name, so of two columns with the same name only the later value
        // remains.
        item.row[columns[i]] = values[i] ? *values[i] : "NULL";
      }
      // Send fails once Stop has closed the channel; the loop then ends and no further error is
      // looked for.
      consumer_gone = !state->items.Send(std::move(item));
    }
    if (!first && !consumer_gone) {
      if (cursor->NextResultSet()) {
        first = base::core::MakeError("multiple result sets not supported");
      } else if (base::core::Error err = cursor->Err()) {
        first = base::core::detail::WithStack(err);
      }
    }
    {
      std::lock_guard lock(state->mu);
      state->cursor = nullptr;
    }
    // Closing comes before the final item, so that a close error can still be delivered, but it
    // never replaces an earlier failure.
    if (base::core::Error err = cursor->Close(); err && !first) first = base::core::detail::WithStack(err);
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

}  // namespace traskel::db::dravik
