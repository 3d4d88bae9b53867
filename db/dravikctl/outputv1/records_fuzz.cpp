// Fuzz target: every record of the node-control program's --json output
// decodes any JSON without crashing, and a record that decodes encodes to
// JSON that decodes again into the same JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/core/json.h"
#include "db/dravikctl/outputv1/api_version.h"
#include "db/dravikctl/outputv1/describe_node.h"
#include "db/dravikctl/outputv1/env.h"
#include "db/dravikctl/outputv1/nodes.h"
#include "db/dravikctl/outputv1/query.h"
#include "db/dravikctl/outputv1/secure_key.h"
#include "db/dravikctl/outputv1/topology.h"
#include "db/dravikctl/outputv1/update_config.h"
#include "tests/fuzz_checks.h"

namespace traskel::db::dravikctl::outputv1 {
namespace {

// Gives the text by which two encodings are compared; JSON that cannot be marshalled is itself a
// failure.
std::string Dump(const base::core::Json& json) {
  auto text = base::core::Marshal(json);
  tests::Check(text.ok(), "an encoded record does not marshal");
  return *text;
}

// The comparison starts from the first encoding and not from the input, because decoding may drop
// members: a Node read with "availabilityGroup": 0 is written without it. From then on another
// decode and encode must change nothing.
template <typename T>
void RoundTrip(const base::core::Json& json) {
  T record;
  // Refusing the input is a valid outcome, so the run ends here without a failure.
  if (UnmarshalJSON(json, &record)) return;
  base::core::Json encoded = ToJson(record);
  T again;
  auto err = UnmarshalJSON(encoded, &again);
  // The detail argument is built before the call, so Dump also checks that `encoded` marshals when
  // decoding went well.
  tests::Check(!err, "an encoded record does not decode", Dump(encoded) + (err ? "\n" + err.Message() : ""));
  tests::Check(Dump(ToJson(again)) == Dump(encoded), "a record decodes differently", Dump(encoded));
}

// For a type where only the decoding itself is exercised; success and error are both accepted.
template <typename T>
void DecodeOnly(const base::core::Json& json) {
  T record;
  (void)UnmarshalJSON(json, &record);
}

}  // namespace
}  // namespace traskel::db::dravikctl::outputv1

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace traskel::db::dravikctl::outputv1;
  // The input has no terminating NUL, so its length must be passed along.
  auto json = traskel::base::core::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json.ok()) return 0;
  // One parsed document is offered to each record in turn. They take it by const reference, so no
  // decoder changes what the next one sees.
  RoundTrip<traskel::db::dravikctl::outputv1::APIVersion>(*json);
  {
    // Calls this decoder directly on the whole document as well, with the outcome ignored.
    traskel::db::dravikctl::outputv1::APIVersion old;
    (void)traskel::db::dravikctl::outputv1::UnmarshalJSONOld(*json, &old);
  }
  RoundTrip<traskel::db::dravikctl::outputv1::DescribeNode>(*json);
  RoundTrip<traskel::db::dravikctl::outputv1::Env>(*json);
  RoundTrip<traskel::db::dravikctl::outputv1::Version>(*json);
  RoundTrip<traskel::db::dravikctl::outputv1::ListSyncVars>(*json);
  DecodeOnly<traskel::db::dravikctl::outputv1::Success>(*json);
  RoundTrip<traskel::db::dravikctl::outputv1::CreateNode>(*json);
  RoundTrip<traskel::db::dravikctl::outputv1::RegisterNode>(*json);
  RoundTrip<traskel::db::dravikctl::outputv1::Node>(*json);
  RoundTrip<traskel::db::dravikctl::outputv1::ListNodes>(*json);
  RoundTrip<traskel::db::dravikctl::outputv1::Query>(*json);
  RoundTrip<traskel::db::dravikctl::outputv1::SecureKey>(*json);
  RoundTrip<traskel::db::dravikctl::outputv1::SecureNodePassword>(*json);
  RoundTrip<traskel::db::dravikctl::outputv1::ShowAggregators>(*json);
  RoundTrip<traskel::db::dravikctl::outputv1::ShowLeaves>(*json);
  RoundTrip<traskel::db::dravikctl::outputv1::ShowCluster>(*json);
  RoundTrip<traskel::db::dravikctl::outputv1::UpdateConfig>(*json);
  return 0;
}
