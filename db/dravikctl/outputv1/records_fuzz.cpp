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

namespace {

using namespace dravikctl::outputv1;

std::string Dump(const util::Json& json) {
  auto text = util::Marshal(json);
  fuzzcheck::Check(text.ok(), "an encoded record does not marshal");
  return *text;
}

template <typename T>
void RoundTrip(const util::Json& json) {
  T record;
  if (UnmarshalJSON(json, &record)) return;
  util::Json encoded = ToJson(record);
  T again;
  auto err = UnmarshalJSON(encoded, &again);
  fuzzcheck::Check(!err, "an encoded record does not decode", Dump(encoded) + (err ? "\n" + err.Message() : ""));
  fuzzcheck::Check(Dump(ToJson(again)) == Dump(encoded), "a record decodes differently", Dump(encoded));
}

template <typename T>
void DecodeOnly(const util::Json& json) {
  T record;
  (void)UnmarshalJSON(json, &record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto json = util::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json.ok()) return 0;
  RoundTrip<APIVersion>(*json);
  {
    APIVersion old;
    (void)UnmarshalJSONOld(*json, &old);
  }
  RoundTrip<DescribeNode>(*json);
  RoundTrip<Env>(*json);
  RoundTrip<Version>(*json);
  RoundTrip<ListSyncVars>(*json);
  DecodeOnly<Success>(*json);
  RoundTrip<CreateNode>(*json);
  RoundTrip<RegisterNode>(*json);
  RoundTrip<Node>(*json);
  RoundTrip<ListNodes>(*json);
  RoundTrip<Query>(*json);
  RoundTrip<SecureKey>(*json);
  RoundTrip<SecureNodePassword>(*json);
  RoundTrip<ShowAggregators>(*json);
  RoundTrip<ShowLeaves>(*json);
  RoundTrip<ShowCluster>(*json);
  RoundTrip<UpdateConfig>(*json);
  return 0;
}
