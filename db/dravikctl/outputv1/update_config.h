// The per-node results of a detailed `update-config`.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "base/core/json.h"
#include "base/core/result.h"
#include "base/io/output/formatter.h"
#include "db/dravik/enum_names.h"

namespace traskel::db::dravikctl::outputv1 {

// The outcome for one node: "changed", "not_changed" or "failed" (JSON only).
enum class ResultStatus : int64_t { Changed = 0, NotChanged = 1, Failed = 2 };
const dravik::EnumNames& Names(ResultStatus);

struct NodeConfig {
  std::string DravikID;                         // "dravikId"
  std::string Msg;                              // "msg"
  ResultStatus Result = ResultStatus::Changed;  // "result"
};

// {"nodeConfig": [...]}; text a table of ID, message and result (ErrEmptyTable
// for no nodes).
struct UpdateConfig final : base::io::output::Formatter {
  std::vector<NodeConfig> Nodes;
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

base::core::Json ToJson(const NodeConfig& row);
base::core::Json ToJson(const UpdateConfig& record);
base::core::Error UnmarshalJSON(const base::core::Json& json, NodeConfig* row);
base::core::Error UnmarshalJSON(const base::core::Json& json, UpdateConfig* record);

}  // namespace traskel::db::dravikctl::outputv1
