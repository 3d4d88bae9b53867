#include "db/dravikctl/outputv1/secure_key.h"

#include <nlohmann/json.hpp>

#include "base/io/output/marshal.h"
#include "db/dravik/json_decode.h"

namespace dravikctl::outputv1 {

namespace jd = dravik::json;

util::Json ToJson(const SecureKey& r) { return util::Json{{"secure", util::Base64Encode(r.Secure)}}; }

util::Error UnmarshalJSON(const util::Json& json, SecureKey* r) {
  static constexpr std::string_view kKeys[] = {"secure"};
  return jd::ForEachMember(json, "SecureKey", kKeys, [r](size_t, const util::Json& v) {
    if (v.is_null()) return util::Error();
    if (!v.is_string()) {
      return jd::TypeError(v, {"SecureKey", "secure"}, "outputv1.base64EncodedBytes");
    }
    util::Result<std::string> bytes = util::Base64Decode(v.get_ref<const std::string&>());
    if (!bytes) return util::Wrap(bytes.error(), "could not base64 decode bytes");
    r->Secure = std::move(bytes).value();
    return util::Error();
  });
}

util::Result<std::string> SecureKey::Format(output::Format format) const {
  switch (format) {
    case output::JSONFormat: return output::MarshalJSON(ToJson(*this));
    case output::TextFormat: return util::Base64Encode(Secure) + "\n";
    default: return output::ErrUnsupportedFormat;
  }
}

util::Json ToJson(const SecureNodePassword& r) { return util::EncryptedBlobToJson(r); }

util::Error UnmarshalJSON(const util::Json& json, SecureNodePassword* r) {
  static constexpr std::string_view kKeys[] = {"cipherText"};
  return jd::ForEachMember(json, "EncryptedBlob", kKeys, [r](size_t, const util::Json& v) {
    return jd::Read(v, &r->CipherText, {"EncryptedBlob", "cipherText"});
  });
}

util::Result<std::string> SecureNodePassword::Format(output::Format format) const {
  switch (format) {
    case output::JSONFormat: return output::MarshalJSON(ToJson(*this));
    case output::TextFormat: return CipherText + "\n";
    default: return output::ErrUnsupportedFormat;
  }
}

}  // namespace dravikctl::outputv1
