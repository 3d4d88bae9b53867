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

namespace traskel::db::dravikctl::outputv1 {

// What `dravikctl env` reports; text a key-value table.
struct Env final : base::io::output::Formatter {
  std::string DravikctlConfig;             // "dravikctlConfig"
  std::string DefaultInstallDir;           // "defaultInstallDir"
  std::string NodeMetadataFile;            // "nodeMetadataFile"
  std::optional<base::fs::UserInfo> Userinfo;  // "userInfo", null when absent
  std::string User;                        // "user"

  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

// What `dravikctl version` reports; both members left out of JSON when empty.
// Text "Version: <version>\nCommit: <hash>\n".
struct Version final : base::io::output::Formatter {
  std::string Version;     // "version"
  std::string CommitHash;  // "commitHash"

  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

// The variables that must agree on all nodes, {"syncVars": [...]}; text one
// name a line.
struct ListSyncVars final : base::io::output::Formatter {
  std::vector<std::string> SyncVars;
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

// Nothing to report: JSON {}, no text.
struct Success final : base::io::output::Formatter {
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

base::core::Json ToJson(const Env& record);
base::core::Json ToJson(const Version& record);
base::core::Json ToJson(const ListSyncVars& record);
base::core::Error UnmarshalJSON(const base::core::Json& json, Env* record);
base::core::Error UnmarshalJSON(const base::core::Json& json, Version* record);
base::core::Error UnmarshalJSON(const base::core::Json& json, ListSyncVars* record);
base::core::Error UnmarshalJSON(const base::core::Json& json, Success* record);

// "Version: %s\nCommit: %s\n".
std::string VersionText(const std::string& version, const std::string& commit_hash);

}  // namespace traskel::db::dravikctl::outputv1
