/*
 * Turns the host's secure key and an encrypted node password into JSON or text, and reads both
 * back from JSON. The key is held as raw bytes and crosses to base64 at each boundary, while the
 * cipher text passes through unchanged. Each Format builds its JSON through the matching ToJson.
 */
#include "db/dravikctl/outputv1/secure_key.h"

#include <nlohmann/json.hpp>

#include "base/io/output/marshal.h"
#include "db/dravik/json_decode.h"

namespace traskel::db::dravikctl::outputv1 {

namespace jd = dravik::json;

base::core::Json ToJson(const SecureKey& r) { return base::core::Json{{"secure", base::core::Base64Encode(r.Secure)}}; }

base::core::Error UnmarshalJSON(const base::core::Json& json, SecureKey* r) {
  static constexpr std::string_view kKeys[] = {"secure"};
  return jd::ForEachMember(json, "SecureKey", kKeys, [r](size_t, const base::core::Json& v) {
    // A null counts as success and leaves whatever the record already held, so the type check
    // below sees only non-null values.
    if (v.is_null()) return base::core::Error();
    if (!v.is_string()) {
      return jd::TypeError(v, {"SecureKey", "secure"}, "outputv1.base64EncodedBytes");
    }
    base::core::Result<std::string> bytes = base::core::Base64Decode(v.get_ref<const std::string&>());
    if (!bytes) return base::core::Wrap(bytes.error(), "could not base64 decode bytes");
    // Assigned only after decoding succeeded, so bad base64 leaves the earlier key in place.
    r->Secure = std::move(bytes).value();
    return base::core::Error();
  });
}

base::core::Result<std::string> SecureKey::Format(base::io::output::Format format) const {
  switch (format) {
    case base::io::output::JSONFormat: return base::io::output::MarshalJSON(ToJson(*this));
    case base::io::output::TextFormat: return base::core::Base64Encode(Secure) + "\n";
    default: return base::io::output::ErrUnsupportedFormat;
  }
}

base::core::Json ToJson(const SecureNodePassword& r) { return base::crypto::EncryptedBlobToJson(r); }

base::core::Error UnmarshalJSON(const base::core::Json& json, SecureNodePassword* r) {
  static constexpr std::string_view kKeys[] = {"cipherText"};
  // Errors name EncryptedBlob, the base that owns the field, rather than SecureNodePassword.
  return jd::ForEachMember(json, "EncryptedBlob", kKeys, [r](size_t, const base::core::Json& v) {
    return jd::Read(v, &r->CipherText, {"EncryptedBlob", "cipherText"});
  });
}

base::core::Result<std::string> SecureNodePassword::Format(base::io::output::Format format) const {
  switch (format) {
    case base::io::output::JSONFormat: return base::io::output::MarshalJSON(ToJson(*this));
    case base::io::output::TextFormat: return CipherText + "\n";
    default: return base::io::output::ErrUnsupportedFormat;
  }
}

}  // namespace traskel::db::dravikctl::outputv1
