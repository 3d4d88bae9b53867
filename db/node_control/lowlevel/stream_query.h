// One statement over a direct connection, its rows collected as text within
// bounds: the wait for each next row, the statement's whole time, and what
// its rows may hold.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/proc/cmd.h"
#include "base/text/string_set.h"
#include "db/dravik/cnf/cnf.h"
#include "db/dravik/connection.h"
#include "db/dravik/node_queries.h"
#include "db/dravik/stream_result.h"
#include "db/node_control/lowlevel/node_types.h"
#include "db/node_control/system/env.h"
#include "db/node_control/system/local_node.h"

namespace traskel::db::node_control::lowlevel {

class QueryRows;

namespace internal {

// A mapping of `bytes` grown from `old` (of `old_bytes`, may be null); null
// when memory is exhausted.
void* MapGrow(void* old, size_t old_bytes, size_t bytes);
void MapFree(void* data, size_t bytes);

// A growable array of bytes or offsets. Past 1 MiB it lives in its own
// mapping and grows by remapping pages, never by copying them.
template <class T>
class PodBuffer {
 public:
  PodBuffer() = default;
  PodBuffer(const PodBuffer& other) { Append(other.data_, other.size_); }
  PodBuffer(PodBuffer&& other) noexcept { Swap(other); }
  PodBuffer& operator=(PodBuffer other) noexcept {
    Swap(other);
    return *this;
  }
  ~PodBuffer() { Release(data_, cap_ * sizeof(T)); }

  size_t size() const { return size_; }
  const T* data() const { return data_; }
  const T& operator[](size_t i) const { return data_[i]; }

  void Append(const T* values, size_t n) {
    if (n == 0) return;
    if (size_ + n > cap_) Reserve(size_ + n);
    std::memcpy(data_ + size_, values, n * sizeof(T));
    size_ += n;
  }
  void Push(T value) {
    if (size_ == cap_) Reserve(size_ + 1);
    data_[size_++] = value;
  }

 private:
  static constexpr size_t kMapped = size_t{1} << 20;

  void Reserve(size_t need) {
    size_t cap = std::max<size_t>(need, std::max<size_t>(cap_ * 2, 4096 / sizeof(T)));
    size_t bytes = cap * sizeof(T);
    void* grown = nullptr;
    if (bytes < kMapped) {
      grown = std::realloc(data_, bytes);
    } else if (cap_ * sizeof(T) >= kMapped) {
      grown = MapGrow(data_, cap_ * sizeof(T), bytes);
    } else {
      grown = MapGrow(nullptr, 0, bytes);
      if (grown != nullptr && data_ != nullptr) {
        std::memcpy(grown, data_, size_ * sizeof(T));
        std::free(data_);
      }
    }
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(grown);
    cap_ = cap;
  }
  static void Release(T* data, size_t bytes) {
    if (bytes >= kMapped) {
      MapFree(data, bytes);
    } else {
      std::free(data);
    }
  }
  void Swap(PodBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(cap_, other.cap_);
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace internal

// One row of a streamed query, read by column name.
class RowView {
 public:
  // The value of `column`; of two columns with one name the later one's.
  // None when the result has no such column.
  std::optional<std::string_view> Find(std::string_view column) const;
  // The value of `column`, or "" when there is no such column.
  std::string_view Get(std::string_view column) const { return Find(column).value_or(std::string_view()); }
  std::map<std::string, std::string> ToMap() const;
  bool operator==(const std::map<std::string, std::string>& row) const { return ToMap() == row; }

 private:
  friend class QueryRows;
  RowView(const QueryRows& rows, size_t index) : rows_(&rows), index_(index) {}
  const QueryRows* rows_;
  size_t index_;
};

// The rows of a streamed query, in the order received, every value as text
// (SQL NULL as "NULL"). The values of all rows share one buffer, so keeping a
// large result costs about its size in text and no allocation per row.
class QueryRows {
 public:
  QueryRows() = default;
  explicit QueryRows(std::vector<std::string> columns);

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  RowView operator[](size_t index) const { return RowView(*this, index); }
  RowView front() const { return (*this)[0]; }
  RowView back() const { return (*this)[count_ - 1]; }
  // The value of the `column`-th column of row `index`.
  std::string_view Value(size_t index, size_t column) const;
  // Each row as a map from column name to value (the later of two columns
  // with one name wins).
  std::vector<std::map<std::string, std::string>> ToMaps() const;

  // What the rows hold in memory: their values' text and one offset per
  // value.
  size_t Bytes() const { return data_.size() + ends_.size() * sizeof(size_t); }

  // Appends a row of one value per column (none for SQL NULL).
  void Append(const std::vector<std::optional<std::string>>& values);
  // The same from the client library's row buffers (null for SQL NULL).
  void Append(const char* const* values, const unsigned long* lengths);

 private:
  friend class RowView;
  std::vector<std::string> columns_;
  std::map<std::string, size_t, std::less<>> index_;  // name -> its last column
  size_t count_ = 0;
  internal::PodBuffer<char> data_;
  internal::PodBuffer<size_t> ends_;  // where each value ends in data_, row by row
};

// The result of a streamed query.
struct QueryOutput {
  std::vector<std::string> Columns;
  QueryRows Rows;
};

using dravik::kMaxResultBytes;
using dravik::kMaxResultRows;

// What one statement may take: each next row within `RowTimeout` (zero or
// less: no limit), the statement and all its rows within `Total` (zero or
// less: the context alone), at most `Rows` rows and `Bytes` of them held
// (QueryRows::Bytes).
struct ResultBounds {
  std::chrono::nanoseconds RowTimeout{0};
  std::chrono::nanoseconds Total{0};
  size_t Rows = kMaxResultRows;
  size_t Bytes = kMaxResultBytes;
};

using system::ConnectableDaemon;
using system::Env;

inline const base::core::Error ErrOfflineNode = base::core::NewSentinel("Node is not connectable");

// The node-control command layer: one method per node operation on this
// host; it holds no state.
class Commands {
 public:
  // --- node lifecycle ---
  // Lays down a new node's files (not started) and gives its node ID; a
  // failure removes what this call made.
  base::core::Result<std::string> CreateNode(const base::core::ContextPtr& ctx, Env& env,
                                             const dravik::cnf::ConfigFile& conf) const;
  base::core::Error CheckNodeCollision(Env& env, const dravik::cnf::Config& conf) const;
  base::core::Error DeleteNode(Env& env, const std::string& cnfPath) const;
  // Finishes an interrupted create or delete of a node that carries a marker.
  base::core::Error CollectGarbage(Env& env, ConnectableDaemon& deleteNode) const;
  base::core::Result<std::string> RegisterNode(const base::core::ContextPtr& ctx, Env& env, dravik::Connectable& node,
                                               const dravik::cnf::ConfigFile& conf, const std::string& password,
                                               bool enableOnlineChecks, bool readOnlyCnf) const;
  // Forgets nodes (files and processes stay); `unregisterSet` may be null.
  base::core::Error UnregisterNode(Env& env, const base::text::StringSet* unregisterSet, bool all) const;
  base::core::Error StartNode(const base::core::ContextPtr& ctx, Env& env, ConnectableDaemon& node,
                              bool disableRestart) const;
  base::core::Error StopNode(const base::core::ContextPtr& ctx, Env& env, ConnectableDaemon& node) const;

  // --- cluster membership ---
  base::core::Error AddAggregator(const base::core::ContextPtr& ctx, ConnectableDaemon& master,
                                  dravik::Connectable& aggregator, const dravik::AggregatorOptions& options) const;
  base::core::Error AddLeaf(const base::core::ContextPtr& ctx, ConnectableDaemon& master, dravik::Connectable& leaf,
                            const dravik::LeafOptions& options) const;
  base::core::Error BootstrapAggregator(const base::core::ContextPtr& ctx, const std::string& host,
                                        ConnectableDaemon& node) const;
  base::core::Error RemoveAggregator(const base::core::ContextPtr& ctx, ConnectableDaemon& master,
                                     const dravik::AggregatorOptions& options) const;
  base::core::Error RemoveLeaf(const base::core::ContextPtr& ctx, ConnectableDaemon& master,
                               const dravik::LeafOptions& options, bool force) const;
  base::core::Result<std::vector<AggregatorRow>> ShowAggregators(const base::core::ContextPtr& ctx,
                                                                 ConnectableDaemon& node) const;
  base::core::Result<std::vector<LeafRow>> ShowLeaves(const base::core::ContextPtr& ctx, ConnectableDaemon& node) const;
  base::core::Result<std::vector<ClusterRow>> ShowCluster(const base::core::ContextPtr& ctx,
                                                          ConnectableDaemon& node) const;
  base::core::Result<std::vector<AggregatorRow>> GetAggregators(const base::core::ContextPtr& ctx,
                                                                dravik::Queryable& conn) const;
  base::core::Result<std::vector<LeafRow>> GetLeaves(const base::core::ContextPtr& ctx, dravik::Queryable& conn) const;
  base::core::Error ChangeRootPasswordSQL(const base::core::ContextPtr& ctx, Env& env, ConnectableDaemon& node,
                                          const std::vector<std::string>& hostPatterns,
                                          const std::string& password) const;
  base::core::Error ChangeRootPasswordState(Env& env, ConnectableDaemon& node, const std::string& password) const;
  base::core::Error FlushSecureKey(Env& env) const;

  // --- configuration ---
  base::core::Error SetGlobal(const base::core::ContextPtr& ctx, Env& env, ConnectableDaemon& node,
                              const std::string& name, const std::string& value) const;
  base::core::Error SetGlobalDefault(const base::core::ContextPtr& ctx, Env& env, ConnectableDaemon& node,
                                     const std::string& name) const;
  base::core::Error SetInConfig(const base::core::ContextPtr& ctx, Env& env, ConnectableDaemon& node,
                                const std::string& name, const std::string& value) const;
  // Writes the settings into the node's .cnf once the server program has
  // accepted the new file.
  base::core::Error SetManyInConfig(const base::core::ContextPtr& ctx, Env& env, ConnectableDaemon& node,
                                    const std::map<std::string, std::string>& values) const;
  base::core::Error DeleteFromConfig(Env& env, ConnectableDaemon& node, const std::string& name) const;

  // --- host limits ---
  // Raises this process's limits and the kernel settings the database needs;
  // never fails: what stays too low becomes a warning.
  std::vector<std::string> SetSystemLimits(const base::core::ContextPtr& ctx, Env& env, Rlimiter& rlimiter) const;

  // --- high availability ---
  base::core::Error CheckLeafConnectable(const base::core::ContextPtr& ctx, dravik::Connectable& leaf) const;
  base::core::Error MemoryCheck(const base::core::ContextPtr& ctx, dravik::Connectable& master) const;
  // The online leaves ("host:port") with less than half their data disk free.
  base::core::Result<std::vector<std::string>> DiskCheck(const base::core::ContextPtr& ctx,
                                                         dravik::Connectable& master) const;
  base::core::Error RestoreRedundancy(const base::core::ContextPtr& ctx, dravik::Connectable& master,
                                      const std::string& database) const;

  // --- base directory and NUMA binding ---
  base::core::Error UpdateNodeBasedir(Env& env, ConnectableDaemon& node, const std::string& newName,
                                      const std::string& targetPath, bool disableAutoRestart, bool force) const;
  static std::string GetNewBasedirPath(const std::string& basedir, const std::string& newName,
                                       const std::string& targetPath);
  static base::core::Result<std::string> GetRelativePathForNestedFile(const std::string& basedir,
                                                                      const std::string& path);
  base::core::Error UpdateNumaAssignment(Env& env, ConnectableDaemon& node, const NumaAssignment& assignment) const;
  base::core::Result<bool> CheckIfNumaAssignmentMatches(Env& env, ConnectableDaemon& node,
                                                        const NumaAssignment& assignment) const;
  base::core::Error HasValidNumaAssigment(Env& env, ConnectableDaemon& node, const base::proc::Commander& exec) const;

  // --- queries ---
  // Connects the node (its pool is reused while it answers) and runs
  // QueryFromConn.
  base::core::Result<QueryOutput> Query(const base::core::ContextPtr& ctx, dravik::Connectable& node,
                                        std::string_view query, std::chrono::nanoseconds rowTimeout) const;

  // Runs `query` on `conn` within `bounds`. The statement's answer and its
  // rows come within `bounds.Total` and `ctx`; from the answer on, each next
  // row must come within `bounds.RowTimeout`. Fails, dropping the rows read,
  // with the statement's error unchanged; "did not process all query
  // results: <ctx error>" when `ctx` ends; "took too long to fetch query
  // result row"; "the statement's result did not come whole within 10m0s,
  // ..."; "the statement's result holds more than 4000000 rows, ..." or "...
  // passed 256 MiB, ..."; or "could not process query results: <cause>",
  // among them "multiple result sets not supported" when a second result
  // set follows the first. A result left unread is never handed back to the
  // pool: its connection is closed.
  base::core::Result<QueryOutput> QueryFromConn(const base::core::ContextPtr& ctx, dravik::Queryable& conn,
                                                std::string_view query, const ResultBounds& bounds) const;
  // The same with a row timeout and the default bounds of rows and memory.
  base::core::Result<QueryOutput> QueryFromConn(const base::core::ContextPtr& ctx, dravik::Queryable& conn,
                                                std::string_view query, std::chrono::nanoseconds rowTimeout) const {
    return QueryFromConn(ctx, conn, query, ResultBounds{.RowTimeout = rowTimeout});
  }
};

}  // namespace traskel::db::node_control::lowlevel
