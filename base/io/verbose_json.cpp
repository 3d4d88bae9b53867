/*
 * Turns a VerboseJSON envelope into JSON text and back. The output travels as Base64, since a JSON
 * string cannot hold arbitrary bytes; parsing checks types before reading and gives an error
 * instead of a partial envelope.
 */
#include "base/io/verbose_json.h"

#include <nlohmann/json.hpp>

#include "base/core/json.h"
#include "base/io/output/marshal.h"

namespace traskel::base::io {

core::Result<std::string> MarshalVerboseJSON(const VerboseJSON& envelope) {
  core::Json json = core::Json::object();
  json["output"] = core::Base64Encode(envelope.output);
  // Set before the loop so that an envelope without messages still gets an empty list.
  json["messages"] = core::Json::array();
  for (const auto& m : envelope.msg) json["messages"].push_back(m);
  return output::MarshalJSON(json);
}

core::Result<VerboseJSON> ParseVerboseJSON(std::string_view text) {
  auto json = core::ParseJson(text);
  if (!json.ok()) return json.error();
  if (!json->is_object()) return core::Errorf("verbose JSON: expected an object");
  VerboseJSON envelope;
  // A missing or null key is skipped, not refused, so {} parses without error.
  if (auto it = json->find("output"); it != json->end() && !it->is_null()) {
    if (!it->is_string()) return core::Errorf("verbose JSON: \"output\" is not a string");
    auto bytes = core::Base64Decode(it->get<std::string>());
    if (!bytes.ok()) return core::Wrap(bytes.error(), "verbose JSON: \"output\"");
    envelope.output = std::move(bytes).value();
  }
  if (auto it = json->find("messages"); it != json->end() && !it->is_null()) {
    if (!it->is_array()) return core::Errorf("verbose JSON: \"messages\" is not a list");
    for (const auto& m : *it) {
      // One wrong element fails the whole text: ["a", 1] is refused at the 1.
      if (!m.is_string()) return core::Errorf("verbose JSON: a message is not a string");
      envelope.msg.push_back(m.get<std::string>());
    }
  }
  return envelope;
}

}  // namespace traskel::base::io
