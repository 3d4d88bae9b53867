// What the host checks share inside this folder: result builders, body
// reads and the closing documentation Note.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/core/textcompat.h"
#include "ops/report/check/check.h"
#include "ops/report/checkers/catalogue.h"
#include "ops/report/collectors/database/sql.h"
#include "ops/report/collectors/helpers/shell.h"
#include "ops/report/schema/schema.h"

namespace traskel::ops::report::checkers::internal {

using check::Result;
using check::Status;
using Results = std::vector<Result>;

template <class... Args>
Result Failuref(fmt::format_string<Args...> f, Args&&... args) {
  return {Status::Failure, fmt::format(f, std::forward<Args>(args)...)};
}
template <class... Args>
Result Warningf(fmt::format_string<Args...> f, Args&&... args) {
  return {Status::Warning, fmt::format(f, std::forward<Args>(args)...)};
}
template <class... Args>
Result Notef(fmt::format_string<Args...> f, Args&&... args) {
  return {Status::Note, fmt::format(f, std::forward<Args>(args)...)};
}

// A number as the shortest decimal that reads back as it.
inline std::string V(double v) { return base::core::FormatFloat(v); }

// The whole body of an entry.
inline base::core::Result<std::string> Body(const schema::FileInfo& file) {
  return collectors::helpers::ReadBody(file.Body);
}

// The documentation link of `path` as the last result, when the results
// hold a Failure.
inline void AddDocNoteOnFailure(Results& results, const std::string& path) {
  if (check::OverallStatus(results) == Status::Failure) results.push_back({Status::Note, Doc(path)});
}

// The SHOW VARIABLES output of every node on the hosts that pass the guard,
// given to `judge` with the node's ID and entry. An unreadable host or a
// node's error is Unavailable, and the walk goes on.
using NodeVariablesFn = std::function<void(const std::string& id, const std::string& entry,
                                           const std::map<std::string, std::string>& vars)>;
void ForEachNodeVariables(schema::ReportReader& report, Results& results, const NodeVariablesFn& judge);

// How ForEachNodeAnswer walks: whether each host must pass the guard first,
// and whether a node's error names the node by its entry or its bare ID.
struct AnswerWalk {
  bool Guarded = true;
  bool NodeEntry = true;
};
// Each node's answer to the statement of collector `id`, host by host,
// given to `judge` with the node's entry. An unreadable host or a node's
// error is Unavailable, and the walk goes on.
using NodeAnswerFn = std::function<void(const collectors::database::QueryResult& node, const std::string& entry)>;
void ForEachNodeAnswer(schema::ReportReader& report, Results& results, const std::string& id, AnswerWalk walk,
                       const NodeAnswerFn& judge);

}  // namespace traskel::ops::report::checkers::internal
