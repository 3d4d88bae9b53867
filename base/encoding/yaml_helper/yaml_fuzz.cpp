// Fuzz target: strict YAML reads any text without crashing, into a record
// with every kind of member; a record it accepts writes YAML that reads back
// and writes the same text.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/yaml_helper/yaml_helper.h"
#include "tests/fuzz_checks.h"

namespace traskel::base::encoding::yaml_helper {
namespace {

struct Inner {
  std::string name;
  uint16_t port = 0;
  std::vector<std::string> tags;
  // The same listing serves reading and writing, so the two directions cannot disagree on a key.
  void YamlFields(yaml_helper::Fields& f) {
    f.Name("fuzz.Inner");
    f("name", name)("port", port)("tags", tags);
  }
};

// Mixes scalars, optionals, a nested record, lists and maps, so that one input can reach many of
// the decoders and their encoders.
struct Doc {
  bool flag = false;
  int64_t count = 0;
  uint32_t small = 0;
  double ratio = 0;
  std::string text;
  std::optional<std::string> secret;
  std::optional<Inner> inner;
  std::vector<Inner> items;
  std::map<std::string, std::string> labels;
  std::map<std::string, int64_t> limits;
  void YamlFields(yaml_helper::Fields& f) {
    f.Name("fuzz.Doc");
    f("flag", flag)("count", count)("small", small)("ratio", ratio)("text", text)("secret", secret);
    f("inner", inner)("items", items)("labels", labels)("limits", limits);
  }
};

}  // namespace
}  // namespace traskel::base::encoding::yaml_helper

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = traskel::base::encoding::yaml_helper::Parse(text);
  // An empty optional means that the text holds no document. The emitted text is dropped, since
  // this step looks for crashes alone.
  if (parsed.ok() && *parsed) (void)traskel::base::encoding::yaml_helper::Emit(**parsed);
  traskel::base::encoding::yaml_helper::Doc doc;
  // A refused text is an ordinary outcome and ends the run; the checks below concern accepted
  // records.
  if (traskel::base::encoding::yaml_helper::UnmarshalStrict(text, doc)) return 0;
  std::string written = traskel::base::encoding::yaml_helper::Marshal(doc);
  traskel::base::encoding::yaml_helper::Doc again;
  auto err = traskel::base::encoding::yaml_helper::UnmarshalStrict(written, again);
  traskel::tests::Check(!err, "written YAML does not read back", written + (err ? "\n" + err.Message() : ""));
  // Compares texts and not members, because a ratio of NaN never equals itself although it is
  // written the same both times.
  traskel::tests::Check(traskel::base::encoding::yaml_helper::Marshal(again) == written, "YAML reads back differently",
                        written);
  return 0;
}
