// Generic results of the programs: the shared `env` and `version` commands,
// success without anything to report, and a fixed sentence.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "base/core/json.h"
#include "base/core/result.h"
#include "base/io/output/formatter.h"

namespace traskel::model::outputv1 {

// The tool environment's resolved paths; text a table without header.
struct Env final : base::io::output::Formatter {
  std::string ConfigFile;       // "configFile"
  std::string StateFile;        // "stateFile"
  std::string CacheFile;        // "cacheFile"
  std::string BackupCacheFile;  // "backupCacheFile"
  std::string SessionDir;       // "sessionDir"
  std::string SSHBinary;        // "sshBinary"
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

// The program's version; members left out of JSON when empty. Text
// "Version: <version>\nCommit: <hash>\n".
struct Version final : base::io::output::Formatter {
  std::string Version;     // "version"
  std::string CommitHash;  // "commitHash"
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

// Nothing else to report: JSON {}, text "Operation completed successfully\n".
struct Success final : base::io::output::Formatter {
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

// A fixed sentence: text the sentence and a line feed; nothing in JSON.
struct Text final : base::io::output::Formatter {
  explicit Text(std::string value = "") : Value(std::move(value)) {}
  std::string Value;
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

base::core::Json ToJson(const Env& record);
base::core::Json ToJson(const Version& record);
base::core::Error UnmarshalJSON(const base::core::Json& json, Version* record);

}  // namespace traskel::model::outputv1
