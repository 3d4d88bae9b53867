// The host's secure key, under which the node-control program encrypts node
// passwords, as `print-secure-key` and `upsert-secure-key` report it, and a
// node's password encrypted under it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "base/core/json.h"
#include "base/core/result.h"
#include "base/crypto/aes.h"
#include "base/io/output/formatter.h"

namespace traskel::db::dravikctl::outputv1 {

// JSON {"secure": "<standard base64 with padding>"}; text the base64 text and
// a line feed. The key is a secret: callers register its base64 text with
// the I/O manager before anything may print it.
struct SecureKey final : base::io::output::Formatter {
  std::string Secure;  // the key's bytes

  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

// A node's root password as the node-control program keeps it: the encrypted
// blob itself, {"cipherText": "..."}; text the cipher text and a line feed.
// It opens with the host's secure key.
struct SecureNodePassword final : base::io::output::Formatter, base::crypto::EncryptedBlob {
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

base::core::Json ToJson(const SecureKey& record);
base::core::Json ToJson(const SecureNodePassword& record);
base::core::Error UnmarshalJSON(const base::core::Json& json, SecureNodePassword* record);
// Fails for text that is no base64 with "could not base64 decode bytes: <cause>".
base::core::Error UnmarshalJSON(const base::core::Json& json, SecureKey* record);

}  // namespace traskel::db::dravikctl::outputv1
