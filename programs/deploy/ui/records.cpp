/*
 * Turns deploy records, their statuses and log chunks into JSON and writes HTTP answers around
 * them. Enum values travel as names taken from small tables, which serve both directions. A record
 * can be built as a JSON tree or as text; the text path lets chunks be encoded one at a time,
 * joined, and wrapped with a status later. Answers carry their payload under "data" or a failure
 * under "error", with the HTTP status derived from the error code.
 */
#include "programs/deploy/ui/records.h"

#include <fmt/format.h>
#include <httplib.h>

#include <array>
#include <map>
#include <nlohmann/json.hpp>

#include "base/io/manager.h"

namespace traskel::programs::deploy::ui {

namespace {

// A value outside the table still gives a printable text: 7 with the four cluster states becomes
// "ClusterState(7)". Decode does not accept that form back.
template <size_t N>
std::string Name(const char* type, const std::array<const char*, N>& names, int v) {
  if (v >= 0 && size_t(v) < N) return names[size_t(v)];
  return fmt::format("{}({})", type, v);
}

// The inverse of Name, by exact, case-sensitive match. The two failures differ: a value that is
// not a string leaves `value` untouched, while an unknown name resets it to the enumerator
// numbered 0.
template <class E, size_t N>
base::core::Error Decode(const base::core::Json& json, const char* type, const std::array<const char*, N>& names,
                         E& value) {
  if (!json.is_string()) return base::core::Errorf("{} should be a string, got {}", type, json.dump());
  const auto& text = json.get_ref<const std::string&>();
  for (size_t i = 0; i < N; ++i) {
    if (text == names[i]) {
      value = E(int(i));
      return {};
    }
  }
  value = E(0);
  return base::core::Errorf("{} does not belong to {} values", text, type);
}

// In these tables a name's position is its enumerator's number, so the order must follow the
// enums: "success" is read and written as ClusterState 2.
constexpr std::array<const char*, 4> kStates = {"undefined", "running", "success", "error"};
constexpr std::array<const char*, 3> kSources = {"undefined", "stdout", "stderr"};
// There is no "undefined" here, so an unknown name leaves the decoded value at 0, which is "text",
// beside the error.
constexpr std::array<const char*, 2> kBlocked = {"text", "password"};

}  // namespace

std::string String(ClusterState v) { return Name("ClusterState", kStates, int(v)); }
std::string String(OutputSource v) { return Name("OutputSource", kSources, int(v)); }
std::string String(StdinBlockedType v) { return Name("StdinBlockedType", kBlocked, int(v)); }

base::core::Error FromJson(const base::core::Json& json, ClusterState& value) {
  return Decode(json, "ClusterState", kStates, value);
}
base::core::Error FromJson(const base::core::Json& json, OutputSource& value) {
  return Decode(json, "OutputSource", kSources, value);
}
base::core::Error FromJson(const base::core::Json& json, StdinBlockedType& value) {
  return Decode(json, "StdinBlockedType", kBlocked, value);
}

base::core::Json ToJson(const LogChunk& chunk) {
  base::core::Json j = base::core::Json::object();
  j["output"] = chunk.Output;
  j["source"] = String(chunk.Source);
  j["timestamp"] = chunk.Timestamp;
  return j;
}

// "errorMessage" is left out when empty; the other three keys are present in every status.
base::core::Json ToJson(const ClusterStatus& status) {
  base::core::Json j = base::core::Json::object();
  if (!status.ErrorMessage.empty()) j["errorMessage"] = status.ErrorMessage;
  j["state"] = String(status.State);
  j["stdinBlocked"] = status.StdinBlocked;
  j["stdinBlockedType"] = String(status.BlockedType);
  return j;
}

base::core::Json ToJson(const DeployRecord& record) {
  base::core::Json j = base::core::Json::object();
  if (!record.LogChunks.empty()) {
    base::core::Json chunks = base::core::Json::array();
    for (const auto& c : record.LogChunks) chunks.push_back(ToJson(c));
    j["logChunks"] = std::move(chunks);
  }
  j["status"] = ToJson(record.Status);
  return j;
}

// The separator depends on `out` being empty before the first chunk, so `out` must hold nothing
// but chunks, without the opening bracket. The keys must stay the same as in ToJson for a
// LogChunk.
void AppendChunkJson(std::string& out, const LogChunk& chunk) {
  if (!out.empty()) out += ',';
  out += "{\"output\":";
  // A string always encodes (bytes that are not UTF-8 become U+FFFD).
  out += base::core::Marshal(base::core::Json(chunk.Output)).value();
  out += ",\"source\":\"";
  // Goes in without escaping: the table names and the "OutputSource(7)" form hold no character
  // that JSON would escape.
  out += String(chunk.Source);
  out += "\",\"timestamp\":";
  out += std::to_string(chunk.Timestamp);
  out += '}';
}

// `encoded_chunks` is the comma-joined text that AppendChunkJson builds, copied in unchecked. When
// it is empty the "logChunks" key is omitted, as in ToJson for a DeployRecord.
base::core::Result<std::string> MarshalRecordFromChunks(std::string_view encoded_chunks, const ClusterStatus& status) {
  auto status_text = base::core::Marshal(ToJson(status));
  if (!status_text.ok()) return status_text.error();
  std::string out;
  // The fixed text around the two parts takes 26 bytes at most, so 32 avoids a second allocation.
  out.reserve(encoded_chunks.size() + status_text->size() + 32);
  out += '{';
  if (!encoded_chunks.empty()) {
    out += "\"logChunks\":[";
    out += encoded_chunks;
    out += "],";
  }
  out += "\"status\":";
  out += *status_text;
  out += '}';
  return out;
}

base::core::Result<std::string> MarshalRecord(const DeployRecord& record) {
  std::string chunks;
  for (const auto& c : record.LogChunks) AppendChunkJson(chunks, c);
  return MarshalRecordFromChunks(chunks, record.Status);
}

// `data` must already be valid JSON, since it is pasted in as it is. The result has the same shape
// as a successful Respond, newline included.
void RespondEncoded(httplib::Response& res, const std::string& data) {
  res.status = 200;
  std::string body;
  // The wrapper is exactly 10 bytes: 8 before the data and 2 after.
  body.reserve(data.size() + 10);
  body += "{\"data\":";
  body += data;
  body += "}\n";
  res.set_content(std::move(body), "application/json");
}

int ErrorResponse::HTTPStatus() const {
  static const std::map<ErrCode, int> kStatus = {
      {kCodeVersions, 404},         {kCodeDeployNotFound, 404},     {kCodeBadDeployID, 400},
      {kCodeBadClusterConfig, 400}, {kCodeAuth, 403},               {kCodeIndexWrite, 500},
      {kCodeInputCopy, 500},        {kCodeInputNewline, 500},       {kCodeInputTooLong, 413},
      {kCodeBadVistrelRequest, 400}, {kCodeVistrelRequestBuild, 500}, {kCodeVistrelForward, 502},
      {kCodePayloadTooLarge, 413},
  };
  auto it = kStatus.find(Code);
  // A code without an entry counts as a server error, so a new code needs a row only if its status
  // is not 500.
  return it == kStatus.end() ? 500 : it->second;
}

base::core::Json ToJson(const ErrorResponse& err) {
  base::core::Json j = base::core::Json::object();
  j["message"] = err.Message;
  j["errCode"] = err.Code;
  return j;
}

// When `err` is set, `data` is ignored.
void Respond(httplib::Response& res, const base::core::Json& data, const std::optional<ErrorResponse>& err,
             base::io::Manager& log) {
  base::core::Json envelope = base::core::Json::object();
  if (err) {
    res.status = err->HTTPStatus();
    envelope["error"] = ToJson(*err);
  } else {
    res.status = 200;
    // Null data is sent as an empty object, so "data" is never null in an answer.
    envelope["data"] = data.is_null() ? base::core::Json::object() : data;
  }
  auto text = base::core::Marshal(envelope);
  if (!text.ok()) {
    log.LogLine(1, std::source_location::current(),
                fmt::format("Failed to send the response {}: {}", envelope.dump(), text.error().Message()));
    res.set_content("", "application/json");
    return;
  }
  res.set_content(*text + "\n", "application/json");
}

}  // namespace traskel::programs::deploy::ui
