// libFuzzer target: the reader must refuse or accept any input without
// crashing, and what it accepts must survive a write and a second read.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "base/encoding/hcl/hcl.h"
#include "base/encoding/hcl/record.h"

namespace traskel::base::encoding::hcl {
namespace {

// A labelled record that Doc uses both as an optional block and as a repeated one.
struct Inner {
  std::string name;
  int64_t port = 0;
  std::vector<std::string> tags;
  void HclFields(hcl::Fields& f) {
    f.Label(name);
    f("port", port);
    f("tags", tags, hcl::kOmitEmpty);
  }
};

// Mixes field kinds, so that one decode can reach numbers, strings, booleans, an optional block,
// repeated blocks and a map.
struct Doc {
  int64_t version = 0;
  std::string user;
  bool flag = false;
  double ratio = 0;
  std::optional<Inner> ssh;
  std::vector<Inner> node;
  std::map<std::string, std::string> labels;
  void HclFields(hcl::Fields& f) {
    f("version", version);
    f("user", user);
    f("flag", flag);
    f("ratio", ratio);
    f("ssh", ssh);
    f("node", node);
    f("labels", labels);
  }
};

}  // namespace
}  // namespace traskel::base::encoding::hcl

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = traskel::base::encoding::hcl::Parse(text);
  if (!doc.ok()) {
    // Searching backwards from position 0 is a prefix test: a refusal has to start with its place.
    if (doc.error().Message().rfind("At ", 0) != 0) std::abort();
    return 0;
  }
  std::string written = traskel::base::encoding::hcl::Format(*doc);
  auto again = traskel::base::encoding::hcl::Parse(written);
  if (!again.ok() || !(*again == *doc)) {
    std::fprintf(stderr, "round trip failed:\n%s\n", written.c_str());
    std::abort();
  }
  // Equal documents are not enough; the second writing must also give the same bytes as the first.
  if (traskel::base::encoding::hcl::Format(*again) != written) std::abort();
  traskel::base::encoding::hcl::Doc record;
  // Decode returns an error that is true on failure, so this branch runs when the document fits
  // the record. A misfit is no finding.
  if (!traskel::base::encoding::hcl::Decode(*doc, record)) {
    auto out = traskel::base::encoding::hcl::Marshal(record);
    if (out.ok()) {
      traskel::base::encoding::hcl::Doc back;
      // What Marshal wrote must decode again, though the two records are not compared.
      if (traskel::base::encoding::hcl::Unmarshal(*out, back)) std::abort();
    }
  }
  return 0;
}
