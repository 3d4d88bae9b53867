// Small node-control records: the program's environment and version, the
// synchronised variables, and the empty success record.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/core/json.h"
#include "base/core/result.h"
#include "base/fs/userinfo.h"
#include "base/io/output/formatter.h"

namespace dravikctl::outputv1 {

// What `dravikctl env` reports; text a key-value table.
struct Env final : output::Formatter {
  std::string DravikctlConfig;             // "dravikctlConfig"
  std::string DefaultInstallDir;           // "defaultInstallDir"
  std::string NodeMetadataFile;            // "nodeMetadataFile"
  std::optional<util::UserInfo> Userinfo;  // "userInfo", null when absent
  std::string User;                        // "user"

  util::Result<std::string> Format(output::Format format) const override;
};

// What `dravikctl version` reports; both members left out of JSON when empty.
// Text "Version: <version>\nCommit: <hash>\n".
struct Version final : output::Formatter {
  std::string Version;     // "version"
  std::string CommitHash;  // "commitHash"

  util::Result<std::string> Format(output::Format format) const override;
};

// The variables that must agree on all nodes, {"syncVars": [...]}; text one
// name a line.
struct ListSyncVars final : output::Formatter {
  std::vector<std::string> SyncVars;
  util::Result<std::string> Format(output::Format format) const override;
};

// Nothing to report: JSON {}, no text.
struct Success final : output::Formatter {
  util::Result<std::string> Format(output::Format format) const override;
};

util::Json ToJson(const Env& record);
util::Json ToJson(const Version& record);
util::Json ToJson(const ListSyncVars& record);
util::Error UnmarshalJSON(const util::Json& json, Env* record);
util::Error UnmarshalJSON(const util::Json& json, Version* record);
util::Error UnmarshalJSON(const util::Json& json, ListSyncVars* record);
util::Error UnmarshalJSON(const util::Json& json, Success* record);

// "Version: %s\nCommit: %s\n".
std::string VersionText(const std::string& version, const std::string& commit_hash);

}  // namespace dravikctl::outputv1
