// query: one SQL text on one node, through `dravikctl query` on the node's
// host (--dravik-id, after a confirmed plan) or over a direct connection
// (--host), and the result as a table or JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/result.h"
#include "base/flags/numbers.h"
#include "base/flags/text.h"
#include "base/flags/value.h"
#include "db/dravikctl/client/args.h"
#include "db/dravikctl/outputv1/query.h"
#include "model/env/env.h"
#include "programs/admin/shape.h"

namespace traskel::programs::admin::sql {

// The narrowest --max-column-width accepted, and its default; 0 turns the
// cut off.
inline constexpr int64_t kMinMaxColumnWidth = 60;

// A duration such as "30s", "1m30s" or "1.5h".
class DurationValue final : public base::flags::FlagValue {
 public:
  explicit DurationValue(std::chrono::nanoseconds value) : value_(value) {}
  std::string String() const override;
  base::core::Error Set(std::string_view text) override;
  std::string Type() const override { return "duration"; }
  std::chrono::nanoseconds Value() const { return value_; }

 private:
  std::chrono::nanoseconds value_;
};

struct QueryOptions {
  base::flags::PflagDravikID DravikID;  // at least 10 characters
  std::string Host;
  base::flags::PflagPort Port;  // 0 when not given
  base::flags::PflagRequiredString Password;
  std::string User;
  std::string Query;
  DurationValue RowTimeout{std::chrono::minutes(1)};
  std::string CtlHost;
  bool StrictMode = false;
  int64_t MaxColumnWidth = kMinMaxColumnWidth;
};

// The checks before anything runs.
base::core::Error CheckQueryFlags(const QueryOptions& o);

// The plan for `dravikctl query` on `hostname`, with its closing question.
std::string QueryCommitMessage(const std::string& hostname, const db::dravikctl::client::QueryArgs& args);

// The direct path: connects to --host (port 3306 and user root unless
// given), runs the SQL and reads every row, each within --row-timeout (0 or
// less: no limit). SQL NULL reads "NULL".
base::core::Result<db::dravikctl::outputv1::Query> QuerySQL(model::env::Env& env, const QueryOptions& o);

Command Query(model::env::Env& env);

}  // namespace traskel::programs::admin::sql
