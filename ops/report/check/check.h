// Check results: the status scale, the result record, the constructors of
// "unavailable" results, the folding of a checker's results into one
// status, and the printable outcome of one checker.
#pragma once

#include <any>
#include <string>
#include <vector>

#include "base/core/error.h"
#include "base/core/json.h"
#include "base/io/output/formatter.h"

namespace traskel::ops::report::check {

// Ordered by severity: a worse status is a greater value.
enum class Status : int {
  Unknown = 0,
  Note = 1,
  Skip = 2,
  SkipHost = 3,
  Success = 4,
  Unavailable = 5,
  Warning = 6,
  Failure = 7,
  Error = 8,
};

// The name ("Warning"), or "Status(N)" outside the scale.
std::string String(Status s);
// The report form ("WARN"); "????" outside the scale.
std::string Tag(Status s);
// The worse of the two.
Status Merge(Status a, Status b);

// The JSON form: the name as a string.
base::core::Json ToJson(Status s);
// A string holding a name; anything else is an error, and a string that
// names no status leaves Unknown.
base::core::Error UnmarshalJSON(const base::core::Json& json, Status* s);

struct Result {
  check::Status Status = check::Status::Unknown;
  std::string Msg;

  std::string String() const { return check::String(Status); }
  std::string Tag() const { return check::Tag(Status); }
};

// {"Status": tag, "Msg": message}.
base::core::Json ToJson(const Result& r);

// A value that an unavailable result names: an error (its message is
// shown) or a text or other printable value.
struct Extra {
  Extra(const base::core::Error& err) : is_error(true), text(err.Message()) {}  // NOLINT
  Extra(std::string value) : text(std::move(value)) {}                    // NOLINT
  Extra(const char* value) : text(value ? value : "<nil>") {}             // NOLINT
  bool is_error = false;
  std::string text;
};

// "%s unavailable on host %s: %s".
Result UnavailableForHost(const std::string& resource, const std::string& host, const Extra& extra);
// "%s unavailable on node %s: %s".
Result UnavailableForNode(const std::string& resource, const std::string& node, const Extra& extra);

// The worst status of the results, never better than Success.
Status OverallStatus(const std::vector<Result>& results);
// Whether the checker skipped every host: as many SkipHost results as the
// report has hosts, and no result worse than Success.
bool OverallSkip(const std::vector<Result>& results, size_t host_count);

// One checker's outcome.
struct Formatter final : base::io::output::Formatter {
  std::string Checker;
  Status OverallStatus = Status::Unknown;
  std::vector<Result> Results;

  // JSON: {"checker", "results" (when any), "status"}; text: FormatPretty.
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
  // One line per result, the tag, a blank and the message; nothing for no results.
  base::core::Result<std::string> FormatPretty() const;
};

}  // namespace traskel::ops::report::check
