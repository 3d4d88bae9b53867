// The deployment UI's records as the browser reads them: a run's log chunks
// and status, the answer envelope and the API's error codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/core/json.h"
#include "base/core/result.h"

namespace traskel::base::io {
class Manager;
}
namespace httplib {
struct Response;
}

namespace traskel::programs::deploy::ui {

enum class ClusterState : int { Undefined = 0, Running = 1, Success = 2, Error = 3 };
enum class OutputSource : int { Undefined = 0, Stdout = 1, Stderr = 2 };
enum class StdinBlockedType : int { Text = 0, Password = 1 };

// The lower-case name; a value outside the table gives "ClusterState(<n>)".
std::string String(ClusterState v);
std::string String(OutputSource v);
std::string String(StdinBlockedType v);

// Reads the JSON string form; `value` is set to 0 for an unknown name.
base::core::Error FromJson(const base::core::Json& json, ClusterState& value);
base::core::Error FromJson(const base::core::Json& json, OutputSource& value);
base::core::Error FromJson(const base::core::Json& json, StdinBlockedType& value);

struct LogChunk {
  std::string Output;  // one write of the run's I/O manager
  OutputSource Source = OutputSource::Undefined;
  int64_t Timestamp = 0;  // Unix seconds
};

struct ClusterStatus {
  std::string ErrorMessage;  // left out when empty
  ClusterState State = ClusterState::Undefined;
  bool StdinBlocked = false;
  StdinBlockedType BlockedType = StdinBlockedType::Text;
};

struct DeployRecord {
  std::vector<LogChunk> LogChunks;  // left out when empty
  ClusterStatus Status;
};

base::core::Json ToJson(const LogChunk& chunk);
base::core::Json ToJson(const ClusterStatus& status);
base::core::Json ToJson(const DeployRecord& record);
// The compact JSON text of ToJson(record), written without building the
// tree (a run's log can hold many thousands of chunks).
base::core::Result<std::string> MarshalRecord(const DeployRecord& record);
// Appends the compact JSON of one chunk, with a leading comma unless `out`
// is empty: the "logChunks" array's items, encoded once when written.
void AppendChunkJson(std::string& out, const LogChunk& chunk);
// The record's text from chunks already encoded by AppendChunkJson.
base::core::Result<std::string> MarshalRecordFromChunks(std::string_view encoded_chunks, const ClusterStatus& status);

using ErrCode = int;

// The API's error codes; each has its HTTP status in HTTPStatus.
inline constexpr ErrCode kCodeVersions = 1;
inline constexpr ErrCode kCodeDeployNotFound = 2;
inline constexpr ErrCode kCodeBadDeployID = 3;
inline constexpr ErrCode kCodeBadClusterConfig = 4;
inline constexpr ErrCode kCodeAuth = 5;
inline constexpr ErrCode kCodeIndexWrite = 6;
inline constexpr ErrCode kCodeInputCopy = 7;
inline constexpr ErrCode kCodeInputNewline = 8;
inline constexpr ErrCode kCodeInputTooLong = 9;
inline constexpr ErrCode kCodeBadVistrelRequest = 10;
inline constexpr ErrCode kCodeVistrelRequestBuild = 11;
inline constexpr ErrCode kCodeVistrelForward = 12;
inline constexpr ErrCode kCodePayloadTooLarge = 13;

struct ErrorResponse {
  std::string Message;
  ErrCode Code = 0;

  // The status of the code; 500 for a code outside the table.
  int HTTPStatus() const;
};

base::core::Json ToJson(const ErrorResponse& err);

// Writes {"data": data} with status 200, or {"error": {...}} with the
// error's status, as compact JSON and a line feed. Never fails towards the
// caller: a failure to encode is logged on `log`.
void Respond(httplib::Response& res, const base::core::Json& data, const std::optional<ErrorResponse>& err,
             base::io::Manager& log);
// The same for data already encoded as compact JSON.
void RespondEncoded(httplib::Response& res, const std::string& data);

}  // namespace traskel::programs::deploy::ui
